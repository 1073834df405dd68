#include "IPC/tls/IPC_TlsContext.h"

#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Log.h"
#include "framework/Vsk_GError.h"

#include <cstdio>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

namespace {

// The last reason OpenSSL queued, or `fallback`.
void reason(char* text, std::size_t size, const char* fallback)
{
    unsigned long e = 0;
    unsigned long last = 0;
    while ((e = ERR_get_error()) != 0)
        last = e;
    if (last == 0)
        std::snprintf(text, size, "%s", fallback);
    else
        ERR_error_string_n(last, text, size);
}

int refuse(const char* what, const char* file, const char* why)
{
    IPC_LOG(3, "IPC_TlsContext::Init", "TLS configuration refused: %s \"%s\": %s\n", what, file, why);
    VskGError.Set(IPC_ERR_TLS_CONFIG);
    return -1;
}

int refuse_ssl(const char* what, const char* file)
{
    char text[200];
    reason(text, sizeof text, "unknown reason");
    return refuse(what, file, text);
}

}  // namespace

IPC_TlsContext::IPC_TlsContext() = default;

IPC_TlsContext::~IPC_TlsContext()
{
    SSL_CTX_free(ctx_);
}

int IPC_TlsContext::Init(const IPC_TlsConfig& config, Role role)
{
    ERR_clear_error();
    if (role == SERVER && (config.certFile.empty() || config.keyFile.empty()))
        return refuse("server", "", "a certificate and a key are required");
    if (config.certFile.empty() != config.keyFile.empty())
        return refuse("certificate and key", config.certFile.empty() ? config.keyFile.c_str()
                                                                     : config.certFile.c_str(),
                      "both or neither are needed");
    if (!config.keyFile.empty()) {
        struct stat st {};
        if (::stat(config.keyFile.c_str(), &st) != 0)
            return refuse("key", config.keyFile.c_str(), "cannot be read");
        // The key is the identity: one others may read is not a secret.
        if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
            return refuse("key", config.keyFile.c_str(),
                          "its group or others may access it (chmod 600)");
    }
    SSL_CTX* ctx = SSL_CTX_new(role == SERVER ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr)
        return refuse_ssl("context", "");
    struct Guard {
        SSL_CTX*& c;
        ~Guard() { SSL_CTX_free(c); }
    } guard{ctx};

    SSL_CTX_set_min_proto_version(ctx, config.allowTls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
    // Idle connections keep no record buffers; writes report each record
    // sent, and a retried write may come from a buffer that has moved.
    // The chain sent is the chain file's, as it stands: building it from
    // the trust store would search that store at every handshake.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_NO_AUTO_CHAIN);
    // No resumption: tickets would cost a write after every handshake and
    // memory on both ends for nothing the library uses.
    // A read takes what the socket holds, up to 64 KiB, straight into
    // OpenSSL's buffer: several records per system call, one copy less than
    // a record at a time out of the transport's read-ahead. The buffer is
    // given back once its records are read.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (!config.groups.empty() && SSL_CTX_set1_groups_list(ctx, config.groups.c_str()) != 1)
        return refuse_ssl("groups", config.groups.c_str());

    if (!config.certFile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, config.certFile.c_str()) != 1)
            return refuse_ssl("certificate", config.certFile.c_str());
        if (SSL_CTX_use_PrivateKey_file(ctx, config.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            return refuse_ssl("key", config.keyFile.c_str());
        if (SSL_CTX_check_private_key(ctx) != 1)
            return refuse_ssl("key", config.keyFile.c_str());
    }
    if (!config.caFile.empty() || !config.caDir.empty()) {
        const char* file = config.caFile.empty() ? nullptr : config.caFile.c_str();
        const char* dir = config.caDir.empty() ? nullptr : config.caDir.c_str();
        if (SSL_CTX_load_verify_locations(ctx, file, dir) != 1)
            return refuse_ssl("CA", file != nullptr ? file : dir);
    }

    int mode = SSL_VERIFY_NONE;
    if (role == CLIENT && config.verifyPeer)
        mode = SSL_VERIFY_PEER;
    if (role == SERVER && config.clientCerts != IPC_TlsConfig::ClientCerts::None)
        mode = SSL_VERIFY_PEER | (config.clientCerts == IPC_TlsConfig::ClientCerts::Required
                                      ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                                      : 0);
    // The system's store only where a peer is verified and no CA is named.
    if (mode != SSL_VERIFY_NONE && config.caFile.empty() && config.caDir.empty() &&
        SSL_CTX_set_default_verify_paths(ctx) != 1)
        return refuse_ssl("CA", "(system store)");
    SSL_CTX_set_verify(ctx, mode, nullptr);

    SSL_CTX_free(ctx_);
    ctx_ = ctx;
    ctx = nullptr;
    role_ = role;
    config_ = config;
    return 0;
}

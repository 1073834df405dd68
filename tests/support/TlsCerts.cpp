/*
 * Builds a throwaway set of keys and X.509 certificates with OpenSSL and writes them as PEM files
 * for TLS tests. The constructor makes a temporary directory, generates the keys, signs the two
 * CAs with their own keys, then signs the other certificates with a CA's key, and writes files
 * only once all of these exist. Any failure leaves ok_ false, so a caller has to check Ok() before
 * using the files. The destructor removes whatever was written.
 */
#include "support/TlsCerts.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

namespace ipctest {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

bool add_extension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    // X509V3_set_ctx leaves the configuration database pointer alone, so it is cleared here; the
    // context is otherwise uninitialised stack memory.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so the extension is released whether or not adding it worked.
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key` named `cn`, valid from `fromDays` to `toDays`
// around now, signed by `issuerKey` (itself when `issuer` is null).
Cert make_cert(EVP_PKEY* key, const char* cn, long serial, long fromDays, long toDays, X509* issuer,
               EVP_PKEY* issuerKey, bool ca, const char* altNames)
{
    Cert cert(X509_new());
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), toDays * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // For a self-signed certificate the signer is the certificate itself, so its subject and
    // public key must be set before the issuer name and key identifier are taken from them.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = add_extension(cert.get(), signer, NID_basic_constraints,
                            ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    ok = ok && add_extension(cert.get(), signer, NID_key_usage,
                             ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    ok = ok && add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // "keyid" copies the issuer's subject key identifier, which every CA made here already
    // carries.
    if (!ca)
        ok = ok && add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    if (altNames != nullptr)
        ok = ok && add_extension(cert.get(), signer, NID_subject_alt_name, altNames);
    // Signing comes last because the signature covers every field set above.
    if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0)
        return nullptr;
    return cert;
}

bool write_cert(const std::string& path, X509* cert)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    const bool ok = PEM_write_X509(f, cert) == 1;
    // fclose runs first in the expression, so the file is closed even after a failed write, and an
    // error while flushing also counts as failure.
    return std::fclose(f) == 0 && ok;
}

bool write_key(const std::string& path, EVP_PKEY* key)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    ::chmod(path.c_str(), 0600);
    // With no cipher or passphrase given, the key is written unencrypted and loads without a
    // prompt.
    const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

TlsCerts::TlsCerts()
{
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/ipc-tls-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return;
    dir_ = pattern;
    const char* names = "DNS:localhost,IP:127.0.0.1";
    Key caKey(EVP_EC_gen("P-256"));
    Key serverKey(EVP_EC_gen("P-256"));
    Key clientKey(EVP_EC_gen("P-256"));
    Key otherCaKey(EVP_EC_gen("P-256"));
    Key otherKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey || !clientKey || !otherCaKey || !otherKey)
        return;
    Cert ca = make_cert(caKey.get(), "ipc test CA", 1, -1, 30, nullptr, caKey.get(), true, nullptr);
    Cert otherCa =
        make_cert(otherCaKey.get(), "ipc untrusted CA", 1, -1, 30, nullptr, otherCaKey.get(), true, nullptr);
    if (!ca || !otherCa)
        return;
    Cert server = make_cert(serverKey.get(), "localhost", 2, -1, 30, ca.get(), caKey.get(), false, names);
    // Valid from three days ago until one day ago; it shares the server's key and names, so only
    // the dates differ in substance.
    Cert expired = make_cert(serverKey.get(), "localhost", 3, -3, -1, ca.get(), caKey.get(), false, names);
    Cert client = make_cert(clientKey.get(), "ipc test client", 4, -1, 30, ca.get(), caKey.get(), false,
                            "DNS:client.test");
    // Serial 2 may repeat the server's because serials need only be unique per issuer.
    Cert other = make_cert(otherKey.get(), "localhost", 2, -1, 30, otherCa.get(), otherCaKey.get(), false, names);
    if (!server || !expired || !client || !other)
        return;
    ok_ = write_cert(Path(kCa), ca.get()) && write_cert(Path(kServerCert), server.get()) &&
          write_key(Path(kServerKey), serverKey.get()) && write_cert(Path(kExpiredCert), expired.get()) &&
          write_key(Path(kExpiredKey), serverKey.get()) && write_cert(Path(kClientCert), client.get()) &&
          write_key(Path(kClientKey), clientKey.get()) && write_cert(Path(kOtherCa), otherCa.get()) &&
          write_cert(Path(kOtherCert), other.get()) && write_key(Path(kOtherKey), otherKey.get());
}

TlsCerts::~TlsCerts()
{
    if (!dir_.empty()) {
        // The error_code overload keeps a filesystem error from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

}  // namespace ipctest

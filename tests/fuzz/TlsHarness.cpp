/*
 * Runs one input of arbitrary bytes against a TLS server device on one end of a local socket pair
 * and aborts the process when a check fails. The low bit of the first byte picks the path: the
 * rest either goes to the device raw, or a real client completes the handshake first and the rest
 * becomes a script of sends, reads and closes. Peer records the plaintext it sent, and Reader
 * holds what the device delivers against that record. The certificates and both contexts are built
 * once and shared by all runs.
 */
#include "TlsHarness.h"

#include "IPC/tls/IPC_TlsContext.h"
#include "IPC/tls/IPC_TlsDevice.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_LogFile.h"
#include "support/TlsCerts.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace ipcfuzz {

namespace {

#define TLS_CHECK(condition)                                                              \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            std::fprintf(stderr, "tls harness: %s failed (line %d)\n", #condition, __LINE__); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

// Made once per process: the certificates, the device's server context and
// the peer's client context.
struct Setup {
    ipctest::TlsCerts certs;
    IPC_TlsContext server;
    SSL_CTX* client = nullptr;

    Setup()
    {
        TLS_CHECK(certs.Ok());
        VskGLog.SetThreshold(0);  // failures are the point here
        IPC_TlsConfig config;
        config.certFile = certs.Path(ipctest::TlsCerts::kServerCert);
        config.keyFile = certs.Path(ipctest::TlsCerts::kServerKey);
        TLS_CHECK(server.Init(config, IPC_TlsContext::SERVER) == 0);
        client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(client, TLS1_3_VERSION);
        SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

// The peer: a client session over memory BIOs, its output copied to the
// socket `fd` and its input taken from it.
class Peer {
public:
    Peer(SSL_CTX* ctx, int fd) : fd_(fd), ssl_(SSL_new(ctx))
    {
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        // The session takes over both memory BIOs here, so SSL_free in the destructor releases
        // them too.
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_connect_state(ssl_);
    }
    ~Peer() { SSL_free(ssl_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Moves bytes both ways; true once the handshake is complete.
    bool Pump()
    {
        // The result is taken before new input is read, so bytes that arrive during this call
        // count only at the next one.
        const bool done = SSL_do_handshake(ssl_) == 1;
        Flush();
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            BIO_write(in_, buffer, static_cast<int>(n));
        return done;
    }
    void Send(const std::uint8_t* data, std::size_t n)
    {
        // Only text that SSL_write accepted is recorded, so a send after Notify adds nothing. Zero
        // lengths are skipped because SSL_write leaves their behaviour undefined.
        if (n > 0 && SSL_write(ssl_, data, static_cast<int>(n)) > 0)
            sent_.append(reinterpret_cast<const char*>(data), n);
        Flush();
    }
    void Notify()
    {
        SSL_shutdown(ssl_);
        Flush();
    }
    const std::string& Sent() const { return sent_; }

private:
    void Flush()
    {
        char buffer[4096];
        int n = 0;
        while ((n = BIO_read(out_, buffer, sizeof buffer)) > 0)
            ::send(fd_, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }

    int fd_;
    SSL* ssl_;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
    std::string sent_;
};

class Reader {
public:
    Reader(IPC_TlsDevice& device, const Peer* peer) : device_(device), peer_(peer) {}

    // One read of up to `want` bytes, checked.
    int Read(int want)
    {
        // Callers must keep `want` within 512; they pass 256, 512 or a byte's value plus one.
        char buffer[512];
        errno = 0;
        const int n = device_.Read(buffer, want, 0);
        const int error = errno;
        TLS_CHECK(n <= want);
        if (n > 0) {
            // Without a peer, as on the raw path, no plaintext may come out.
            TLS_CHECK(peer_ != nullptr);
            const std::string& sent = peer_->Sent();
            // Reads must continue the sent text without gaps: once 2 bytes of "abcdef" were
            // delivered, a read of 3 has to return "cde".
            TLS_CHECK(delivered_ + static_cast<std::size_t>(n) <= sent.size());
            TLS_CHECK(sent.compare(delivered_, static_cast<std::size_t>(n), buffer, static_cast<std::size_t>(n)) == 0);
            delivered_ += static_cast<std::size_t>(n);
        } else if (n == 0) {
            TLS_CHECK(device_.PeerClosed());
        } else if (error != EWOULDBLOCK) {
            TLS_CHECK(device_.LastFailure() != IPC_TlsDevice::Failure::None);
            TLS_CHECK(device_.FailureText()[0] != '\0');
            // A failure has to last: the next read must fail with the same errno, cleared first so
            // that the old value cannot match.
            errno = 0;
            TLS_CHECK(device_.Read(buffer, 1, 0) == -1 && errno == error);
        }
        return n;
    }

private:
    IPC_TlsDevice& device_;
    const Peer* peer_;
    std::size_t delivered_ = 0;
};

}  // namespace

void RunTls(const std::uint8_t* data, std::size_t size)
{
    Setup& s = setup();
    if (size == 0)
        return;
    int fds[2];
    TLS_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::unique_ptr<IPC_TlsDevice> device(IPC_TlsDevice::Wrap(static_cast<SOCKET>(fds[0]), s.server));
    std::size_t at = 1;
    if ((data[0] & 1) == 0) {
        ::send(fds[1], data + at, size - at, MSG_NOSIGNAL);
        ::shutdown(fds[1], SHUT_WR);
        Reader reader(*device, nullptr);
        for (int i = 0; i < 64 && reader.Read(256) != 0 && device->LastFailure() == IPC_TlsDevice::Failure::None; ++i) {
        }
    } else {
        Peer peer(s.client, fds[1]);
        bool up = false;
        // The handshake needs several exchanges, so the two sides take turns for up to 8 rounds
        // until both report completion.
        for (int i = 0; i < 8 && !(up && device->Established()); ++i) {
            up = peer.Pump();
            device->Handshake();
        }
        TLS_CHECK(device->Established());
        Reader reader(*device, &peer);
        while (at < size) {
            const int op = data[at++] % 6;
            // Operations 0 to 2 take a second byte as their count: the bytes 8, 9 give operation 2
            // and a read of up to 10. Sends are cut to the input that is left.
            const std::size_t n = at < size && op <= 2 ? data[at++] : 0;
            const std::size_t take = std::min(n, size - at);
            switch (op) {
            case 0:
                peer.Send(data + at, take);
                at += take;
                break;
            // Goes round the session, so the device meets bytes in its record stream that the
            // client never encrypted.
            case 1:
                ::send(fds[1], data + at, take, MSG_NOSIGNAL);
                at += take;
                break;
            case 2:
                reader.Read(static_cast<int>(n) + 1);
                break;
            case 3:
                peer.Notify();
                break;
            case 4:
                ::shutdown(fds[1], SHUT_WR);
                break;
            default:
                if (device->HasPendingInput() != 0)
                    reader.Read(512);
                break;
            }
        }
        for (int i = 0; i < 64 && reader.Read(512) > 0; ++i) {
        }
    }
    // The device goes before its descriptor is closed, so its destructor cannot meet a closed or
    // reused number.
    device.reset();
    ::close(fds[0]);
    ::close(fds[1]);
    // OpenSSL keeps its error queue per thread; entries left here could be mistaken for errors of
    // the next run.
    ERR_clear_error();
}

}  // namespace ipcfuzz

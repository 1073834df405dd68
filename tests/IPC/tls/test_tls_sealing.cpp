// The TLS device on the library's loop seals the small writes of a round
// into shared records: counted by a peer of plain OpenSSL that sees every
// record header, with every byte checked, around a large write, and at a
// close with plaintext still held, also when the socket is full.
#include "IPC/tls/IPC_TlsContext.h"
#include "IPC/tls/IPC_TlsDevice.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_SocketLayer.h"
#include "support/DeviceConn.h"
#include "support/TestSupport.h"
#include "support/TlsCerts.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ipctest::TlsCerts;

constexpr auto kWatchdog = 20s;

std::string Pattern(std::size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 29 + (i >> 9)) & 0xff);
    return s;
}

// A client of plain OpenSSL over memory BIOs, pumped by the test through
// its non-blocking socket: verifies the server as "localhost", keeps the
// plaintext it reads, counts the records that arrive after its handshake.
class RawPeer {
public:
    RawPeer(const std::string& caFile, int fd) : fd_(fd)
    {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set1_host(ssl_, "localhost");
        SSL_set_connect_state(ssl_);
        SSL_set_msg_callback(ssl_, &RawPeer::seen);
        SSL_set_msg_callback_arg(ssl_, this);
        unsigned long on = 1;
        ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on);
    }
    ~RawPeer()
    {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // Moves what the socket holds through the session, and what the session
    // writes to the socket. Reads stop once `reading` is false (a peer that
    // leaves its socket full).
    void Pump(bool reading = true)
    {
        char buffer[65536];
        ssize_t n = 0;
        while (reading && (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
            BIO_write(SSL_get_rbio(ssl_), buffer, static_cast<int>(n));
        if (!SSL_is_init_finished(ssl_)) {
            const int r = SSL_do_handshake(ssl_);
            failed = r <= 0 && SSL_get_error(ssl_, r) == SSL_ERROR_SSL;
        }
        while (reading && SSL_is_init_finished(ssl_) && !closed && !failed) {
            const int r = SSL_read(ssl_, buffer, sizeof buffer);
            if (r > 0) {
                text.append(buffer, static_cast<std::size_t>(r));
                continue;
            }
            const int e = SSL_get_error(ssl_, r);
            closed = e == SSL_ERROR_ZERO_RETURN;
            failed = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_ZERO_RETURN;
            break;
        }
        while ((n = BIO_read(SSL_get_wbio(ssl_), buffer, sizeof buffer)) > 0)
            ::send(fd_, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    bool Up() const { return SSL_is_init_finished(ssl_) != 0; }

    std::string text;    // plaintext read
    int records = 0;     // application records after the handshake
    bool closed = false; // close_notify read
    bool failed = false;

private:
    static void seen(int writing, int, int type, const void* data, std::size_t length, SSL* ssl, void* self)
    {
        const auto* header = static_cast<const unsigned char*>(data);
        if (!writing && type == SSL3_RT_HEADER && length >= 5 && header[0] == SSL3_RT_APPLICATION_DATA &&
            SSL_is_init_finished(ssl))
            ++static_cast<RawPeer*>(self)->records;
    }

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_;
};

class TlsSealing : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(certs.Ok());
        ASSERT_EQ(context.Init(certs.ServerConfig(), IPC_TlsContext::SERVER), 0);
    }

    // A server device on the loop (watched through a transmission that waits
    // for a header) and the raw peer, with the handshake done.
    void Connect(int sendBuffer = 0)
    {
        if (sendBuffer > 0) {
            ::setsockopt(pair.b(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
            ::setsockopt(pair.a(), SOL_SOCKET, SO_RCVBUF, &sendBuffer, sizeof sendBuffer);
        }
        unsigned long on = 1;
        ioctlsocket(static_cast<SOCKET>(pair.b()), FIONBIO, &on);
        peer = std::make_unique<RawPeer>(certs.Path(TlsCerts::kCa), pair.a());
        device = IPC_TlsDevice::Wrap(static_cast<SOCKET>(pair.b()), context);
        conn = std::make_unique<ipctest::DeviceConn>(loop, device);
        ASSERT_EQ(conn->ReceiveHeader(), 0);
        ASSERT_TRUE(Drive([&] { return device->Established() && peer->Up(); })) << device->FailureText();
    }

    // Runs the loop and the peer until `done`, bounded by the watchdog.
    bool Drive(const std::function<bool()>& done, bool reading = true)
    {
        const auto end = std::chrono::steady_clock::now() + kWatchdog;
        while (!done() && !peer->failed && std::chrono::steady_clock::now() < end) {
            peer->Pump(reading);
            loop.RunOnce(1);
        }
        return done();
    }

    // Writes all of `bytes` through the device as a transmission would:
    // what it refuses is retried with the same bytes once the peer has read.
    bool Send(const std::string& bytes)
    {
        std::size_t done = 0;
        return Drive([&] {
            while (done < bytes.size()) {
                const int n = device->Write(bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
                if (n <= 0)
                    return false;
                done += static_cast<std::size_t>(n);
            }
            return true;
        });
    }

    TlsCerts certs;
    IPC_TlsContext context;
    Vsk_EventLoop loop;
    ipctest::TcpPair pair;
    std::unique_ptr<RawPeer> peer;
    IPC_TlsDevice* device = nullptr;  // owned by conn
    std::unique_ptr<ipctest::DeviceConn> conn;
};

struct Writes {
    const char* name;
    std::vector<std::size_t> sizes;  // written in turn, before the loop runs again
    int records;                     // the records they make
};

void PrintTo(const Writes& w, std::ostream* os)
{
    *os << w.name;
}

class TlsSealingWrites : public TlsSealing, public ::testing::WithParamInterface<Writes> {};

// Small writes fill records of 16 KiB, sealed when full or before the wait;
// a large write seals what is held first and then goes in records of its
// own. Every byte arrives in order.
TEST_P(TlsSealingWrites, ShareRecords)
{
    Connect();
    std::string sent;
    for (std::size_t i = 0; i < GetParam().sizes.size(); ++i) {
        const std::string piece = Pattern(GetParam().sizes[i], static_cast<unsigned>(i));
        ASSERT_TRUE(Send(piece)) << "write " << i;
        sent += piece;
    }
    ASSERT_TRUE(Drive([&] { return peer->text.size() >= sent.size(); }));
    EXPECT_EQ(peer->text, sent);
    EXPECT_EQ(peer->records, GetParam().records);
    EXPECT_EQ(device->PlainHeld(), 0);
}

std::vector<std::size_t> Repeat(std::size_t size, int count, std::vector<std::size_t> tail = {})
{
    std::vector<std::size_t> v(static_cast<std::size_t>(count), size);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsSealingWrites,
    ::testing::Values(
        // 200 messages of 64 bytes with their 12-byte blocks: 15,200 bytes.
        Writes{"OneRoundOneRecord", Repeat(76, 200), 1},
        // 38,000 bytes: two full records and the rest.
        Writes{"FullRecordsThenTheRest", Repeat(76, 500), 3},
        // 50 small, 100,000 bytes (six full records and 1,696 bytes), 50
        // small: what was held goes first, in a record of its own.
        Writes{"AroundALargeWrite", Repeat(76, 50, Repeat(100000, 1, Repeat(76, 50))), 1 + 7 + 1}),
    [](const ::testing::TestParamInfo<Writes>& i) { return std::string(i.param.name); });

// A close with plaintext held seals it, then sends close_notify: the peer
// reads every byte accepted and a clean end.
TEST_F(TlsSealing, CloseSealsWhatIsHeldFirst)
{
    Connect();
    std::string sent;
    for (int i = 0; i < 30; ++i) {
        const std::string piece = Pattern(76, static_cast<unsigned>(i));
        ASSERT_EQ(device->Write(piece.data(), static_cast<int>(piece.size()), 0), 76);
        sent += piece;
    }
    EXPECT_EQ(device->PlainHeld(), static_cast<int>(sent.size()));
    conn->CloseSocket();
    pair.releaseB();
    ASSERT_TRUE(Drive([&] { return peer->closed; }));
    EXPECT_EQ(peer->text, sent);
}

// The peer reads nothing: the loop seals and flushes until the socket, the
// transport and the hold are full and a write is refused; `sent` is what
// was accepted.
class TlsSealingFull : public TlsSealing {
protected:
    void Fill()
    {
        Connect(4096);
        bool refused = false;
        for (unsigned i = 0; i < 200000 && !refused; ++i) {
            const std::string piece = Pattern(76, i);
            const int n = device->Write(piece.data(), static_cast<int>(piece.size()), 0);
            if (n > 0)
                sent.append(piece, 0, static_cast<std::size_t>(n));
            refused = n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN);
            ASSERT_TRUE(n > 0 || refused) << "errno " << errno;
            if (i % 50 == 0) {
                peer->Pump(false);
                loop.RunOnce(0);
            }
        }
        ASSERT_TRUE(refused);
        // Held, and sealed by nobody but the loop from here on.
        ASSERT_GT(device->PlainHeld(), 0);
    }

    std::string sent;
};

// What a full socket refused is sealed by the loop once the peer reads,
// with no further write to prompt it.
TEST_F(TlsSealingFull, HoldIsSealedWhenTheSocketDrains)
{
    ASSERT_NO_FATAL_FAILURE(Fill());
    ASSERT_TRUE(Drive([&] { return peer->text.size() >= sent.size(); }));
    EXPECT_TRUE(peer->text == sent);
    EXPECT_EQ(device->PlainHeld(), 0);
}

// A close on a full socket: the loop sends the rest after the device is
// gone, close_notify last.
TEST_F(TlsSealingFull, CloseLosesNothing)
{
    ASSERT_NO_FATAL_FAILURE(Fill());
    conn->CloseSocket();
    pair.releaseB();
    ASSERT_TRUE(Drive([&] { return peer->closed; }));
    EXPECT_EQ(peer->text.size(), sent.size());
    EXPECT_TRUE(peer->text == sent);
}

}  // namespace

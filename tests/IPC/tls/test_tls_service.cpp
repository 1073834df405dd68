// The front door over TLS: a verified exchange, the refusals with their
// codes and reasons, peers that speak no TLS or stop in the handshake, and
// the ends of a TLS stream (close_notify, a cut, a queued close). Server
// and client share one loop; the certificates are made for the run.
#include "IPC/IPC_ErrorText.h"
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Service.h"
#include "IPC/tls/IPC_TlsContext.h"
#include "IPC/tls/IPC_TlsDevice.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "support/Loopback.h"
#include "support/TestSupport.h"
#include "support/TlsCerts.h"
#include "support/Wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ipctest::TlsCerts;

constexpr auto kWatchdog = 20s;

class TlsService : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(certs.Ok()); }

    IPC_Options ServerOptions(const char* cert = TlsCerts::kServerCert,
                              const char* key = TlsCerts::kServerKey)
    {
        IPC_Options o;
        o.tls.enabled = true;
        o.tls.certFile = certs.Path(cert);
        o.tls.keyFile = certs.Path(key);
        o.tls.caFile = certs.Path(TlsCerts::kCa);
        // Long enough for a slow memory checker; the hostile cases shorten it.
        o.tls.handshakeDeadline = 5s;
        return o;
    }
    IPC_Options ClientOptions(const char* ca = TlsCerts::kCa)
    {
        IPC_Options o;
        o.tls.enabled = true;
        o.tls.caFile = certs.Path(ca);
        o.tls.handshakeDeadline = 5s;
        return o;
    }

    // How one end's connection ended.
    struct End {
        bool closed = false;
        bool clean = false;
        unsigned long code = 0;
        std::string reason;
    };
    static void Record(IPC_ServiceCallbacks& end, End& out)
    {
        end.onClose = [&out](IPC_Connection& c, bool clean) {
            out.closed = true;
            out.clean = clean;
            out.code = clean ? 0 : VskGError.Get();
            out.reason = c.TlsError();
        };
    }

    TlsCerts certs;
    Vsk_EventLoop loop;
};

std::string Pattern(std::size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) & 0xff);
    return s;
}

// Every size an echo server returns byte for byte over TLS 1.3, with the
// server verified against the CA and the name connected to.
TEST_F(TlsService, VerifiedEchoReturnsEveryByte)
{
    IPC_Server server(loop, ServerOptions());
    server.onMessage = [](IPC_Connection& c, int type, const char* data, std::size_t n) {
        c.Send(type, data, n);
    };
    ASSERT_EQ(server.Listen(0), 0);

    const std::vector<std::size_t> sizes = {0, 1, 12, 100, 4096, 16384, 16385, 65536, 1 << 20};
    std::vector<std::string> got;
    IPC_Client client(loop, ClientOptions());
    client.onOpen = [&](IPC_Connection& c) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string body = Pattern(sizes[i], static_cast<unsigned>(i));
            ASSERT_EQ(c.Send(static_cast<int>(i), body.data(), body.size()), 0);
        }
    };
    client.onMessage = [&](IPC_Connection&, int type, const char* data, std::size_t n) {
        EXPECT_EQ(type, static_cast<int>(got.size()));
        got.emplace_back(data, n);
    };
    End clientEnd;
    Record(client, clientEnd);
    ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 0);
    ASSERT_TRUE(loop.RunUntil([&] { return got.size() == sizes.size() || clientEnd.closed; }, kWatchdog));
    ASSERT_EQ(got.size(), sizes.size()) << clientEnd.reason;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(got[i], Pattern(sizes[i], static_cast<unsigned>(i))) << "message " << i;
    EXPECT_FALSE(clientEnd.closed);
}

// Connecting by address text verifies the host of that text: an address
// literal against the certificate's IP entry, a name against its DNS entry
// (the name resolved on the loop); an address the certificate lacks is
// refused.
TEST_F(TlsService, AddressTextIsTheNameVerified)
{
    IPC_Server server(loop, ServerOptions());
    server.onMessage = [](IPC_Connection& c, int type, const char* data, std::size_t n) {
        c.Send(type, data, n);
    };
    ASSERT_EQ(server.Listen(0), 0);
    const std::string port = std::to_string(server.Port());
    const struct {
        std::string address;
        bool verified;
    } cases[] = {
        {"127.0.0.1:" + port, true},
        {"localhost:" + port, true},
        // Another loopback address: it reaches the server (listening on
        // every address), but the certificate does not carry it.
        {"127.0.0.2:" + port, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.address);
        IPC_Client client(loop, ClientOptions());
        client.onOpen = [](IPC_Connection& c) { c.Send(5, "hello", 5); };
        std::string echo;
        client.onMessage = [&](IPC_Connection&, int, const char* data, std::size_t n) { echo.assign(data, n); };
        End clientEnd;
        Record(client, clientEnd);
        bool failed = false;
        client.onConnectFailed = [&](unsigned long) { failed = true; };
        ASSERT_EQ(client.Connect(k.address.c_str()), 0);
        ASSERT_TRUE(loop.RunUntil([&] { return !echo.empty() || clientEnd.closed || failed; }, kWatchdog));
        if (k.verified) {
            EXPECT_EQ(echo, "hello") << clientEnd.reason;
        } else {
            EXPECT_TRUE(echo.empty());
            EXPECT_TRUE(failed || (clientEnd.closed && clientEnd.code == IPC_ERR_TLS_VERIFY)) << clientEnd.reason;
        }
        client.Stop();
        loop.RunOnce(10);
    }
}

// Each refusal: the end that refuses closes with its code and a reason
// naming what failed.
struct Refusal {
    const char* name;
    const char* serverCert;
    const char* serverKey;
    const char* clientCa;
    const char* serverName;  // null: the address connected to
    bool requireClientCert;
    unsigned long clientCode;    // 0: the client is not asked
    const char* clientReason;
    unsigned long serverCode;    // 0: the server is not asked
    const char* serverReason;
};

class TlsRefusal : public TlsService, public ::testing::WithParamInterface<Refusal> {};

TEST_P(TlsRefusal, EndsWithCodeAndReason)
{
    const Refusal& r = GetParam();
    IPC_Options so = ServerOptions(r.serverCert, r.serverKey);
    if (r.requireClientCert)
        so.tls.clientCerts = IPC_TlsConfig::ClientCerts::Required;
    IPC_Server server(loop, so);
    End serverEnd;
    Record(server, serverEnd);
    bool delivered = false;
    server.onMessage = [&](IPC_Connection&, int, const char*, std::size_t) { delivered = true; };
    ASSERT_EQ(server.Listen(0), 0);

    IPC_Options co = ClientOptions(r.clientCa);
    if (r.serverName != nullptr)
        co.tls.serverName = r.serverName;
    IPC_Client client(loop, co);
    client.onOpen = [](IPC_Connection& c) { c.Send(1, "secret", 6); };
    bool answered = false;
    client.onMessage = [&](IPC_Connection&, int, const char*, std::size_t) { answered = true; };
    End clientEnd;
    Record(client, clientEnd);
    ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 0);
    ASSERT_TRUE(loop.RunUntil([&] { return clientEnd.closed && serverEnd.closed; }, kWatchdog));

    EXPECT_FALSE(delivered);
    EXPECT_FALSE(answered);
    if (r.clientCode != 0) {
        EXPECT_FALSE(clientEnd.clean);
        EXPECT_EQ(clientEnd.code, r.clientCode) << IPC_ErrorText(clientEnd.code) << ": " << clientEnd.reason;
        EXPECT_NE(clientEnd.reason.find(r.clientReason), std::string::npos) << clientEnd.reason;
    }
    if (r.serverCode != 0) {
        EXPECT_FALSE(serverEnd.clean);
        EXPECT_EQ(serverEnd.code, r.serverCode) << IPC_ErrorText(serverEnd.code) << ": " << serverEnd.reason;
        EXPECT_NE(serverEnd.reason.find(r.serverReason), std::string::npos) << serverEnd.reason;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsRefusal,
    ::testing::Values(
        // The server's certificate is for another name than the one asked for.
        Refusal{"WrongName", TlsCerts::kServerCert, TlsCerts::kServerKey, TlsCerts::kCa, "wrong.example",
                false, IPC_ERR_TLS_VERIFY, "hostname mismatch", 0, ""},
        // The server's chain leads to a CA the client does not trust.
        Refusal{"UntrustedCa", TlsCerts::kOtherCert, TlsCerts::kOtherKey, TlsCerts::kCa, nullptr, false,
                IPC_ERR_TLS_VERIFY, "unable to get local issuer certificate", 0, ""},
        // The server's certificate has expired.
        Refusal{"Expired", TlsCerts::kExpiredCert, TlsCerts::kExpiredKey, TlsCerts::kCa, nullptr, false,
                IPC_ERR_TLS_VERIFY, "certificate has expired", 0, ""},
        // The server requires a client certificate and the client has none.
        Refusal{"MissingClientCert", TlsCerts::kServerCert, TlsCerts::kServerKey, TlsCerts::kCa, nullptr,
                true, IPC_ERR_TLS_HANDSHAKE, "certificate required", IPC_ERR_TLS_VERIFY,
                "peer did not return a certificate"}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

// A client certificate the server requires is accepted when it chains to
// the server's CA.
TEST_F(TlsService, RequiredClientCertificateAccepted)
{
    IPC_Options so = ServerOptions();
    so.tls.clientCerts = IPC_TlsConfig::ClientCerts::Required;
    IPC_Server server(loop, so);
    server.onMessage = [](IPC_Connection& c, int type, const char* data, std::size_t n) {
        c.Send(type, data, n);
    };
    ASSERT_EQ(server.Listen(0), 0);
    IPC_Options co = ClientOptions();
    co.tls.certFile = certs.Path(TlsCerts::kClientCert);
    co.tls.keyFile = certs.Path(TlsCerts::kClientKey);
    IPC_Client client(loop, co);
    client.onOpen = [](IPC_Connection& c) { c.Send(7, "hello", 5); };
    std::string got;
    client.onMessage = [&](IPC_Connection&, int, const char* data, std::size_t n) { got.assign(data, n); };
    End clientEnd;
    Record(client, clientEnd);
    ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 0);
    ASSERT_TRUE(loop.RunUntil([&] { return !got.empty() || clientEnd.closed; }, kWatchdog));
    EXPECT_EQ(got, "hello") << clientEnd.reason;
}

// What reaches a TLS port from a peer that speaks no TLS, or stops inside
// the handshake, closes the server's connection with its code.
struct Hostile {
    const char* name;
    std::string bytes;
    unsigned long code;
};

class TlsHostile : public TlsService, public ::testing::WithParamInterface<Hostile> {};

std::string RandomBytes(std::size_t n)
{
    std::mt19937 random(23);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(random());
    return s;
}

TEST_P(TlsHostile, ServerClosesWithCode)
{
    const Hostile& h = GetParam();
    IPC_Options options = ServerOptions();
    options.tls.handshakeDeadline = 300ms;
    IPC_Server server(loop, options);
    End serverEnd;
    Record(server, serverEnd);
    bool delivered = false;
    server.onMessage = [&](IPC_Connection&, int, const char*, std::size_t) { delivered = true; };
    ASSERT_EQ(server.Listen(0), 0);
    ipctest::LoopbackSocket peer(server.Port());
    ASSERT_TRUE(peer.Connected());
    if (!h.bytes.empty()) {
        ASSERT_EQ(::send(peer.Fd(), h.bytes.data(), h.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(h.bytes.size()));
    }
    ASSERT_TRUE(loop.RunUntil([&] { return serverEnd.closed; }, kWatchdog));
    EXPECT_FALSE(serverEnd.clean);
    EXPECT_EQ(serverEnd.code, h.code) << IPC_ErrorText(serverEnd.code) << ": " << serverEnd.reason;
    EXPECT_FALSE(serverEnd.reason.empty());
    EXPECT_FALSE(delivered);
    // Nothing but TLS (an alert at most) and then the end comes back.
    char reply[512];
    ssize_t n = 0;
    std::string back;
    while ((n = ::recv(peer.Fd(), reply, sizeof reply, 0)) > 0)
        back.append(reply, static_cast<std::size_t>(n));
    EXPECT_EQ(back.find("HTTP"), std::string::npos);
    if (!back.empty()) {
        EXPECT_EQ(back[0], '\x15') << "an alert record";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsHostile,
    ::testing::Values(
        // A plaintext client of the message protocol.
        Hostile{"MessageInClear", ipctest::Frame(1, "hello in the clear"), IPC_ERR_TLS_HANDSHAKE},
        // Another protocol's text.
        Hostile{"HttpText", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", IPC_ERR_TLS_HANDSHAKE},
        // Random bytes.
        Hostile{"RandomBytes", RandomBytes(3000), IPC_ERR_TLS_HANDSHAKE},
        // A record announcing 65,535 bytes, beyond what TLS allows: refused
        // at its header, nothing held for it.
        Hostile{"OversizeRecord", std::string("\x16\x03\x01\xff\xff", 5) + std::string(1000, 'A'),
                IPC_ERR_TLS_HANDSHAKE},
        // Connects and says nothing.
        Hostile{"SilentPeer", "", IPC_ERR_TLS_TIMEOUT},
        // A handshake record header announcing 200 bytes, then nothing.
        Hostile{"HalfRecord", std::string("\x16\x03\x01\x00\xc8\x01\x00", 7), IPC_ERR_TLS_TIMEOUT}),
    [](const ::testing::TestParamInfo<Hostile>& i) { return std::string(i.param.name); });

// A peer that sends a message and then ends: with close_notify the end is
// clean (between two messages), a cut without it is not.
class TlsPeerEnd : public TlsService, public ::testing::WithParamInterface<bool> {};

TEST_P(TlsPeerEnd, CloseNotifyIsCleanCutIsNot)
{
    const bool notify = GetParam();
    IPC_Server server(loop, ServerOptions());
    End serverEnd;
    Record(server, serverEnd);
    std::string got;
    server.onMessage = [&](IPC_Connection&, int, const char* data, std::size_t n) { got.assign(data, n); };
    ASSERT_EQ(server.Listen(0), 0);

    IPC_TlsConfig config;
    config.caFile = certs.Path(TlsCerts::kCa);
    IPC_TlsContext context;
    ASSERT_EQ(context.Init(config, IPC_TlsContext::CLIENT), 0);
    ipctest::LoopbackSocket peer(server.Port());
    ASSERT_TRUE(peer.Connected());
    // A blocking socket: the handshake completes inside the wrap, while the
    // server's loop is not running, so the loop runs on another path first.
    std::atomic<IPC_TlsDevice*> made{nullptr};
    std::thread handshake([&] { made = IPC_TlsDevice::Wrap(static_cast<SOCKET>(peer.Fd()), context, "localhost"); });
    const bool up = loop.RunUntil([&] { return made.load() != nullptr; }, kWatchdog);
    handshake.join();
    ASSERT_TRUE(up);
    IPC_TlsDevice* device = made.load();
    ASSERT_TRUE(device->Established()) << device->FailureText();
    EXPECT_EQ(device->Version(), 0x0304);
    const std::string frame = ipctest::Frame(3, "last words");
    ASSERT_EQ(device->Write(frame.data(), static_cast<int>(frame.size()), 0), static_cast<int>(frame.size()));
    if (notify) {
        delete device;  // close_notify
        ::shutdown(peer.Fd(), SHUT_WR);
    } else {
        ::shutdown(peer.Fd(), SHUT_WR);
        Vsk_SocketWrapper none;
        device->AttachSocket(none);  // no close_notify once the socket is shut
        delete device;
    }
    ASSERT_TRUE(loop.RunUntil([&] { return serverEnd.closed; }, kWatchdog));
    EXPECT_EQ(got, "last words");
    EXPECT_EQ(serverEnd.clean, notify) << IPC_ErrorText(serverEnd.code) << ": " << serverEnd.reason;
    if (!notify) {
        EXPECT_EQ(serverEnd.code, IPC_ERR_TLS_TRUNCATED) << IPC_ErrorText(serverEnd.code);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsPeerEnd, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "CloseNotify" : "Cut";
                         });

// A close behind a queue: every message goes out, then close_notify, so the
// client sees a clean end after the last one.
TEST_F(TlsService, QueuedCloseSendsEveryMessageThenCloseNotify)
{
    constexpr int kMessages = 200;
    IPC_Server server(loop, ServerOptions());
    server.onOpen = [](IPC_Connection& c) {
        for (int i = 0; i < kMessages; ++i) {
            const std::string body = Pattern(static_cast<std::size_t>(1000 + i * 37), static_cast<unsigned>(i));
            ASSERT_EQ(c.Send(i, body.data(), body.size()), 0);
        }
        c.Close();
    };
    ASSERT_EQ(server.Listen(0), 0);
    IPC_Client client(loop, ClientOptions());
    int received = 0;
    client.onMessage = [&](IPC_Connection&, int type, const char* data, std::size_t n) {
        EXPECT_EQ(type, received);
        EXPECT_EQ(std::string(data, n),
                  Pattern(static_cast<std::size_t>(1000 + received * 37), static_cast<unsigned>(received)));
        ++received;
    };
    End clientEnd;
    Record(client, clientEnd);
    ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 0);
    ASSERT_TRUE(loop.RunUntil([&] { return clientEnd.closed; }, kWatchdog));
    EXPECT_EQ(received, kMessages);
    EXPECT_TRUE(clientEnd.clean) << IPC_ErrorText(clientEnd.code) << ": " << clientEnd.reason;
}

// A close while the peer reads slowly: what the socket cannot take yet,
// close_notify last, goes out after the connection has gone (through the
// loop, when the device still holds some), and the peer reads every
// message and then an orderly end.
TEST_F(TlsService, CloseNotifyFollowsOutputTheSocketHeldBack)
{
    constexpr int kMessages = 64;
    constexpr std::size_t kSize = 64 * 1024;
    IPC_Server server(loop, ServerOptions());
    End serverEnd;
    Record(server, serverEnd);
    server.onOpen = [](IPC_Connection& c) {
        for (int i = 0; i < kMessages; ++i) {
            const std::string body = Pattern(kSize, static_cast<unsigned>(i));
            ASSERT_EQ(c.Send(i, body.data(), body.size()), 0);
        }
        c.Close();
    };
    ASSERT_EQ(server.Listen(0), 0);

    IPC_TlsConfig config;
    config.caFile = certs.Path(TlsCerts::kCa);
    IPC_TlsContext context;
    ASSERT_EQ(context.Init(config, IPC_TlsContext::CLIENT), 0);
    ipctest::LoopbackSocket peer(server.Port(), 16384);
    ASSERT_TRUE(peer.Connected());
    std::string got;
    int last = 1;
    std::string failure;
    std::atomic<bool> finished{false};
    // The peer: a blocking device on a thread of its own, reading in small
    // steps with pauses, so that the server's side fills up.
    std::thread reader([&] {
        std::unique_ptr<IPC_TlsDevice> device(
            IPC_TlsDevice::Wrap(static_cast<SOCKET>(peer.Fd()), context, "localhost"));
        char buffer[4096];
        for (int step = 0; step < 200000 && device->Established(); ++step) {
            last = device->Read(buffer, sizeof buffer, 0);
            if (last > 0)
                got.append(buffer, static_cast<std::size_t>(last));
            else if (last == 0 || errno != EWOULDBLOCK)
                break;
            ::usleep(100);
        }
        failure = device->FailureText();
        finished = true;
        loop.Post([] {});  // wakes the loop's wait
    });
    loop.RunUntil([&] { return finished.load() && serverEnd.closed; }, kWatchdog);
    reader.join();
    EXPECT_TRUE(serverEnd.closed && serverEnd.clean);
    EXPECT_EQ(last, 0) << failure;
    std::string expected;
    for (int i = 0; i < kMessages; ++i)
        expected += ipctest::Frame(i, Pattern(kSize, static_cast<unsigned>(i)));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

// One context serves connections on worker loops in threads of their own:
// every client, on the test's loop, gets its echo verified and intact.
TEST_F(TlsService, WorkerThreadsServeVerifiedClients)
{
    constexpr int kClients = 8;
    std::vector<std::unique_ptr<Vsk_EventLoop>> workers;
    std::vector<std::thread> workerThreads;
    for (int i = 0; i < 2; ++i)
        workers.push_back(std::make_unique<Vsk_EventLoop>());
    for (auto& w : workers) {
        Vsk_EventLoop* l = w.get();
        workerThreads.emplace_back([l] { l->Run(); });
    }
    Vsk_EventLoop serverLoop;
    std::atomic<int> port{0};
    std::atomic<bool> stop{false};
    const IPC_Options options = ServerOptions();
    std::thread serverThread([&] {
        IPC_Server server(serverLoop, options);
        server.SetWorkerLoops({workers[0].get(), workers[1].get()});
        server.onMessage = [](IPC_Connection& c, int type, const char* data, std::size_t n) {
            c.Send(type, data, n);
        };
        port = server.Listen(0) == 0 ? server.Port() : -1;
        while (!stop.load())
            serverLoop.RunOnce(20);
        for (auto& w : workers)
            w->Stop();
        for (auto& t : workerThreads)
            t.join();
    });
    while (port.load() == 0)
        std::this_thread::yield();
    ASSERT_GT(port.load(), 0);

    std::vector<std::unique_ptr<IPC_Client>> clients;
    std::vector<std::string> got(kClients);
    int answered = 0, ended = 0;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<IPC_Client>(loop, ClientOptions()));
        IPC_Client& c = *clients.back();
        c.onOpen = [i](IPC_Connection& conn) {
            const std::string body = Pattern(3000 + static_cast<std::size_t>(i), static_cast<unsigned>(i));
            conn.Send(i, body.data(), body.size());
        };
        c.onMessage = [&, i](IPC_Connection&, int, const char* data, std::size_t n) {
            got[static_cast<std::size_t>(i)].assign(data, n);
            ++answered;
        };
        c.onClose = [&](IPC_Connection&, bool) { ++ended; };
        EXPECT_EQ(c.Connect("127.0.0.1", port.load()), 0);
    }
    loop.RunUntil([&] { return answered + ended >= kClients; }, kWatchdog);
    clients.clear();
    stop = true;
    serverThread.join();
    EXPECT_EQ(answered, kClients);
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(got[static_cast<std::size_t>(i)],
                  Pattern(3000 + static_cast<std::size_t>(i), static_cast<unsigned>(i)));
}

// Configurations that cannot be used are refused before anything listens
// or connects, with a record naming the file.
TEST_F(TlsService, UnusableConfigurationRefused)
{
    ipctest::LogCapture log(3);
    ASSERT_EQ(::chmod(certs.Path(TlsCerts::kServerKey).c_str(), 0644), 0);
    {
        IPC_Server server(loop, ServerOptions());
        VskGError.Set(0);
        EXPECT_EQ(server.Listen(0), -1);
        EXPECT_EQ(VskGError.Get(), IPC_ERR_TLS_CONFIG);
    }
    ASSERT_EQ(::chmod(certs.Path(TlsCerts::kServerKey).c_str(), 0600), 0);
    {
        // A key that is not the certificate's.
        IPC_Server server(loop, ServerOptions(TlsCerts::kServerCert, TlsCerts::kClientKey));
        EXPECT_EQ(server.Listen(0), -1);
        EXPECT_EQ(VskGError.Get(), IPC_ERR_TLS_CONFIG);
    }
    {
        IPC_Client client(loop, ClientOptions("missing-ca.pem"));
        EXPECT_EQ(client.Connect("127.0.0.1", 1), -1);
        EXPECT_EQ(VskGError.Get(), IPC_ERR_TLS_CONFIG);
    }
    const auto texts = log.texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_NE(texts[0].find("may access it"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find(TlsCerts::kServerKey), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find(TlsCerts::kClientKey), std::string::npos) << texts[1];
    EXPECT_NE(texts[2].find("missing-ca.pem"), std::string::npos) << texts[2];
}

}  // namespace

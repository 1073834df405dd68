// The TLS device under the message transmission on the library's loop: a
// verified TLS 1.3 exchange, input OpenSSL holds delivered without waiting
// for the socket, the handshake deadline on a blocking socket, and
// failures reaching the transmission as its own read failures.
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_ILTransmission.h"
#include "IPC/tls/IPC_TlsContext.h"
#include "IPC/tls/IPC_TlsDevice.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_SocketLayer.h"
#include "support/DeviceConn.h"
#include "support/TestSupport.h"
#include "support/TlsCerts.h"
#include "support/Wire.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ipctest::TlsCerts;

constexpr auto kWatchdog = 20s;

using Conn = ipctest::DeviceConn;

void NonBlocking(int fd)
{
    unsigned long on = 1;
    ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on);
}

std::string Pattern(std::size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 151 + seed * 13 + (i >> 11)) & 0xff);
    return s;
}

class TlsDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(certs.Ok());
        IPC_TlsConfig s = certs.ServerConfig();
        ASSERT_EQ(server.Init(s, IPC_TlsContext::SERVER), 0);
        s.handshakeDeadline = 200ms;
        ASSERT_EQ(impatient.Init(s, IPC_TlsContext::SERVER), 0);
        IPC_TlsConfig c;
        c.caFile = certs.Path(TlsCerts::kCa);
        ASSERT_EQ(client.Init(c, IPC_TlsContext::CLIENT), 0);
    }

    TlsCerts certs;
    IPC_TlsContext server;
    IPC_TlsContext impatient;  // the server's, with a deadline of 200 ms
    IPC_TlsContext client;
    Vsk_EventLoop loop;
};

// Messages of every size cross a verified TLS 1.3 connection between two
// transmissions on the loop, byte for byte, in both directions.
TEST_F(TlsDevice, VerifiedExchangeOnTheLoop)
{
    ipctest::TcpPair pair;
    NonBlocking(pair.a());
    NonBlocking(pair.b());
    auto* clientDevice = IPC_TlsDevice::Wrap(static_cast<SOCKET>(pair.a()), client, "localhost");
    auto* serverDevice = IPC_TlsDevice::Wrap(static_cast<SOCKET>(pair.b()), server);
    Conn a(loop, clientDevice);
    Conn b(loop, serverDevice);
    ASSERT_EQ(a.ReceiveHeader(), 0);
    ASSERT_EQ(b.ReceiveHeader(), 0);

    const std::vector<std::size_t> sizes = {0, 1, 100, 16383, 16384, 70000, 1 << 20};
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        sent.push_back(Pattern(sizes[i], static_cast<unsigned>(i)));
    std::size_t next = 0;
    a.onTransmitted = [&] {
        if (++next < sent.size())
            a.TransmitMessage(1, sent[next].data(), static_cast<unsigned long>(sent[next].size()));
    };
    ASSERT_EQ(a.TransmitMessage(1, sent[0].data(), static_cast<unsigned long>(sent[0].size())), 0);
    const std::string reply = Pattern(5000, 99);
    ASSERT_TRUE(loop.RunUntil([&] { return b.bodies.size() == sent.size() || !b.errors.empty(); }, kWatchdog));
    ASSERT_EQ(b.TransmitMessage(2, reply.data(), static_cast<unsigned long>(reply.size())), 0);
    ASSERT_TRUE(loop.RunUntil([&] { return a.bodies.size() == 1 || !a.errors.empty(); }, kWatchdog));

    EXPECT_TRUE(a.errors.empty()) << clientDevice->FailureText();
    EXPECT_TRUE(b.errors.empty()) << serverDevice->FailureText();
    ASSERT_EQ(b.bodies.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(b.bodies[i], sent[i]) << "message " << i;
    ASSERT_EQ(a.bodies.size(), 1u);
    EXPECT_EQ(a.bodies[0], reply);
    EXPECT_EQ(clientDevice->Version(), 0x0304);
    EXPECT_EQ(serverDevice->Version(), 0x0304);
    EXPECT_EQ(clientDevice->VerifyResult(), 0);
}

// Hundreds of messages in one record: the device says it holds them, so
// all are delivered although the socket reports nothing more, and the
// chain of those answers is broken as for read-ahead input, so callbacks
// nest a bounded number of levels. The server's handshake answer is
// written before the loop first runs.
TEST_F(TlsDevice, HeldDecryptedInputIsDeliveredWithoutTheSocket)
{
    ipctest::TcpPair pair;
    NonBlocking(pair.b());
    std::unique_ptr<IPC_TlsDevice> sender;
    std::thread handshake([&] { sender.reset(IPC_TlsDevice::Wrap(static_cast<SOCKET>(pair.a()), client, "localhost")); });
    auto* serverDevice = IPC_TlsDevice::Wrap(static_cast<SOCKET>(pair.b()), server);
    Conn b(loop, serverDevice);
    // The client's hello is there before the loop runs: the server answers
    // from inside ReceiveHeader(), outside a round of the loop, and that
    // answer must still leave before the loop waits.
    pollfd hello{pair.b(), POLLIN, 0};
    const bool helloFirst = ::poll(&hello, 1, 10000) == 1;
    b.ReceiveHeader();
    loop.RunUntil([&] { return serverDevice->Established() || !b.errors.empty(); }, kWatchdog);
    handshake.join();
    ASSERT_TRUE(helloFirst);
    ASSERT_TRUE(sender->Established()) << sender->FailureText();

    constexpr int kMessages = 400;  // 16 bytes each: 6,400 bytes, one record
    std::string frames;
    for (int i = 0; i < kMessages; ++i)
        frames += ipctest::Frame(i, Pattern(4, static_cast<unsigned>(i)));
    ASSERT_EQ(sender->Write(frames.data(), static_cast<int>(frames.size()), 0), static_cast<int>(frames.size()));
    loop.RunUntil([&] { return b.bodies.size() == kMessages || !b.errors.empty(); }, kWatchdog);
    ASSERT_EQ(b.bodies.size(), static_cast<std::size_t>(kMessages)) << "delivered";
    for (int i = 0; i < kMessages; ++i)
        EXPECT_EQ(b.bodies[static_cast<std::size_t>(i)], Pattern(4, static_cast<unsigned>(i)));
    EXPECT_LE(b.deepest, Com_INetDevice::kMaxPendingChain + 1);
}

// On a blocking socket the handshake runs inside the wrap, and a peer that
// never answers ends it at the deadline through the socket's time-outs.
TEST_F(TlsDevice, BlockingHandshakeEndsAtTheDeadline)
{
    ipctest::TcpPair pair;  // both ends blocking; a says nothing
    std::unique_ptr<IPC_TlsDevice> device(IPC_TlsDevice::Wrap(static_cast<SOCKET>(pair.b()), impatient));
    EXPECT_FALSE(device->Established());
    EXPECT_EQ(device->LastFailure(), IPC_TlsDevice::Failure::Timeout);
    char buffer[16];
    errno = 0;
    EXPECT_EQ(device->Read(buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // The socket's own time-outs are given back.
    timeval t{};
    socklen_t size = sizeof t;
    ASSERT_EQ(::getsockopt(pair.b(), SOL_SOCKET, SO_RCVTIMEO, &t, &size), 0);
    EXPECT_EQ(t.tv_sec, 0);
    EXPECT_EQ(t.tv_usec, 0);
}

// A device failure reaches the transmission as a read failure of its own:
// the record with the errno, 120000 + errno, Error(); the device keeps why.
struct Failing {
    const char* name;
    std::string bytes;      // sent by a plain peer in place of TLS, first
    const char* peerName;   // checked by the client device
    bool clientSide;        // the failing transmission is the client's
    int error;
    IPC_TlsDevice::Failure failure;
};

class TlsDeviceFailure : public TlsDevice, public ::testing::WithParamInterface<Failing> {};

TEST_P(TlsDeviceFailure, TravelsAsAReadFailure)
{
    const Failing& f = GetParam();
    ipctest::TcpPair pair;
    NonBlocking(pair.b());
    ipctest::LogCapture log(4);
    IPC_TlsDevice* device = nullptr;
    std::unique_ptr<IPC_TlsDevice> peerDevice;
    std::thread peer;
    if (f.clientSide && !f.bytes.empty()) {
        // There before the client's hello: it fails inside the attach, and
        // the transmission still hears of it at its first read.
        ASSERT_EQ(::send(pair.a(), f.bytes.data(), f.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.bytes.size()));
        device = IPC_TlsDevice::Wrap(static_cast<SOCKET>(pair.b()), client, f.peerName);
    } else if (f.clientSide) {
        // The server is a blocking device in a thread; the client on the loop.
        peer = std::thread([&] { peerDevice.reset(IPC_TlsDevice::Wrap(static_cast<SOCKET>(pair.a()), server)); });
        device = IPC_TlsDevice::Wrap(static_cast<SOCKET>(pair.b()), client, f.peerName);
    } else {
        ASSERT_EQ(::send(pair.a(), f.bytes.data(), f.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.bytes.size()));
        device = IPC_TlsDevice::Wrap(static_cast<SOCKET>(pair.b()), server);
    }
    Conn c(loop, device);
    // The failure may come inside the call, from bytes already there.
    c.ReceiveHeader();
    loop.RunUntil([&] { return !c.errors.empty(); }, kWatchdog);
    if (peer.joinable())
        peer.join();
    ASSERT_EQ(c.errors.size(), 1u);
    EXPECT_EQ(c.errors[0], IPC_ERR_OS_BASE + static_cast<unsigned long>(f.error));
    EXPECT_EQ(device->LastFailure(), f.failure);
    EXPECT_NE(std::string(device->FailureText()), "");
    EXPECT_NE(log.find("Error on recv - errno " + std::to_string(f.error) + " \n"), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsDeviceFailure,
    ::testing::Values(
        // A plaintext message in place of a handshake.
        Failing{"PlainText", ipctest::Frame(1, "in the clear"), nullptr, false, EPROTO,
                IPC_TlsDevice::Failure::Handshake},
        // The server's certificate is not for the name the client asks for.
        Failing{"WrongName", "", "wrong.example", true, EPROTO, IPC_TlsDevice::Failure::Verify},
        // Plain text waiting for a client when it attaches.
        Failing{"PlainTextBeforeTheHello", ipctest::Frame(1, "in the clear"), "localhost", true, EPROTO,
                IPC_TlsDevice::Failure::Handshake}),
    [](const ::testing::TestParamInfo<Failing>& i) { return std::string(i.param.name); });

}  // namespace

// How connections of an IPC_Server end: clean ends told from broken ones,
// hostile peers, a connection closed from inside onMessage, Stop().
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Service.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "framework/engine/Vsk_EventLoopProbe.h"
#include "support/ServicePeer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace ipctest;

// An echo server on the test's own loop that records what it is told.
struct Recorded {
    explicit Recorded(IPC_Options options = {}) : server(loop, options)
    {
        server.onOpen = [this](IPC_Connection&) { ++opened; };
        server.onMessage = [this](IPC_Connection& c, int type, const char* data, std::size_t length) {
            messages.emplace_back(data, length);
            if (onMessage)
                onMessage(c, type, data, length);
            else
                c.Send(type, data, length);
        };
        server.onClose = [this](IPC_Connection& c, bool clean) {
            closes.push_back(ClosedConnection::Reported(clean));
            EXPECT_FALSE(c.Open());
        };
    }

    bool WaitCloses(std::size_t n)
    {
        return loop.RunUntil([&] { return closes.size() >= n; }, 30s);
    }

    Vsk_EventLoop loop;
    IPC_Server server;
    std::function<void(IPC_Connection&, int, const char*, std::size_t)> onMessage;
    int opened = 0;
    std::vector<std::string> messages;
    std::vector<ClosedConnection> closes;
};

struct EndCase {
    const char* name;
    // What the peer does after connecting; the server echoes.
    std::function<void(Vsk_EventLoop&, ServicePeer&)> act;
    bool clean;
    unsigned long code;
    std::size_t messages;  // delivered to onMessage
};

const std::string kRequest = WireMessage(5, "hello");

const EndCase kEnds[] = {
    // Closes after its echo has come back: an end between messages.
    {"CloseBetweenMessages",
     [](Vsk_EventLoop& loop, ServicePeer& p) {
         p.Write(loop, kRequest);
         EXPECT_TRUE(p.ReadAtLeast(loop, kRequest.size()));
         p.Close();
     },
     true, 0, 1},
    // A request and the end of its sending side together: the echo still
    // comes, then the server's end of stream.
    {"HalfCloseAfterRequest",
     [](Vsk_EventLoop& loop, ServicePeer& p) {
         p.Write(loop, kRequest);
         p.ShutdownWrite();
         EXPECT_TRUE(p.ReadToEnd(loop));
         EXPECT_EQ(p.Received(), kRequest);
     },
     true, 0, 1},
    // A reset between messages is a failure, not a clean end.
    {"ResetBetweenMessages",
     [](Vsk_EventLoop& loop, ServicePeer& p) {
         p.Write(loop, kRequest);
         EXPECT_TRUE(p.ReadAtLeast(loop, kRequest.size()));
         p.Close(true);
     },
     false, IPC_ERR_OS_BASE + ECONNRESET, 1},
    {"CloseInsideHeader",
     [](Vsk_EventLoop& loop, ServicePeer& p) {
         p.Write(loop, kRequest.substr(0, 6));
         p.Close();
     },
     false, IPC_ERR_BROKEN_SOCKET, 0},
    {"CloseInsideBody",
     [](Vsk_EventLoop& loop, ServicePeer& p) {
         p.Write(loop, WireHeader(5, 100) + std::string(10, 'x'));
         p.Close();
     },
     false, IPC_ERR_BROKEN_SOCKET, 0},
    // Closed by the server; the peer sees an end of stream and no answer.
    {"BadMagic",
     [](Vsk_EventLoop& loop, ServicePeer& p) {
         p.Write(loop, std::string(12, '\x11'));
         EXPECT_TRUE(p.ReadToEnd(loop));
         EXPECT_EQ(p.Received(), "");
     },
     false, IPC_ERR_BAD_MAGIC, 0},
    {"OversizeHeader",
     [](Vsk_EventLoop& loop, ServicePeer& p) {
         p.Write(loop, WireHeader(5, 0xFFFFFFFFu));
         EXPECT_TRUE(p.ReadToEnd(loop));
         EXPECT_EQ(p.Received(), "");
     },
     false, IPC_ERR_BAD_COUNT, 0},
};

class ServiceEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(ServiceEnds, CleanOnlyBetweenMessages)
{
    Recorded s;
    ASSERT_EQ(s.server.Listen(0), 0);
    ServicePeer peer(s.server.Port());
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(s.loop.RunUntil([&] { return s.opened == 1; }, 30s));
    GetParam().act(s.loop, peer);
    ASSERT_TRUE(s.WaitCloses(1));
    s.loop.RunOnce(0);
    ASSERT_EQ(s.closes.size(), 1u);
    EXPECT_EQ(s.closes[0].clean, GetParam().clean);
    EXPECT_EQ(s.closes[0].code, GetParam().code);
    EXPECT_EQ(s.messages.size(), GetParam().messages);
    EXPECT_EQ(s.server.Connections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Peers, ServiceEnds, ::testing::ValuesIn(kEnds),
                         [](const ::testing::TestParamInfo<EndCase>& c) { return c.param.name; });

// A peer that writes a message a few bytes at a time, with rounds of the
// loop in between, gets its echo whole.
TEST(ServiceEnds, SlowWriterGetsItsEcho)
{
    Recorded s;
    ASSERT_EQ(s.server.Listen(0), 0);
    ServicePeer peer(s.server.Port());
    std::string body(20000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7);
    const std::string message = WireMessage(9, body);
    for (std::size_t at = 0; at < message.size(); at += 997) {
        ASSERT_TRUE(peer.Write(s.loop, message.substr(at, 997)));
        s.loop.RunOnce(1);
    }
    ASSERT_TRUE(peer.ReadAtLeast(s.loop, message.size()));
    EXPECT_EQ(peer.Received(), message);
    peer.Close();
    ASSERT_TRUE(s.WaitCloses(1));
    EXPECT_TRUE(s.closes[0].clean);
}

struct InsideCase {
    const char* name;
    std::function<void(IPC_Connection&, int, const char*, std::size_t)> onMessage;
    bool echoArrives;
};

// Closing from inside onMessage: no later message of the peer is delivered,
// the connection refuses further sends, onClose comes once, and the
// object is not used after it (the sanitizer build checks).
const InsideCase kInside[] = {
    {"Close",
     [](IPC_Connection& c, int type, const char* data, std::size_t length) {
         EXPECT_EQ(c.Send(type, data, length), 0);
         c.Close();
         EXPECT_FALSE(c.Open());
         EXPECT_EQ(c.Send(type, data, length), -1);
         EXPECT_EQ(VskGError.Get(), IPC_ERR_CLOSED);
     },
     true},
    {"Abort",
     [](IPC_Connection& c, int type, const char* data, std::size_t length) {
         EXPECT_EQ(c.Send(type, data, length), 0);
         c.Abort();
         EXPECT_FALSE(c.Open());
     },
     false},
    {"CloseThenAbort",
     [](IPC_Connection& c, int type, const char* data, std::size_t length) {
         EXPECT_EQ(c.Send(type, data, length), 0);
         c.Close();
         c.Abort();
         c.Close();
     },
     false},
};

class ServiceCloseInside : public ::testing::TestWithParam<InsideCase> {};

TEST_P(ServiceCloseInside, NothingDeliveredAfterward)
{
    Recorded s;
    s.onMessage = GetParam().onMessage;
    ASSERT_EQ(s.server.Listen(0), 0);
    ServicePeer peer(s.server.Port());
    // Five requests in one write: the rest are already readable when the
    // first is delivered.
    std::string burst;
    for (int i = 0; i < 5; ++i)
        burst += WireMessage(i, std::string(100 + i, 'a'));
    ASSERT_TRUE(peer.Write(s.loop, burst));
    ASSERT_TRUE(peer.ReadToEnd(s.loop));
    ASSERT_TRUE(s.WaitCloses(1));
    for (int i = 0; i < 3; ++i)
        s.loop.RunOnce(1);
    EXPECT_EQ(s.messages.size(), 1u);
    ASSERT_EQ(s.closes.size(), 1u);
    EXPECT_TRUE(s.closes[0].clean);
    const std::string echo = WireMessage(0, std::string(100, 'a'));
    if (GetParam().echoArrives)
        EXPECT_EQ(peer.Received(), echo);
    else
        EXPECT_TRUE(peer.Received().empty() || peer.Received() == echo);
    EXPECT_EQ(s.server.Connections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Inside, ServiceCloseInside, ::testing::ValuesIn(kInside),
                         [](const ::testing::TestParamInfo<InsideCase>& c) { return c.param.name; });

// A queue sent before a close goes out as an open connection's does, many
// messages to a round: with input shut, each piece once ended the watch and
// started a fresh one that the loop confirmed with the kernel, so the queue
// left one piece a round. Both ends are on one loop; its waits are counted.
TEST(ServiceClose, QueueBeforeACloseLeavesManyMessagesToARound)
{
    constexpr int kMessages = 2000;
    Recorded s;
    s.onMessage = [](IPC_Connection&, int, const char*, std::size_t) {};
    ASSERT_EQ(s.server.Listen(0), 0);
    IPC_Client client(s.loop);
    const std::string body(64, 'q');
    bool sent = false;
    client.onOpen = [&](IPC_Connection& c) {
        for (int i = 0; i < kMessages; ++i)
            ASSERT_EQ(c.Send(1, body.data(), body.size()), 0);
        c.Close();
        sent = true;
    };
    ASSERT_EQ(client.Connect("127.0.0.1", s.server.Port()), 0);
    ASSERT_TRUE(s.loop.RunUntil([&] { return sent; }, 30s));
    const std::uint64_t waitsBefore = Vsk_EventLoopProbe::Waits(s.loop);
    ASSERT_TRUE(s.WaitCloses(1));
    const std::uint64_t waits = Vsk_EventLoopProbe::Waits(s.loop) - waitsBefore;
    ASSERT_EQ(s.messages.size(), static_cast<std::size_t>(kMessages));
    EXPECT_EQ(s.messages.back(), body);
    EXPECT_TRUE(s.closes[0].clean);
    // Two pieces a message would be 4,000 waits; the socket takes the whole
    // queue in a few flushes.
    EXPECT_LT(waits, static_cast<std::uint64_t>(kMessages / 10)) << "waits while the queue drained";
}

// Stop(): no more connections are accepted, and every open connection is
// closed after its queue, each with a clean onClose.
TEST(ServiceStop, ClosesEveryConnectionAfterItsQueue)
{
    Recorded s;
    ASSERT_EQ(s.server.Listen(0), 0);
    const int port = s.server.Port();
    std::vector<std::unique_ptr<ServicePeer>> peers;
    for (int i = 0; i < 3; ++i)
        peers.push_back(std::make_unique<ServicePeer>(port));
    ASSERT_TRUE(s.loop.RunUntil([&] { return s.opened == 3; }, 30s));
    ASSERT_TRUE(peers[0]->Write(s.loop, kRequest));
    ASSERT_TRUE(s.loop.RunUntil([&] { return s.messages.size() == 1; }, 30s));
    EXPECT_EQ(s.server.Connections(), 3u);

    s.server.Stop();
    for (auto& p : peers)
        EXPECT_TRUE(p->ReadToEnd(s.loop));
    EXPECT_EQ(peers[0]->Received(), kRequest);
    ASSERT_TRUE(s.WaitCloses(3));
    for (const ClosedConnection& c : s.closes)
        EXPECT_TRUE(c.clean);
    EXPECT_EQ(s.server.Connections(), 0u);
    ServicePeer late(port);
    EXPECT_FALSE(late.Connected());
}

}  // namespace

// Faults over real loopback sockets on the plain event loop: peers that
// reset or close in the middle of a message, writes to a peer that has gone,
// a slow reader behind a long queue, a backlog of a million messages, and
// connection cycles without descriptor leaks. Every failure must show its
// exact code and record, and the process must go on: the same object then
// carries a message over a fresh connection.
#include "support/HardFaults.h"
#include "support/HardSupport.h"
#include "support/TestSupport.h"

#include "IPC/IPC_InetConnector.h"
#include "IPC/IPC_InetListener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

using namespace ipctest;
using namespace std::chrono_literals;

namespace {

RunUntilFn LoopRunner(Vsk_EventLoop& loop)
{
    return [&loop](const std::function<bool()>& done) { return loop.RunUntil(done, 5s); };
}

TEST(PlainFaults, PeerThatResetsOrClosesInTheMiddleOfAMessage)
{
    for (const auto& c : PeerGoneCases(false)) {
        Vsk_EventLoop loop;
        LoopIL il(loop);
        CheckPeerGone(c, il, LoopRunner(loop));
        LoopQ q(loop);
        CheckPeerGone(c, q, LoopRunner(loop));
        EXPECT_EQ(0u, loop.WatchCount());
    }
}

TEST(PlainFaults, WritingToAPeerThatHasGoneIsAnErrorReturnNotASignal)
{
    auto none = [](int) { return std::vector<std::string>{}; };
    for (bool reset : {false, true}) {
        Vsk_EventLoop loop;
        LoopIL il(loop);
        CheckWriteToGonePeer(reset, il, LoopRunner(loop), none, [&] { il.CloseConnection(); });
        // The message whose write failed keeps the queued transmission busy,
        // so its own CloseConnection() would only queue; the message layer's
        // close ends the connection.
        LoopQ q(loop);
        CheckWriteToGonePeer(reset, q, LoopRunner(loop), none, [&] { q.CloseNow(); });
    }
}

// A queued close behind many messages and a reader that takes small bites:
// every message arrives intact and in order, then the end of stream.
TEST(PlainFaults, SlowReaderGetsEveryQueuedMessageThenEndOfStream)
{
    Vsk_EventLoop loop;
    LoopQ sender(loop);
    TcpPair pair;
    int small = 16384;
    ::setsockopt(pair.a(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(pair.b(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SetNonBlocking(pair.b(), true);
    // Non-blocking, so that a full socket turns into would-block and the
    // reader in this thread gets its turn.
    SetNonBlocking(pair.a(), true);
    ASSERT_EQ(0, sender.SetSock(pair.releaseA()));

    const int count = Scaled(2000, 20);
    std::mt19937 random(7);
    std::vector<std::size_t> sizes;
    for (int i = 0; i < count; ++i)
        sizes.push_back(4 + random() % 12000);
    LogCapture log(3);
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(0, Send(sender, 1000 + i, NumberedBody(static_cast<std::uint32_t>(i), sizes[i])));
    sender.CloseConnection();
    EXPECT_EQ(0, sender.IsConnectionClosed());

    Deframer reader;
    bool eof = false;
    char bite[700];
    // Each round: one loop iteration, then at most one small read.
    for (int round = 0; round < 2000000 && !eof; ++round) {
        loop.RunOnce(0);
        ssize_t n = ::recv(pair.b(), bite, sizeof bite, 0);
        if (n == 0)
            eof = true;
        else if (n > 0)
            ASSERT_TRUE(reader.Feed(bite, static_cast<std::size_t>(n)));
        else if (errno == EAGAIN)
            WaitFor(pair.b(), POLLIN, 1);
        else
            FAIL() << "recv errno " << errno;
    }
    ASSERT_TRUE(eof);
    EXPECT_TRUE(reader.pending.empty());
    ASSERT_EQ(static_cast<std::size_t>(count), reader.messages.size());
    for (int i = 0; i < count; ++i) {
        const auto& m = reader.messages[i];
        ASSERT_EQ(1000 + i, m.first);
        ASSERT_EQ(sizes[i], m.second.size());
        ASSERT_TRUE(NumberedBodyIntact(m.second.data(), m.second.size(), static_cast<std::uint32_t>(i))) << i;
    }
    EXPECT_EQ(1, sender.IsConnectionClosed());
    EXPECT_EQ(0u, sender.QueuedRequests());
    EXPECT_TRUE(sender.errors.empty());
    EXPECT_TRUE(log.records().empty());
}

// A peer that has queued a large backlog of small messages before the
// receiver starts; the receiver asks for each next header from inside
// MessageReceived. Every message arrives and the nesting stays bounded.
TEST(PlainFaults, MillionQueuedMessagesNestBoundedly)
{
    const std::uint32_t count = static_cast<std::uint32_t>(Scaled(1000000, 1000));
    const std::string stream = NumberedStream(count);

    Vsk_EventLoop loop;
    LoopIL receiver(loop);
    TcpPair pair;
    NumberedCheck check;
    receiver.onMessage = [&](int type, const char* data, unsigned long length) { check(type, data, length); };
    const int writer = pair.b();
    std::thread peer([&] { WriteAll(writer, stream.data(), stream.size()); });
    WaitForBacklog(pair.a(), 256 * 1024, stream.size());
    ASSERT_EQ(0, receiver.SetSock(pair.releaseA()));
    ASSERT_EQ(0, receiver.ReceiveHeader());
    const bool done = loop.RunUntil([&] { return check.next == count || !receiver.errors.empty(); }, 240s);
    receiver.CloseConnection();
    peer.join();
    ASSERT_TRUE(done);
    EXPECT_TRUE(receiver.errors.empty());
    EXPECT_EQ(count, check.next);
    EXPECT_TRUE(check.intact);
    EXPECT_LE(receiver.maxDepth, 4 * Com_INetDevice::kMaxPendingChain);
}

// Connects, exchanges and closes through the library's own connector and
// listening endpoint; the descriptor count must come back to where it was.
class CycleListener : public IPC_InetListener {
public:
    explicit CycleListener(Vsk_EventLoop& loop) : loop_(loop) {}
    std::vector<int> accepted;
    SOCKET socket = INVALID_SOCKET;  // as Init() selected it

protected:
    void ConnectionAccepted(int s) override { accepted.push_back(s); }
    void Select(SOCKET fd, unsigned short conditions) override
    {
        if (conditions != 0)
            socket = fd;
        loop_.Select(this, fd, conditions);
    }
    void Error() override { ADD_FAILURE() << "listener error " << VskGError.Get(); }

private:
    Vsk_EventLoop& loop_;
};

class CycleConnector : public IPC_InetConnector {
public:
    SOCKET connected = INVALID_SOCKET;

protected:
    void ConnectionEstablished(SOCKET socket) override { connected = socket; }
    void Select(SOCKET, unsigned short) override {}
    void Error() override { ADD_FAILURE() << "connector error " << VskGError.Get(); }
};

TEST(PlainFaults, ConnectExchangeCloseCyclesLeakNoDescriptor)
{
    Vsk_EventLoop loop;
    CycleListener listener(loop);
    ASSERT_EQ(0, listener.Init(0));
    const int port = LocalPort(static_cast<int>(listener.socket));
    ASSERT_NE(0, port);
    LoopIL client(loop);
    LoopIL server(loop);
    const int before = OpenDescriptorCount();
    const int cycles = Scaled(1000, 10);
    for (int i = 0; i < cycles; ++i) {
        CycleConnector connector;
        ASSERT_EQ(0, connector.Connect(inet_addr("127.0.0.1"), port, 1));
        ASSERT_NE(INVALID_SOCKET, connector.connected);
        ASSERT_TRUE(loop.RunUntil([&] { return !listener.accepted.empty(); }, 5s));
        ASSERT_EQ(0, client.SetSock(connector.connected));
        ASSERT_EQ(0, server.SetSock(static_cast<SOCKET>(listener.accepted.back())));
        listener.accepted.clear();
        client.messages.clear();
        server.messages.clear();
        ASSERT_EQ(0, server.ReceiveHeader());
        ASSERT_EQ(0, client.ReceiveHeader());
        server.onMessage = [&](int type, const char* data, unsigned long length) {
            server.messages.emplace_back(type, std::string(data, length));
            server.TransmitMessage(type + 1, "pong", 4);
        };
        const std::string ping = "ping " + std::to_string(i);
        ASSERT_EQ(0, client.TransmitMessage(i, ping.data(), ping.size()));
        ASSERT_TRUE(loop.RunUntil([&] { return !client.messages.empty() || !client.errors.empty(); }, 5s));
        ASSERT_EQ(1u, server.messages.size());
        EXPECT_EQ(ping, server.messages[0].second);
        EXPECT_EQ((std::pair<int, std::string>(i + 1, "pong")), client.messages[0]);
        ASSERT_TRUE(loop.RunUntil([&] { return server.IsTransmittingMsg() == 0; }, 5s));
        client.CloseConnection();
        server.CloseConnection();
    }
    EXPECT_TRUE(client.errors.empty());
    EXPECT_TRUE(server.errors.empty());
    EXPECT_EQ(before, OpenDescriptorCount());
    listener.Terminate();
}

}  // namespace

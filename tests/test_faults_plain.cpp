// Faults over real loopback sockets on the plain event loop: peers that
// reset or close in the middle of a message, writes to a peer that has gone,
// a slow reader behind a long queue, a backlog of a million messages, and
// connection cycles without descriptor leaks. Every failure must show its
// exact code and record, and the process must go on: the same object then
// carries a message over a fresh connection.
#include "support/HardSupport.h"
#include "support/TestSupport.h"

#include "IPC/IPC_Errors.h"
#include "IPC/IPC_InetConnector.h"
#include "IPC/IPC_InetListener.h"
#include "framework/Vsk_oBuffer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <memory>
#include <random>
#include <sys/ioctl.h>
#include <thread>

using namespace ipctest;
using namespace std::chrono_literals;

namespace {

std::string Rec(const char* function, int severity, const std::string& text)
{
    return std::string(function) + " [" + std::to_string(severity) + "] " + text;
}

std::vector<std::string> Records(const LogCapture& log)
{
    std::vector<std::string> out;
    for (const auto& r : log.records())
        out.push_back(Rec(r.function.c_str(), r.severity, r.text));
    return out;
}

std::string Printf(const char* format, int value)
{
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

const std::string kR9 = "IPC_LLTransmission::handle_in_event";
std::string R9(int error) { return Rec(kR9.c_str(), 4, Printf("Error on recv - errno %d \n", error)); }
std::string R10(int outstanding)
{
    return Rec(kR9.c_str(), 7, Printf("handle_in_event: Broken socket: nothing to read and len is %d\n", outstanding));
}
const std::string kM3 = Rec("IPC_ILTransmission::ReceiveHeader", 3, "ReceiveHeader: ReceiveData() failed\n");
const std::string kM5 = Rec("IPC_ILTransmission::ReceiveMessage", 3, "ReceiveMessage: ReceiveData() failed\n");

void Queue(IPC_QTransmission& q, int type, const std::string& body)
{
    auto* b = new Vsk_oBuffer(body.size());
    b->write(body.data(), static_cast<std::streamsize>(body.size()));
    ASSERT_EQ(0, q.TransmitMessage(type, b));
}

void Send(LoopIL& e, int type, const std::string& body) { ASSERT_EQ(0, e.TransmitMessage(type, body.data(), body.size())); }
void Send(LoopQ& e, int type, const std::string& body) { Queue(e, type, body); }

// The process goes on: after a failure and its close, the same object
// receives and sends a message over a fresh connection.
template <class E>
void ExpectWorksAgain(E& e, Vsk_EventLoop& loop)
{
    ASSERT_EQ(1, e.IsConnectionClosed());
    TcpPair pair;
    ASSERT_EQ(0, e.SetSock(pair.releaseA()));
    e.messages.clear();
    const std::size_t errorsBefore = e.errors.size();
    ASSERT_EQ(0, e.ReceiveHeader());
    ASSERT_TRUE(WriteAll(pair.b(), Frame(5, "again").data(), 17));
    ASSERT_TRUE(loop.RunUntil([&] { return !e.messages.empty(); }, 5s));
    EXPECT_EQ((std::pair<int, std::string>(5, "again")), e.messages[0]);
    static const std::string back = "back";
    Send(e, 6, back);
    std::string echoed(16, '\0');
    ASSERT_TRUE(loop.RunUntil([&] { return e.IsTransmittingMsg() == 0; }, 5s));
    ASSERT_TRUE(ReadAll(pair.b(), echoed.data(), echoed.size()));
    EXPECT_EQ(Frame(6, "back"), echoed);
    EXPECT_EQ(errorsBefore, e.errors.size());
    e.CloseConnection();
}

// How the peer goes away, and what it sent before.
struct PeerGone {
    const char* scenario;
    std::string sent;
    bool reset;  // SO_LINGER {1,0} and close, else a plain close
    unsigned long code;
    std::vector<std::string> records;
    std::size_t delivered;
};

std::vector<PeerGone> PeerGoneCases()
{
    const std::string header100 = Frame(7, std::string(100, 'b')).substr(0, 12);
    const std::string whole = Frame(3, "abc");
    const unsigned long reset = IPC_ERR_OS_BASE + ECONNRESET;
    return {
        // Reset before anything arrived: the read inside ReceiveHeader fails.
        {"reset, nothing sent", "", true, reset, {R9(ECONNRESET), kM3}, 0},
        // Reset after 5 header bytes: the event loop's read fails.
        {"reset in the middle of a header", whole.substr(0, 5), true, reset, {R9(ECONNRESET)}, 0},
        // Reset right after a header: the read inside ReceiveMessage fails.
        {"reset after a header", header100, true, reset, {R9(ECONNRESET), kM5}, 0},
        // Reset after 5 body bytes: the event loop's read fails.
        {"reset in the middle of a body", header100 + "bbbbb", true, reset, {R9(ECONNRESET)}, 0},
        // Reset after a whole message: the read for the next header fails.
        {"reset after a message", whole, true, reset, {R9(ECONNRESET), kM3}, 1},
        {"close in the middle of a header", whole.substr(0, 5), false, IPC_ERR_BROKEN_SOCKET, {R10(7)}, 0},
        {"close in the middle of a body", header100 + std::string(30, 'b'), false, IPC_ERR_BROKEN_SOCKET,
         {R10(70)}, 0},
        {"close after a message", whole, false, IPC_ERR_BROKEN_SOCKET, {R10(12), kM3}, 1},
    };
}

template <class E>
void CheckPeerGone(const PeerGone& c)
{
    SCOPED_TRACE(c.scenario);
    Vsk_EventLoop loop;
    E e(loop);
    e.onError = [&] { e.CloseConnection(); };
    {
        TcpPair pair;
        ASSERT_TRUE(WriteAll(pair.b(), c.sent.data(), c.sent.size()));
        const int peer = pair.releaseB();
        if (c.reset)
            ResetClose(peer);
        else
            ::close(peer);
        // The end of the connection has reached the receiving side before
        // it starts, so that which read meets it is fixed.
        ASSERT_TRUE(WaitFor(pair.a(), c.reset ? POLLERR : POLLRDHUP));
        ASSERT_EQ(0, e.SetSock(pair.releaseA()));
        LogCapture log;
        e.ReceiveHeader();
        ASSERT_TRUE(loop.RunUntil([&] { return !e.errors.empty(); }, 5s));
        EXPECT_EQ(std::vector<unsigned long>{c.code}, e.errors);
        EXPECT_EQ(c.records, Records(log));
        EXPECT_EQ(c.delivered, e.messages.size());
        EXPECT_EQ(0u, loop.WatchCount());
    }
    ExpectWorksAgain(e, loop);
}

TEST(PlainFaults, PeerThatResetsOrClosesInTheMiddleOfAMessage)
{
    for (const auto& c : PeerGoneCases()) {
        CheckPeerGone<LoopIL>(c);
        CheckPeerGone<LoopQ>(c);
    }
}

// Writes after the peer has gone fail with EPIPE or ECONNRESET and record R7;
// without SIGPIPE, which this program does not ignore, so a signal would end
// it.
template <class E>
void CheckWriteToGonePeer(bool reset)
{
    SCOPED_TRACE(reset ? "peer reset" : "peer closed");
    Vsk_EventLoop loop;
    E e(loop);
    {
        TcpPair pair;
        const int fd = pair.releaseA();
        ASSERT_EQ(0, e.SetSock(fd));
        const int peer = pair.releaseB();
        if (reset)
            ResetClose(peer);
        else
            ::close(peer);
        ASSERT_TRUE(WaitFor(fd, reset ? POLLERR : POLLRDHUP));
        LogCapture log(3);
        const std::string body(4096, 'w');
        // The first writes may still be taken by the socket; the peer's reset
        // answer makes a later one fail. Bounded by the number of messages.
        for (int i = 0; i < 200 && e.errors.empty(); ++i) {
            Send(e, 1, body);
            loop.RunUntil([&] { return e.IsTransmittingMsg() == 0 || !e.errors.empty(); }, 5s);
        }
        ASSERT_EQ(1u, e.errors.size());
        const unsigned long code = e.errors[0];
        EXPECT_TRUE(code == IPC_ERR_OS_BASE + EPIPE || code == IPC_ERR_OS_BASE + ECONNRESET) << code;
        const int error = static_cast<int>(code - IPC_ERR_OS_BASE);
        EXPECT_EQ(std::vector<std::string>{Rec("IPC_LLTransmission::handle_out_event", 3,
                                               Printf("Send failed due to socket error (%d)\n", error))},
                  Records(log));
        EXPECT_EQ(1, e.IsTransmittingMsg());
        if constexpr (std::is_same_v<E, LoopQ>)
            e.CloseNow();
        else
            e.CloseConnection();
    }
    ExpectWorksAgain(e, loop);
}

TEST(PlainFaults, WritingToAPeerThatHasGoneIsAnErrorReturnNotASignal)
{
    for (bool reset : {false, true}) {
        CheckWriteToGonePeer<LoopIL>(reset);
        CheckWriteToGonePeer<LoopQ>(reset);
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
        Queue(sender, 1000 + i, NumberedBody(static_cast<std::uint32_t>(i), sizes[i]));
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
    std::string stream;
    stream.reserve(count * 16u);
    for (std::uint32_t i = 0; i < count; ++i)
        stream += Frame(static_cast<int>(i & 0x7fff), NumberedBody(i, 4));

    Vsk_EventLoop loop;
    LoopIL receiver(loop);
    TcpPair pair;
    std::uint32_t next = 0;
    bool intact = true;
    receiver.onMessage = [&](int type, const char* data, unsigned long length) {
        intact = intact && type == static_cast<int>(next & 0x7fff) && NumberedBodyIntact(data, length, next);
        ++next;
    };
    const int writer = pair.b();
    std::thread peer([&] { WriteAll(writer, stream.data(), stream.size()); });
    // Wait until the peer's backlog fills the receiving socket.
    int queued = 0;
    for (int i = 0; i < 500; ++i) {
        ::ioctl(pair.a(), FIONREAD, &queued);
        if (queued >= 256 * 1024 || static_cast<std::size_t>(queued) == stream.size())
            break;
        WaitFor(pair.a(), POLLPRI, 10);
    }
    ASSERT_EQ(0, receiver.SetSock(pair.releaseA()));
    ASSERT_EQ(0, receiver.ReceiveHeader());
    const bool done = loop.RunUntil([&] { return next == count || !receiver.errors.empty(); }, 240s);
    receiver.CloseConnection();
    peer.join();
    ASSERT_TRUE(done);
    EXPECT_TRUE(receiver.errors.empty());
    EXPECT_EQ(count, next);
    EXPECT_TRUE(intact);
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

// Allocations on the message paths in steady state, over loopback.
//
// This program replaces the global operator new: while a window is open it
// counts every allocation made in the process (the library, the framework,
// ACE and the runtime alike). Each scenario opens the window from inside a
// callback once a warm-up has passed and closes it when the counted messages
// have arrived, so the count covers whole event-loop iterations, not only
// the library's own calls.
#include "IPC/IPC_AceInterface.h"
#include "IPC/IPC_AceQInterface.h"
#include "IPC/IPC_ILTransmission.h"
#include "IPC/IPC_QTransmission.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_oBuffer.h"
#include "support/AceSupport.h"
#include "support/AllocationCounter.h"
#include "support/LoopEndpoint.h"
#include "support/TestSupport.h"

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using ipctest::allocations;
using ipctest::countAllocations;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(30);

// Opens the window when the warm-up has arrived and closes it when the
// counted messages have; nothing in here allocates.
struct Window {
    long warm = 0;
    long counted = 0;
    long arrived = 0;

    void Arrived()
    {
        ++arrived;
        if (arrived == warm) {
            allocations = 0;
            countAllocations = true;
        } else if (arrived == warm + counted) {
            countAllocations = false;
        }
    }
    long total() const { return warm + counted; }
};

// The body pattern of every message; the receiver checks both ends of it.
char PatternAt(unsigned long i) { return static_cast<char>(i * 7 + 3); }

std::vector<char> Body(unsigned long size)
{
    std::vector<char> b(size + 1);
    for (unsigned long i = 0; i < size; ++i)
        b[i] = PatternAt(i);
    return b;
}

// The receiving side, shared by every scenario: each header is answered
// into one buffer made beforehand, each body asks for the next header.
struct Reception {
    Window* window = nullptr;
    std::vector<char> buffer;
    unsigned long expectedSize = 0;
    int wrong = 0;

    char* For(unsigned long length)
    {
        if (length != expectedSize || length > buffer.size())
            ++wrong;
        return buffer.data();
    }
    void Check(const char* data, unsigned long length)
    {
        if (length != expectedSize || (length > 0 && (data[0] != PatternAt(0) ||
                                                       data[length - 1] != PatternAt(length - 1))))
            ++wrong;
        window->Arrived();
    }
};

// ---------------------------------------------------------------- plain event loop

// Answers every header of `end` into rx's buffer and asks for the next
// header after each body.
void ReceiveInto(ipctest::HookIL& end, Reception& rx)
{
    end.onHeader = [&end, &rx](int, unsigned long length) { end.ReceiveMessage(rx.For(length)); };
    end.onMessage = [&end, &rx](int, char* data, unsigned long length) {
        rx.Check(data, length);
        end.ReceiveHeader();
    };
}

// Sends `count` messages of `body` back to back, each started from the
// previous one's completion; a refused start counts as an error.
void SendAll(ipctest::HookIL& end, long count, const std::vector<char>& body, unsigned long size)
{
    end.onSent = [&end, data = body.data(), size, left = count]() mutable {
        if (left == 0)
            return;
        --left;
        if (end.TransmitMessage(1, data, size) != 0)
            end.errors.push_back(VskGError.Get());
    };
    end.onSent();
}

// Two non-blocking ends of a loopback connection.
struct LoopbackPair {
    ipctest::TcpPair pair;
    int a;
    int b;
    LoopbackPair()
    {
        ipctest::SetNonBlocking(pair.a(), true);
        ipctest::SetNonBlocking(pair.b(), true);
        a = pair.releaseA();
        b = pair.releaseB();
    }
};

template <class Done>
bool RunLoop(Vsk_EventLoop& loop, Done done)
{
    const Clock::time_point deadline = Clock::now() + kLimit;
    while (!done() && Clock::now() < deadline)
        loop.RunOnce(100);
    return done();
}

struct PlainCase {
    const char* name;
    unsigned long block;
    unsigned long size;
};

void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }

class PlainAllocations : public ::testing::TestWithParam<PlainCase> {};

// Sending with TransmitMessage(type, data, length) and receiving into the
// caller's buffer allocate nothing per message: not the library, not the
// event loop, not the device.
TEST_P(PlainAllocations, NoneInSteadyState)
{
    const PlainCase& c = GetParam();
    Vsk_EventLoop loop;
    LoopbackPair sockets;
    ipctest::HookIL sender(loop, c.block);
    ipctest::HookIL receiver(loop, c.block);
    ASSERT_EQ(sender.SetSock(static_cast<SOCKET>(sockets.a)), 0);
    ASSERT_EQ(receiver.SetSock(static_cast<SOCKET>(sockets.b)), 0);

    Window window{200, 2000};
    const std::vector<char> body = Body(c.size);
    Reception rx{&window, std::vector<char>(c.size + 1), c.size};
    ReceiveInto(receiver, rx);
    ASSERT_EQ(receiver.ReceiveHeader(), 0);
    SendAll(sender, window.total(), body, c.size);

    const bool done = RunLoop(loop, [&] { return window.arrived == window.total(); });
    countAllocations = false;
    EXPECT_TRUE(done) << window.arrived << " of " << window.total() << " arrived";
    EXPECT_EQ(allocations.load(), 0) << "allocations while " << window.counted << " messages moved";
    EXPECT_EQ(rx.wrong, 0);
    EXPECT_EQ(sender.errors.size() + receiver.errors.size(), 0u);
    sender.CloseConnection();
    receiver.CloseConnection();
}

INSTANTIATE_TEST_SUITE_P(Cases, PlainAllocations,
                         ::testing::Values(
                             // header only
                             PlainCase{"Empty", 12, 0},
                             // header, then the body from the caller's memory
                             PlainCase{"Small", 12, 100},
                             // a body larger than the send buffer, in chunks
                             PlainCase{"Large", 12, 300000},
                             // the whole body inside the block
                             PlainCase{"InBlock", 76, 64},
                             // block, then the rest of the body
                             PlainCase{"BeyondBlock", 76, 4096}),
                         [](const ::testing::TestParamInfo<PlainCase>& i) { return std::string(i.param.name); });

struct QueueCase {
    const char* name;
    int messages;        // handed over at once to an idle transmission
    long allocations;    // the queue entries: all but the first, sent at once
    // Where the buffers come from: made with new before the count, or
    // taken within it from Vsk_oBuffer::Take() or the transmission's
    // TakeBuffer().
    enum class From { New, Take, TakeBuffer } from = From::New;
};

void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

class QueuedAllocations : public ::testing::TestWithParam<QueueCase> {};

// The queued class allocates exactly one entry per request it has to queue
// and nothing else; the buffers are the application's and are made before
// the window opens, or taken from Vsk_oBuffer::Take() within it: the spares
// the earlier messages gave back come with their arrays, and each array is
// sent from until its message is out (the bodies arrive intact).
TEST_P(QueuedAllocations, OneEntryPerQueuedRequest)
{
    const QueueCase& c = GetParam();
    constexpr unsigned long kSize = 1000;
    const bool taken = c.from != QueueCase::From::New;
    // Taken buffers: the warm-up gives back as many spares as are taken later.
    const int warm = taken ? 50 + c.messages : 50;
    Vsk_EventLoop loop;
    LoopbackPair sockets;
    ipctest::HookQ sender(loop, 12);
    ipctest::HookIL receiver(loop, 12);
    ASSERT_EQ(sender.SetSock(sockets.a), 0);
    ASSERT_EQ(receiver.SetSock(static_cast<SOCKET>(sockets.b)), 0);

    const std::vector<char> body = Body(kSize);
    const std::vector<char> scribble(kSize, 'X');
    auto make = [&] {
        Vsk_oBuffer* b = c.from == QueueCase::From::New          ? new Vsk_oBuffer(kSize)
                         : c.from == QueueCase::From::TakeBuffer ? sender.TakeBuffer(kSize)
                                                                 : Vsk_oBuffer::Take(kSize);
        b->write(body.data(), kSize);
        return b;
    };
    std::vector<Vsk_oBuffer*> buffers;
    for (int i = 0; i < warm + (taken ? 0 : c.messages); ++i)
        buffers.push_back(make());
    // The window is opened and closed by hand below, not by arrivals.
    Window window{-1, -1};
    Reception rx{&window, std::vector<char>(kSize + 1), kSize};
    ReceiveInto(receiver, rx);
    ASSERT_EQ(receiver.ReceiveHeader(), 0);

    for (int i = 0; i < warm; ++i)
        ASSERT_EQ(sender.TransmitMessage(1, buffers[i]), 0);
    ASSERT_TRUE(RunLoop(loop, [&] { return window.arrived == warm && sender.QueuedRequests() == 0; }));

    allocations = 0;
    countAllocations = true;
    for (int i = 0; i < c.messages; ++i)
        sender.TransmitMessage(1, taken ? make() : buffers[warm + i]);
    const long queued = static_cast<long>(sender.QueuedRequests());
    // A spare taken and written over meanwhile must be none whose bytes are
    // still to be sent.
    Vsk_oBuffer* scribbled = nullptr;
    if (taken) {
        scribbled = c.from == QueueCase::From::TakeBuffer ? sender.TakeBuffer(kSize) : Vsk_oBuffer::Take(kSize);
        scribbled->write(scribble.data(), kSize);
    }
    const bool done = RunLoop(loop, [&] { return window.arrived == warm + c.messages; });
    countAllocations = false;
    Vsk_oBuffer::Release(scribbled);

    EXPECT_TRUE(done);
    EXPECT_EQ(queued, c.messages - 1);
    EXPECT_EQ(allocations.load(), c.allocations);
    EXPECT_EQ(rx.wrong, 0);
    EXPECT_EQ(sender.errors.size() + receiver.errors.size(), 0u);
    sender.CloseConnection();
    receiver.CloseConnection();
}

INSTANTIATE_TEST_SUITE_P(Cases, QueuedAllocations,
                         ::testing::Values(
                             // carried out at once: nothing allocated
                             QueueCase{"One", 1, 0},
                             // one behind the message in flight
                             QueueCase{"Two", 2, 1},
                             // a longer queue, worked off one per completion
                             QueueCase{"Ten", 10, 9},
                             // deeper than any count of kept buffers: still one entry each
                             QueueCase{"Hundred", 100, 99},
                             // buffers taken as they are sent: the spares, arrays and all
                             QueueCase{"TwoTaken", 2, 1, QueueCase::From::Take},
                             QueueCase{"HundredTaken", 100, 99, QueueCase::From::Take},
                             // and from the transmission's own kept buffers first
                             QueueCase{"TwoTakenHere", 2, 1, QueueCase::From::TakeBuffer},
                             QueueCase{"HundredTakenHere", 100, 99, QueueCase::From::TakeBuffer}),
                         [](const ::testing::TestParamInfo<QueueCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- reactor

// A reactor-driven transmission in lockstep: the peer's arrival starts the
// next message, so a blocking socket from the connector never waits on a
// full peer that the same thread would have to drain. Its own class, not the
// support's reactor probe: that one allocates a body per header.
class ReactorEndpoint : public IPC_AceInterface {
public:
    explicit ReactorEndpoint(ACE_Reactor* reactor) : IPC_AceInterface(reactor) {}
    ~ReactorEndpoint() override = default;

    using IPC_AceInterface::OpenConnection;

    void SendOne()
    {
        if (TransmitMessage(1, body, size) != 0)
            ++errors;
    }

    ReactorEndpoint* peer = nullptr;
    long toSend = 0;
    const char* body = nullptr;
    unsigned long size = 0;
    Reception rx;
    int errors = 0;

protected:
    void Error() override
    {
        ++errors;
        IPC_AceInterface::Error();
    }
    void HeaderReceived(int, unsigned long length) override { ReceiveMessage(rx.For(length)); }
    void MessageReceived(int, char* data, unsigned long length) override
    {
        rx.Check(data, length);
        ReceiveHeader();
        if (peer != nullptr && peer->toSend > 0) {
            --peer->toSend;
            peer->SendOne();
        }
    }
    void MessageTransmitted() override {}
};

// The queued reactor class as a sender of buffers handed over in bulk; it
// receives nothing.
class QueuedReactorEndpoint : public IPC_AceQInterface {
public:
    explicit QueuedReactorEndpoint(ACE_Reactor* reactor) : IPC_AceQInterface(reactor) {}
    ~QueuedReactorEndpoint() override = default;

    using IPC_AceQInterface::OpenConnection;

    int errors = 0;
    Reception rx;

protected:
    void Error() override
    {
        ++errors;
        IPC_AceQInterface::Error();
    }
    void HeaderReceived(int, unsigned long length) override { ReceiveMessage(rx.For(length)); }
    void MessageReceived(int, char*, unsigned long) override { ++errors; }
};

ACE_Reactor_Impl* MakeReactor(const std::string& name)
{
    for (const ipctest::ReactorKind& k : ipctest::ReactorKinds())
        if (name == k.name)
            return k.make().release();
    return nullptr;
}

// A connection through a reactor: `client` from its connector (output by
// write notification), `server` accepted (output by write-readiness
// registration).
template <class Client, class Server>
struct ReactorConnection {
    explicit ReactorConnection(const std::string& reactorName)
        : reactor(MakeReactor(reactorName), true),
          client(&reactor),
          server(&reactor),
          listener(&reactor, [this](int fd) {
              ipctest::SetNonBlocking(fd, true);
              attach(server, fd);
          })
    {
    }
    ~ReactorConnection()
    {
        client.CloseConnection();
        server.CloseConnection();
        listener.Terminate();
    }

    bool Open()
    {
        const int port = listener.Listen();
        if (port <= 0)
            return false;
        root.WritePorts("bench = " + std::to_string(port) + "\n");
        return client.OpenConnection("bench") == 0 && Run([&] { return server.IsConnectionClosed() == 0; });
    }

    template <class Done>
    bool Run(Done done)
    {
        while (!done() && Clock::now() < deadline) {
            ACE_Time_Value tv(0, 100000);
            reactor.handle_events(tv);
        }
        return done();
    }

    ACE_Reactor reactor;
    Client client;
    Server server;
    ipctest::ReactorListener listener;
    ipctest::TempRoot root;
    const Clock::time_point deadline = Clock::now() + kLimit;

private:
    static void attach(IPC_QTransmission& t, int fd) { t.SetSock(fd); }
    static void attach(IPC_ILTransmission& t, int fd) { t.SetSock(static_cast<SOCKET>(fd)); }
};

struct ReactorCase {
    const char* name;
    const char* reactor;  // a kind of ipctest::ReactorKinds()
    bool fromConnector;   // the connector's side sends (write notifications)
    unsigned long size;
};

void PrintTo(const ReactorCase& c, std::ostream* os) { *os << c.name; }

class ReactorAllocations : public ::testing::TestWithParam<ReactorCase> {};

// Every message costs removals, registrations and write notifications; none
// of them, and nothing of the library, allocates once the reactor's
// notification queue has its nodes: on ACE's select reactor and on the
// library's own.
TEST_P(ReactorAllocations, NoneInSteadyState)
{
    const ReactorCase& c = GetParam();
    ReactorConnection<ReactorEndpoint, ReactorEndpoint> link(c.reactor);
    ASSERT_TRUE(link.Open());

    ReactorEndpoint& sender = c.fromConnector ? link.client : link.server;
    ReactorEndpoint& receiver = c.fromConnector ? link.server : link.client;
    Window window{200, 2000};
    const std::vector<char> body = Body(c.size);
    receiver.peer = &sender;
    receiver.rx.window = &window;
    receiver.rx.buffer.resize(c.size + 1);
    receiver.rx.expectedSize = c.size;
    sender.body = body.data();
    sender.size = c.size;
    sender.toSend = window.total() - 1;
    ASSERT_EQ(receiver.ReceiveHeader(), 0);
    ASSERT_EQ(sender.ReceiveHeader(), 0);
    sender.SendOne();

    const bool done = link.Run([&] { return window.arrived == window.total(); });
    countAllocations = false;
    EXPECT_TRUE(done) << window.arrived << " of " << window.total() << " arrived";
    EXPECT_EQ(allocations.load(), 0) << "allocations while " << window.counted << " messages moved";
    EXPECT_EQ(receiver.rx.wrong, 0);
    EXPECT_EQ(sender.errors + receiver.errors, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReactorAllocations,
                         ::testing::Values(
                             // output by write notification
                             ReactorCase{"ConnectorEmpty", "select", true, 0},
                             ReactorCase{"ConnectorSmall", "select", true, 100},
                             ReactorCase{"ConnectorLong", "select", true, 6000},
                             // output by write-readiness registration
                             ReactorCase{"AcceptedSmall", "select", false, 100},
                             ReactorCase{"AcceptedLong", "select", false, 6000},
                             // the same on the library's reactor
                             ReactorCase{"EngineConnectorEmpty", "engine", true, 0},
                             ReactorCase{"EngineConnectorSmall", "engine", true, 100},
                             ReactorCase{"EngineConnectorLong", "engine", true, 6000},
                             ReactorCase{"EngineAcceptedSmall", "engine", false, 100},
                             ReactorCase{"EngineAcceptedLong", "engine", false, 6000}),
                         [](const ::testing::TestParamInfo<ReactorCase>& i) { return std::string(i.param.name); });

struct QueuedReactorCase {
    const char* name;
    const char* reactor;  // a kind of ipctest::ReactorKinds()
    bool fromConnector;   // the connector's side sends (write notifications)
};

void PrintTo(const QueuedReactorCase& c, std::ostream* os) { *os << c.name; }

class QueuedReactorAllocations : public ::testing::TestWithParam<QueuedReactorCase> {};

// Hands `depth` buffers at once to `sender`, twice: the first round gives
// the reactor's queues their storage, the second is counted. Answers the
// allocations of the second round in `counted` and the requests it queued
// in `queued`.
template <class Link>
void SendInBulk(Link& link, QueuedReactorEndpoint& sender, ReactorEndpoint& receiver, int depth, long& queued,
                long& counted)
{
    constexpr unsigned long kSize = 100;
    const std::vector<char> body = Body(kSize);
    std::vector<Vsk_oBuffer*> buffers;
    for (int i = 0; i < 2 * depth; ++i) {
        auto* b = new Vsk_oBuffer(kSize);
        b->write(body.data(), kSize);
        buffers.push_back(b);
    }
    // The window is opened and closed by hand below, not by arrivals.
    Window window{-1, -1};
    receiver.rx = Reception{&window, std::vector<char>(kSize + 1), kSize};
    ASSERT_EQ(receiver.ReceiveHeader(), 0);
    ASSERT_EQ(sender.ReceiveHeader(), 0);

    for (int i = 0; i < depth; ++i)
        ASSERT_EQ(sender.TransmitMessage(1, buffers[i]), 0);
    ASSERT_TRUE(link.Run([&] { return window.arrived == depth && sender.QueuedRequests() == 0; }));

    allocations = 0;
    countAllocations = true;
    for (int i = 0; i < depth; ++i)
        sender.TransmitMessage(1, buffers[depth + i]);
    queued = static_cast<long>(sender.QueuedRequests());
    const bool done = link.Run([&] { return window.arrived == 2 * depth && sender.QueuedRequests() == 0; });
    countAllocations = false;
    counted = allocations.load();

    EXPECT_TRUE(done) << window.arrived << " of " << 2 * depth << " arrived";
    EXPECT_EQ(receiver.rx.wrong, 0);
    EXPECT_EQ(sender.errors + receiver.errors, 0);
}

// The queued reactor class, handed a hundred buffers at once (a queue deeper
// than any count of kept buffers), allocates one entry for each request it
// queues and nothing else: not the binding, not the reactor. The messages
// are small, so that the connector's blocking socket takes them all without
// the receiver, on the same thread, draining it.
TEST_P(QueuedReactorAllocations, OneEntryPerQueuedRequest)
{
    const QueuedReactorCase& c = GetParam();
    constexpr int kDepth = 100;
    long queued = -1;
    long counted = -1;
    if (c.fromConnector) {
        ReactorConnection<QueuedReactorEndpoint, ReactorEndpoint> link(c.reactor);
        ASSERT_TRUE(link.Open());
        SendInBulk(link, link.client, link.server, kDepth, queued, counted);
    } else {
        ReactorConnection<ReactorEndpoint, QueuedReactorEndpoint> link(c.reactor);
        ASSERT_TRUE(link.Open());
        SendInBulk(link, link.server, link.client, kDepth, queued, counted);
    }
    EXPECT_EQ(queued, kDepth - 1);
    EXPECT_EQ(counted, kDepth - 1) << "one entry per queued request, nothing more";
}

INSTANTIATE_TEST_SUITE_P(Cases, QueuedReactorAllocations,
                         ::testing::Values(QueuedReactorCase{"SelectConnector", "select", true},
                                           QueuedReactorCase{"SelectAccepted", "select", false},
                                           QueuedReactorCase{"EngineConnector", "engine", true},
                                           QueuedReactorCase{"EngineAccepted", "engine", false}),
                         [](const ::testing::TestParamInfo<QueuedReactorCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace

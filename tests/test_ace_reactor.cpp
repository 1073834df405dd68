// IPC_AceReactor under ACE's contract: an application written only against
// ACE (acceptor, service handlers, timer, cross-thread notification), and
// the contract's cases one by one.
#include "IPC/IPC_AceReactor.h"
#include "support/TestSupport.h"

#include <ace/Acceptor.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>
#include <ace/Signal.h>
#include <ace/Svc_Handler.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ipctest::UnixPair;

// ---------------------------------------------------------------------------
// An ACE-only echo service: 1,000 connections each echo 4 KiB, every
// handler is closed, a periodic timer ticks, another thread's notification
// ends the event loop.

constexpr int kClientThreads = 4;
constexpr int kConnectionsPerThread = 250;
// Four threads of 250 connections give 1,000, the figure the echo, open and close counts are
// compared with.
constexpr int kConnections = kClientThreads * kConnectionsPerThread;
constexpr std::size_t kPayload = 4096;

// Both counters are raised by handlers on the event loop's thread and read by the clients' thread
// while the loop runs, hence atomic.
std::atomic<int> gOpened{0};
std::atomic<int> gClosed{0};

// ACE_Acceptor creates one of these per connection. Base::open registers it for reading,
// handle_input echoes until the peer closes, and -1 from there makes the reactor call
// handle_close, where the handler's life ends.
class EchoHandler : public ACE_Svc_Handler<ACE_SOCK_STREAM, ACE_NULL_SYNCH> {
public:
    using Base = ACE_Svc_Handler<ACE_SOCK_STREAM, ACE_NULL_SYNCH>;

    int open(void* arg) override
    {
        ++gOpened;
        return Base::open(arg);
    }
    int handle_input(ACE_HANDLE) override
    {
        char buffer[kPayload];
        // TCP may deliver the 4 KiB in several pieces; each piece is echoed as it comes, without
        // waiting for the rest. Zero (the peer closed) or an error answers -1 and so leads to
        // handle_close.
        const ssize_t n = peer().recv(buffer, sizeof buffer);
        if (n <= 0)
            return -1;
        return peer().send_n(buffer, static_cast<size_t>(n)) == n ? 0 : -1;
    }
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override
    {
        // Counted first because Base::handle_close destroys the handler; no member may be used
        // after that call.
        ++gClosed;
        return Base::handle_close(handle, mask);
    }
};

class Ticker : public ACE_Event_Handler {
public:
    int handle_timeout(const ACE_Time_Value&, const void*) override
    {
        ++ticks;
        return 0;
    }
    std::atomic<int> ticks{0};
};

// Two ways to end the loop, told apart by the flags: a notification with the default mask arrives
// in handle_exception, the hang guard's timer in handle_timeout. The flags are plain bools because
// they are read only after the loop has returned on the same thread.
class Ender : public ACE_Event_Handler {
public:
    int handle_exception(ACE_HANDLE) override
    {
        ended = true;
        return reactor()->end_reactor_event_loop();
    }
    int handle_timeout(const ACE_Time_Value&, const void*) override
    {
        hangGuard = true;
        return reactor()->end_reactor_event_loop();
    }
    bool ended = false;
    bool hangGuard = false;
};

// Connects, sends 4 KiB, reads them back; keeps every connection open until
// all are done, then closes them. Answers the number of exact echoes.
int RunClients(int port)
{
    std::vector<int> sockets;
    int echoed = 0;
    std::string out(kPayload, '\0');
    for (int i = 0; i < kConnectionsPerThread; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failure stops this thread's series. The sockets opened so far are still closed below,
        // and the lower echo count fails the test.
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (fd >= 0)
                ::close(fd);
            break;
        }
        sockets.push_back(fd);
        // Byte k of connection i is the low byte of k * 7 + i, so connection 3 starts with 3, 10,
        // 17. With 250 connections per thread the first bytes all differ within a thread, so data
        // echoed to the wrong one of its sockets is noticed.
        for (std::size_t k = 0; k < kPayload; ++k)
            out[k] = static_cast<char>(k * 7 + i);
        std::string in(kPayload, '\0');
        if (ipctest::WriteAll(fd, out.data(), out.size()) && ipctest::ReadAll(fd, &in[0], in.size()) && in == out)
            ++echoed;
    }
    for (int fd : sockets)
        ::close(fd);
    return echoed;
}

TEST(AceReactorApplication, EchoServiceServesAThousandConnections)
{
    // The counters are globals, so a repeated run in the same process would otherwise start from
    // the old totals.
    gOpened = 0;
    gClosed = 0;
    IPC_AceReactor reactor;
    ACE_Acceptor<EchoHandler, ACE_SOCK_ACCEPTOR> acceptor;
    // Port 0 lets the system choose a free port; get_local_addr below finds out which one the
    // clients must use.
    ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
    ASSERT_EQ(acceptor.open(any, &reactor), 0);
    ACE_INET_Addr bound;
    ASSERT_EQ(acceptor.acceptor().get_local_addr(bound), 0);
    const int port = bound.get_port_number();

    Ticker ticker;
    ASSERT_NE(reactor.schedule_timer(&ticker, nullptr, ACE_Time_Value(0, 10000), ACE_Time_Value(0, 10000)), -1);
    Ender ender;
    // Ender reaches the loop through reactor(), so this must be set before either of its upcalls
    // can run.
    ender.reactor(&reactor);
    // Hang guard only: ends the loop if the clients never finish.
    ASSERT_NE(reactor.schedule_timer(&ender, nullptr, ACE_Time_Value(240)), -1);

    std::atomic<int> echoed{0};
    // The clients block on their sockets, so they run beside the main thread, which has to serve
    // them from the event loop. The lambda refers to locals of the test and is therefore joined
    // before these go away.
    std::thread clients([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kClientThreads; ++t)
            threads.emplace_back([&, port] { echoed += RunClients(port); });
        for (std::thread& t : threads)
            t.join();
        // Every peer has closed; wait (bounded) for the service to see it,
        // then end the loop from this thread.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (gClosed.load() < gOpened.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        // Sent from a thread that does not own the loop. The default mask leads to
        // Ender::handle_exception, which ends the loop from the inside.
        reactor.notify(&ender);
    });

    EXPECT_EQ(reactor.run_reactor_event_loop(), 0);
    clients.join();

    EXPECT_TRUE(ender.ended);
    EXPECT_FALSE(ender.hangGuard);
    EXPECT_TRUE(reactor.reactor_event_loop_done());
    EXPECT_EQ(echoed.load(), kConnections);
    EXPECT_EQ(gOpened.load(), kConnections);
    EXPECT_EQ(gClosed.load(), kConnections);
    EXPECT_GT(ticker.ticks.load(), 0);
    // The timed handlers are declared after the reactor and are destroyed before it, while the
    // closing reactor calls handle_close on handlers that still have timers. Both must be
    // cancelled here.
    reactor.cancel_timer(&ticker);
    reactor.cancel_timer(&ender);
    acceptor.close();
}

// ---------------------------------------------------------------------------
// A handler that records every upcall in order.

struct Call {
    // Name of the upcall. Only "close" carries a real mask, the others record 0; timeouts record
    // ACE_INVALID_HANDLE as their handle.
    std::string what;
    ACE_HANDLE handle;
    ACE_Reactor_Mask mask;
    bool operator==(const Call& o) const { return what == o.what && handle == o.handle && mask == o.mask; }
};
// Lets GoogleTest print the recorded calls when two sequences differ.
std::ostream& operator<<(std::ostream& os, const Call& c)
{
    return os << c.what << "(" << c.handle << ", " << c.mask << ")";
}

// The upcalls go through record(), which notes the call, runs the test's hook and answers the
// result the test has set. Setting a result to -1 makes the reactor remove the handler for that
// event.
class Recorder : public ACE_Event_Handler {
public:
    int handle_input(ACE_HANDLE h) override { return record("input", h, 0, inputResult); }
    int handle_output(ACE_HANDLE h) override { return record("output", h, 0, outputResult); }
    int handle_exception(ACE_HANDLE h) override { return record("exception", h, 0, 0); }
    int handle_timeout(const ACE_Time_Value&, const void* arg) override
    {
        lastArg = arg;
        // The answer is fixed before the hook runs, so a hook that changes timeoutResult affects
        // only the next timeout. The hook is called here because record() knows only those for
        // input and output.
        int r = record("timeout", ACE_INVALID_HANDLE, 0, timeoutResult);
        if (onTimeout)
            onTimeout();
        return r;
    }
    int handle_close(ACE_HANDLE h, ACE_Reactor_Mask m) override { return record("close", h, m, 0); }

    int record(const char* what, ACE_HANDLE h, ACE_Reactor_Mask m, int result)
    {
        // Recorded before the hook runs, so a hook that counts calls already sees its own.
        calls.push_back({what, h, m});
        if (std::string(what) == "output" && onOutput)
            onOutput();
        if (std::string(what) == "input" && onInput)
            onInput();
        return result;
    }
    int count(const std::string& what) const
    {
        int n = 0;
        for (const Call& c : calls)
            n += c.what == what;
        return n;
    }

    std::vector<Call> calls;
    int inputResult = 0;
    int outputResult = 0;
    int timeoutResult = 0;
    const void* lastArg = nullptr;
    // Hooks run inside the upcall, so whatever they do to the reactor happens in the middle of a
    // round.
    std::function<void()> onOutput, onInput, onTimeout;
};

// Runs rounds until done() or a bounded number of rounds has passed.
template <typename Done>
bool Pump(IPC_AceReactor& reactor, Done done, int rounds = 200)
{
    // The condition is tested before each round and once more at the end. With a condition that
    // stays false, exactly the given number of rounds runs, which the tests use to show that
    // nothing more arrives. An idle round waits up to 20 ms, so the default 200 rounds take about
    // four seconds at most.
    for (int i = 0; i < rounds && !done(); ++i) {
        // Made anew for each round because handle_events reduces the value by the time it used.
        ACE_Time_Value wait(0, 20000);
        reactor.handle_events(wait);
    }
    return done();
}

// ---------------------------------------------------------------------------
// Removal: handle_close receives the removed mask unless DONT_CALL is given;
// the handler is forgotten once no mask is left.

TEST(AceReactorContract, RemovalCallsHandleCloseWithTheRemovedMask)
{
    // Each case starts from this registration, so the outcome depends only on the mask that is
    // removed.
    const ACE_Reactor_Mask RW = ACE_Event_Handler::READ_MASK | ACE_Event_Handler::WRITE_MASK;
    struct Case {
        const char* name;
        ACE_Reactor_Mask removed;
        bool closeCalled;
        bool stillRegistered;  // for what is left
    } cases[] = {
        {"read of read+write", ACE_Event_Handler::READ_MASK, true, true},
        {"write of read+write, no call", ACE_Event_Handler::WRITE_MASK | ACE_Event_Handler::DONT_CALL, false, true},
        {"all events", ACE_Event_Handler::ALL_EVENTS_MASK, true, false},
        {"all events, no call", ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL, false, false},
        {"read and write", RW, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IPC_AceReactor reactor;
        UnixPair pair;
        Recorder r;
        ASSERT_EQ(reactor.register_handler(pair.a(), &r, RW), 0);
        ASSERT_EQ(reactor.remove_handler(pair.a(), c.removed), 0);
        std::vector<Call> expected;
        // handle_close is expected to receive the mask as it was requested: removing
        // ALL_EVENTS_MASK reports ALL_EVENTS_MASK, although only read and write were registered.
        if (c.closeCalled)
            expected.push_back({"close", pair.a(), c.removed});
        EXPECT_EQ(r.calls, expected);
        ACE_Event_Handler* found = reactor.find_handler(pair.a());
        EXPECT_EQ(found != nullptr, c.stillRegistered);
        if (c.stillRegistered) {
            // Removing WRITE_MASK | DONT_CALL leaves READ_MASK; the DONT_CALL bit is not part of
            // RW and has no influence on what is left.
            const ACE_Reactor_Mask left = RW & ~c.removed;
            EXPECT_EQ(reactor.mask_ops(pair.a(), 0, ACE_Reactor::GET_MASK), static_cast<int>(left));
            // Takes away the remainder silently, so that the refused removal below starts from an
            // empty registration in all cases.
            ASSERT_EQ(reactor.remove_handler(pair.a(), ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL),
                      0);
        }
        // Nothing registered any more: a removal is refused.
        EXPECT_EQ(reactor.remove_handler(pair.a(), ACE_Event_Handler::READ_MASK), -1);
    }
}

// A callback answering -1 removes the handler for that callback's mask only,
// and handle_close follows with it.
TEST(AceReactorContract, MinusOneFromACallbackRemovesItsMask)
{
    struct Case {
        const char* name;
        bool input;
    } cases[] = {{"handle_input", true}, {"handle_output", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IPC_AceReactor reactor;
        UnixPair pair;
        Recorder r;
        const ACE_Reactor_Mask mask = c.input ? ACE_Event_Handler::READ_MASK : ACE_Event_Handler::WRITE_MASK;
        const ACE_Reactor_Mask other = c.input ? ACE_Event_Handler::WRITE_MASK : ACE_Event_Handler::READ_MASK;
        (c.input ? r.inputResult : r.outputResult) = -1;
        // The byte is not read by the Recorder, so pair.a() stays readable, and its empty send
        // buffer keeps it writable. Both callbacks are therefore due, whichever of them is the one
        // that answers -1.
        ASSERT_EQ(::write(pair.b(), "x", 1), 1);
        ASSERT_EQ(reactor.register_handler(pair.a(), &r, mask | other), 0);
        ASSERT_TRUE(Pump(reactor, [&] { return r.count("close") > 0; }));
        EXPECT_EQ(r.count(c.input ? "input" : "output"), 1);
        // The other mask stays registered and keeps reporting; the removed
        // one was reported once and closed once.
        Pump(reactor, [] { return false; }, 3);
        EXPECT_EQ(r.count(c.input ? "input" : "output"), 1);
        ASSERT_EQ(r.count("close"), 1);
        for (const Call& call : r.calls) {
            if (call.what == "close") {
                EXPECT_EQ(call, (Call{"close", pair.a(), mask}));
            }
        }
        // Only the failing callback's bit may be gone: if handle_input answered -1, WRITE_MASK
        // remains, and the other way round.
        EXPECT_EQ(reactor.mask_ops(pair.a(), 0, ACE_Reactor::GET_MASK), static_cast<int>(other));
        EXPECT_EQ(reactor.remove_handler(pair.a(), ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL),
                  0);
    }
}

// Output is reported only while the handle is writable, also when it is
// added to a registration that goes on (schedule_wakeup).
TEST(AceReactorContract, OutputIsReportedOnlyWhenTheHandleIsWritable)
{
    IPC_AceReactor reactor;
    UnixPair pair;
    // Non-blocking, so that the loop filling the send buffer ends with EAGAIN; a blocking write
    // would hang here, as nobody reads the other end.
    ipctest::SetNonBlocking(pair.a(), true);
    static const char chunk[4096] = {};
    while (::write(pair.a(), chunk, sizeof chunk) > 0) {
    }
    // Proves that the writing stopped because the buffer was full and not because of another
    // error, which would make the rest of the test meaningless.
    ASSERT_EQ(errno, EAGAIN);
    Recorder r;
    ASSERT_EQ(reactor.register_handler(pair.a(), &r, ACE_Event_Handler::READ_MASK), 0);
    // Lets the read-only registration go through real rounds first, so that the write interest is
    // added to one already in use.
    Pump(reactor, [] { return false; }, 2);
    ASSERT_EQ(reactor.schedule_wakeup(pair.a(), ACE_Event_Handler::WRITE_MASK), 0);
    // A handle wrongly taken for writable would be reported in one of these rounds, so five rounds
    // without output are the evidence.
    Pump(reactor, [] { return false; }, 5);
    EXPECT_EQ(r.count("output"), 0);

    // The peer drains: now it is writable.
    ipctest::SetNonBlocking(pair.b(), true);
    char sink[65536];
    while (::read(pair.b(), sink, sizeof sink) > 0) {
    }
    EXPECT_TRUE(Pump(reactor, [&] { return r.count("output") > 0; }));
    EXPECT_EQ(reactor.remove_handler(pair.a(), ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL), 0);
}

// A handle closed behind the reactor's back and reused by a new socket in
// the same round, for another handler: the new socket is watched afresh.
TEST(AceReactorContract, ANumberClosedAndReusedInOneRoundIsWatchedAgain)
{
    IPC_AceReactor reactor;
    // On the heap so that the hook can close both descriptors in the middle of the callback. The
    // number is copied because it is still needed after the pair is gone.
    auto* first = new UnixPair;
    const int number = first->a();
    Recorder old, fresh;
    int newPeer = -1;
    int reused = -1;
    old.onInput = [&] {
        reactor.remove_handler(number, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
        delete first;  // closes both ends: `number` is free again
        first = nullptr;
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        reused = sv[0];
        newPeer = sv[1];
        // The byte is there before the registration, so no later arrival can wake the reactor.
        // Fresh gets its input only if registering notices that the socket is already readable.
        ASSERT_EQ(::write(newPeer, "y", 1), 1);
        ASSERT_EQ(reactor.register_handler(reused, &fresh, ACE_Event_Handler::READ_MASK), 0);
    };
    ASSERT_EQ(reactor.register_handler(number, &old, ACE_Event_Handler::READ_MASK), 0);
    ASSERT_EQ(::write(first->b(), "x", 1), 1);
    ASSERT_TRUE(Pump(reactor, [&] { return old.count("input") > 0; }));
    // Checks the premise: a new descriptor takes the lowest free number, which is expected to be
    // the one just closed. Without the reuse the next expectation would prove nothing.
    ASSERT_EQ(reused, number) << "the new socket did not get the freed number";
    EXPECT_TRUE(Pump(reactor, [&] { return fresh.count("input") > 0; }));
    reactor.remove_handler(reused, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    ::close(reused);
    ::close(newPeer);
}

// ---------------------------------------------------------------------------
// Notifications

TEST(AceReactorContract, NotificationsArriveInOrderWithTheirCallbacks)
{
    IPC_AceReactor reactor;
    Recorder r;
    ASSERT_EQ(reactor.notify(&r, ACE_Event_Handler::WRITE_MASK), 0);
    ASSERT_EQ(reactor.notify(&r, ACE_Event_Handler::READ_MASK), 0);
    ASSERT_EQ(reactor.notify(&r), 0);  // EXCEPT_MASK by default
    ASSERT_EQ(reactor.notify(&r, ACE_Event_Handler::ACCEPT_MASK), 0);
    ACE_Time_Value wait(1);
    // The return value counts the dispatched upcalls, so all four notifications go out in one
    // round. READ_MASK and ACCEPT_MASK both arrive in handle_input, and none carries a handle.
    EXPECT_EQ(reactor.handle_events(wait), 4);
    const std::vector<Call> expected = {{"output", ACE_INVALID_HANDLE, 0},
                                        {"input", ACE_INVALID_HANDLE, 0},
                                        {"exception", ACE_INVALID_HANDLE, 0},
                                        {"input", ACE_INVALID_HANDLE, 0}};
    EXPECT_EQ(r.calls, expected);

    // -1 from the notified callback calls handle_close with the mask.
    r.calls.clear();
    r.outputResult = -1;
    ASSERT_EQ(reactor.notify(&r, ACE_Event_Handler::WRITE_MASK), 0);
    // Pump looks at the condition only between rounds, so handle_close has to follow in the same
    // round as the output for the comparison below to hold.
    ASSERT_TRUE(Pump(reactor, [&] { return !r.calls.empty(); }));
    const std::vector<Call> closed = {{"output", ACE_INVALID_HANDLE, 0},
                                      {"close", ACE_INVALID_HANDLE, ACE_Event_Handler::WRITE_MASK}};
    EXPECT_EQ(r.calls, closed);
}

// A handler that notifies itself again from every handle_output (as the
// binding does for a socket of its own connector) gets one call per round,
// and a readable socket is served in between.
TEST(AceReactorContract, ARepostedNotificationWaitsForTheNextRound)
{
    IPC_AceReactor reactor;
    Recorder spinner, reader;
    int roundsSeen = 0;
    // Posts the successor while the current notification is being delivered. If a round also took
    // up what was posted during it, that round would not end.
    spinner.onOutput = [&] { reactor.notify(&spinner, ACE_Event_Handler::WRITE_MASK); };
    UnixPair pair;
    ASSERT_EQ(reactor.register_handler(pair.a(), &reader, ACE_Event_Handler::READ_MASK), 0);
    reader.onInput = [&] {
        char c;
        (void)!::read(pair.a(), &c, 1);
    };
    ASSERT_EQ(reactor.notify(&spinner, ACE_Event_Handler::WRITE_MASK), 0);
    // The reader has nothing to read yet, so these rounds measure the spinner alone: one call
    // each, five in all.
    for (int round = 0; round < 5; ++round) {
        const int before = spinner.count("output");
        ACE_Time_Value wait(1);
        ASSERT_GT(reactor.handle_events(wait), 0);
        EXPECT_EQ(spinner.count("output"), before + 1);
        ++roundsSeen;
    }
    ASSERT_EQ(::write(pair.b(), "z", 1), 1);
    // The spinner still has a notification waiting in each round; the readable socket must get its
    // turn within 20 rounds all the same.
    EXPECT_TRUE(Pump(reactor, [&] { return reader.count("input") > 0; }, 20));
    EXPECT_GT(spinner.count("output"), roundsSeen);
    // One reposted notification is still waiting at this point and refers to a handler that is
    // destroyed before the reactor.
    reactor.purge_pending_notifications(&spinner);
    reactor.remove_handler(pair.a(), ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
}

TEST(AceReactorContract, MaxNotifyIterationsCapsTheBatch)
{
    IPC_AceReactor reactor;
    // With a cap of one, the three notifications below need three rounds, and handle_events
    // answers 1 for each.
    reactor.max_notify_iterations(1);
    EXPECT_EQ(reactor.max_notify_iterations(), 1);
    Recorder r;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(reactor.notify(&r, ACE_Event_Handler::WRITE_MASK), 0);
    for (int i = 1; i <= 3; ++i) {
        ACE_Time_Value wait(1);
        EXPECT_EQ(reactor.handle_events(wait), 1);
        EXPECT_EQ(r.count("output"), i);
    }
}

TEST(AceReactorContract, PurgeClearsTheMaskAndDropsWhatIsLeftEmpty)
{
    IPC_AceReactor reactor;
    Recorder a, b;
    ASSERT_EQ(reactor.notify(&a, ACE_Event_Handler::WRITE_MASK), 0);
    ASSERT_EQ(reactor.notify(&a, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::WRITE_MASK), 0);
    ASSERT_EQ(reactor.notify(&b, ACE_Event_Handler::WRITE_MASK), 0);
    // Another thread's notification waits elsewhere until the next round.
    std::thread([&] { reactor.notify(&a, ACE_Event_Handler::WRITE_MASK); }).join();
    // Of the three notifications for a, the first and the other thread's held only WRITE_MASK and
    // are dropped, which gives 2. The second keeps READ_MASK, is not counted and still arrives as
    // the single input checked below.
    EXPECT_EQ(reactor.purge_pending_notifications(&a, ACE_Event_Handler::WRITE_MASK), 2);
    ASSERT_TRUE(Pump(reactor, [&] { return b.count("output") > 0; }));
    Pump(reactor, [] { return false; }, 3);
    const std::vector<Call> onlyInput = {{"input", ACE_INVALID_HANDLE, 0}};
    EXPECT_EQ(a.calls, onlyInput);

    ASSERT_EQ(reactor.notify(&a, ACE_Event_Handler::WRITE_MASK), 0);
    ASSERT_EQ(reactor.notify(&b, ACE_Event_Handler::READ_MASK), 0);
    // A null handler stands for all handlers, so the notifications of both a and b are dropped.
    EXPECT_EQ(reactor.purge_pending_notifications(nullptr, ACE_Event_Handler::ALL_EVENTS_MASK), 2);
    Pump(reactor, [] { return false; }, 3);
    EXPECT_EQ(a.calls, onlyInput);
    EXPECT_EQ(b.count("input"), 0);
}

TEST(AceReactorContract, AnotherThreadsNotificationWakesAWaitWithoutLimit)
{
    IPC_AceReactor reactor;
    Recorder r;
    std::thread other([&] {
        // Gives the main thread time to enter the unlimited wait, so that the notification has to
        // wake it and is not simply found on entry.
        std::this_thread::sleep_for(20ms);
        reactor.notify(&r, ACE_Event_Handler::READ_MASK);
    });
    // Hang guard: a timer far off ends the wait if the wake-up never comes.
    Recorder guard;
    const long guardTimer = reactor.schedule_timer(&guard, nullptr, ACE_Time_Value(60));
    // The guard's timer would also make this answer 1, so the recorded calls below are needed to
    // tell which of the two ended the wait.
    EXPECT_EQ(reactor.handle_events(), 1);
    other.join();
    EXPECT_EQ(r.calls, (std::vector<Call>{{"input", ACE_INVALID_HANDLE, 0}}));
    EXPECT_EQ(guard.count("timeout"), 0);
    reactor.cancel_timer(guardTimer);
}

// ---------------------------------------------------------------------------
// Timers

TEST(AceReactorContract, TimersFireCancelAndChangeTheirInterval)
{
    IPC_AceReactor reactor;
    Recorder once, periodic, other;
    int cookie = 0;
    ASSERT_GE(reactor.schedule_timer(&once, &cookie, ACE_Time_Value(0, 5000)), 0);
    // Fires first after 1 ms and then every 2 ms; the one-shot timer above is due at 5 ms, so the
    // two overlap.
    const long every = reactor.schedule_timer(&periodic, nullptr, ACE_Time_Value(0, 1000), ACE_Time_Value(0, 2000));
    ASSERT_GE(every, 0);
    const long never = reactor.schedule_timer(&other, nullptr, ACE_Time_Value(30));
    ASSERT_GE(never, 0);

    ASSERT_TRUE(Pump(reactor, [&] { return once.count("timeout") > 0 && periodic.count("timeout") >= 3; }));
    EXPECT_EQ(once.lastArg, &cookie);
    Pump(reactor, [] { return false; }, 3);
    EXPECT_EQ(once.count("timeout"), 1);

    // A zero interval makes the periodic timer fire once more, then end.
    ASSERT_EQ(reactor.reset_timer_interval(every, ACE_Time_Value::zero), 0);
    // No round runs between the reset and this reading, so the count is still the one at the time
    // of the change.
    const int fired = periodic.count("timeout");
    ASSERT_TRUE(Pump(reactor, [&] { return periodic.count("timeout") > fired; }));
    Pump(reactor, [] { return false; }, 5);
    EXPECT_EQ(periodic.count("timeout"), fired + 1);
    EXPECT_EQ(reactor.cancel_timer(every), 0);
    EXPECT_EQ(reactor.reset_timer_interval(every, ACE_Time_Value(1)), -1);

    // Cancel by id: 1 once, the argument handed back, handle_close on request.
    const void* arg = &arg;
    // The final 0 leaves the call to handle_close switched on, which is why a close with
    // TIMER_MASK is recorded.
    EXPECT_EQ(reactor.cancel_timer(never, &arg, 0), 1);
    EXPECT_EQ(arg, nullptr);
    EXPECT_EQ(other.calls, (std::vector<Call>{{"close", ACE_INVALID_HANDLE, ACE_Event_Handler::TIMER_MASK}}));
    EXPECT_EQ(reactor.cancel_timer(never), 0);
    EXPECT_EQ(reactor.cancel_timer(-5), 0);
}

// -1 from handle_timeout cancels every timer of the handler and calls
// handle_close once with TIMER_MASK; a periodic timer may cancel itself.
TEST(AceReactorContract, MinusOneFromHandleTimeoutCancelsTheHandlersTimers)
{
    IPC_AceReactor reactor;
    Recorder r;
    r.timeoutResult = -1;
    ASSERT_GE(reactor.schedule_timer(&r, nullptr, ACE_Time_Value(0, 1000), ACE_Time_Value(0, 1000)), 0);
    // Due at 50 ms, long after the first timer has answered -1. The five idle rounds below last up
    // to 100 ms, so this timer would show up if it had survived.
    ASSERT_GE(reactor.schedule_timer(&r, nullptr, ACE_Time_Value(0, 50000)), 0);
    ASSERT_TRUE(Pump(reactor, [&] { return r.count("close") > 0; }));
    Pump(reactor, [] { return false; }, 5);
    EXPECT_EQ(r.calls, (std::vector<Call>{{"timeout", ACE_INVALID_HANDLE, 0},
                                          {"close", ACE_INVALID_HANDLE, ACE_Event_Handler::TIMER_MASK}}));

    Recorder self;
    long id = -1;
    // Refers to id, which is assigned only once schedule_timer has returned. That is early enough,
    // because timers fire inside handle_events. A periodic timer still counts as scheduled during
    // its own upcall, so the cancel answers 1.
    self.onTimeout = [&] { EXPECT_EQ(reactor.cancel_timer(id), 1); };
    id = reactor.schedule_timer(&self, nullptr, ACE_Time_Value(0, 1000), ACE_Time_Value(0, 1000));
    ASSERT_GE(id, 0);
    ASSERT_TRUE(Pump(reactor, [&] { return self.count("timeout") > 0; }));
    Pump(reactor, [] { return false; }, 5);
    EXPECT_EQ(self.count("timeout"), 1);
}

// ---------------------------------------------------------------------------
// Registration refused, unsupported operations, event-loop control

TEST(AceReactorContract, ARegistrationTheKernelRefusesAnswersAtOnce)
{
    IPC_AceReactor reactor;
    Recorder r;
    // Taken from a pair that is closed at the end of the inner block: a plausible number with no
    // open descriptor behind it.
    int closedNumber;
    {
        UnixPair pair;
        closedNumber = pair.a();
    }
    errno = 0;
    // The refusal has to come from register_handler itself, with the errno set, and not later from
    // inside the event loop.
    EXPECT_EQ(reactor.register_handler(closedNumber, &r, ACE_Event_Handler::READ_MASK), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(reactor.find_handler(closedNumber), nullptr);
    errno = 0;
    EXPECT_EQ(reactor.register_handler(1 << 30, &r, ACE_Event_Handler::READ_MASK), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(reactor.register_handler(ACE_INVALID_HANDLE, &r, ACE_Event_Handler::READ_MASK), -1);
    // A refused registration has nothing to end, so handle_close must not be called for it.
    EXPECT_TRUE(r.calls.empty());

    // A second handler for a registered handle is refused.
    UnixPair pair;
    Recorder other;
    ASSERT_EQ(reactor.register_handler(pair.a(), &r, ACE_Event_Handler::READ_MASK), 0);
    // Refused even though the masks do not overlap: a handle belongs to one handler, whatever
    // events are asked for.
    EXPECT_EQ(reactor.register_handler(pair.a(), &other, ACE_Event_Handler::WRITE_MASK), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(reactor.remove_handler(pair.a(), ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL), 0);
}

TEST(AceReactorContract, UnsupportedOperationsAnswerENOTSUP)
{
    IPC_AceReactor reactor;
    Recorder r;
    UnixPair pair;
    ACE_Sig_Set signals;
    ACE_Sig_Action action;
    size_t size = 0;
    struct Case {
        const char* name;
        // Wraps each call so that one loop can check overloads with quite different parameters for
        // the same answer.
        std::function<int()> call;
    } cases[] = {
        {"except interest", [&] { return reactor.register_handler(pair.a(), &r, ACE_Event_Handler::EXCEPT_MASK); }},
        {"signal handler", [&] { return reactor.register_handler(SIGUSR1, &r); }},
        {"signal set", [&] { return reactor.register_handler(signals, &r); }},
        {"signal removal", [&] { return reactor.remove_handler(SIGUSR1, &action); }},
        {"signal set removal", [&] { return reactor.remove_handler(signals); }},
        {"event handle", [&] { return reactor.register_handler(pair.a(), pair.a(), &r, ACE_Event_Handler::READ_MASK); }},
        {"work_pending", [&] { return reactor.work_pending(); }},
        {"ready_ops", [&] { return reactor.ready_ops(pair.a(), ACE_Event_Handler::READ_MASK, ACE_Reactor::GET_MASK); }},
        {"current_info", [&] { return reactor.current_info(pair.a(), size); }},
        {"timer_queue", [&] { return reactor.timer_queue(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that ENOTSUP left by the previous one cannot pass for an
        // answer to this one.
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, ENOTSUP);
    }
    // The refused calls with EXCEPT_MASK or an event handle must not leave a registration behind
    // for the handle they named.
    EXPECT_EQ(reactor.find_handler(pair.a()), nullptr);
}

TEST(AceReactorContract, EventLoopEndsFromAnotherThreadAndStaysDone)
{
    IPC_AceReactor reactor;
    EXPECT_FALSE(reactor.reactor_event_loop_done());
    // A wait with a limit and nothing to do answers 0 and uses up the limit.
    ACE_Time_Value wait(0, 10000);
    EXPECT_EQ(reactor.handle_events(wait), 0);
    EXPECT_EQ(wait, ACE_Time_Value::zero);

    // Only the owner runs the loop.
    int foreign = 0;
    int foreignErrno = 0;
    std::thread([&] {
        ACE_Time_Value none(0);
        foreign = reactor.handle_events(none);
        // errno belongs to the thread, so it has to be copied before that thread ends.
        foreignErrno = errno;
    }).join();
    EXPECT_EQ(foreign, -1);
    EXPECT_EQ(foreignErrno, EACCES);
    ACE_thread_t owner;
    ASSERT_EQ(reactor.owner(&owner), 0);
    EXPECT_NE(ACE_OS::thr_equal(owner, ACE_OS::thr_self()), 0);

    Recorder guard;
    const long guardTimer = reactor.schedule_timer(&guard, nullptr, ACE_Time_Value(60));
    std::thread ender([&] {
        // Gives the main thread time to enter the loop, so that the end has to interrupt a wait in
        // progress.
        std::this_thread::sleep_for(20ms);
        reactor.end_reactor_event_loop();
    });
    EXPECT_EQ(reactor.run_reactor_event_loop(), 0);
    ender.join();
    EXPECT_TRUE(reactor.reactor_event_loop_done());
    EXPECT_EQ(guard.count("timeout"), 0);
    // Once ended, the reactor refuses further rounds with ESHUTDOWN instead of waiting; the state
    // lasts until reset_reactor_event_loop.
    errno = 0;
    EXPECT_EQ(reactor.handle_events(), -1);
    EXPECT_EQ(errno, ESHUTDOWN);
    reactor.cancel_timer(guardTimer);
    reactor.reset_reactor_event_loop();
    EXPECT_FALSE(reactor.reactor_event_loop_done());
}

// ---------------------------------------------------------------------------
// Reference counting: the reactor holds a reference while a handler is
// registered, notified or timed, and lets go when each ends.

class Counted : public ACE_Event_Handler {
public:
    // Switches on ACE's reference counting, under which the object starts with one reference for
    // its creator and deletes itself when the last is released. It must therefore be made with
    // new.
    explicit Counted(bool& destroyed) : destroyed_(destroyed)
    {
        reference_counting_policy().value(Reference_Counting_Policy::ENABLED);
    }
    ~Counted() override { destroyed_ = true; }
    int handle_output(ACE_HANDLE) override { return 0; }
    Reference_Count count() const { return reference_count_.load(); }

private:
    // Refers to a flag outside the object, since the test reads it after the object is gone.
    bool& destroyed_;
};

TEST(AceReactorContract, ReferenceCountedHandlersLiveAsLongAsTheReactorHoldsThem)
{
    IPC_AceReactor reactor;
    UnixPair pair;
    bool destroyed = false;
    auto* h = new Counted(destroyed);
    ASSERT_EQ(reactor.register_handler(pair.a(), h, ACE_Event_Handler::READ_MASK), 0);
    ASSERT_EQ(reactor.notify(h, ACE_Event_Handler::WRITE_MASK), 0);
    ASSERT_GE(reactor.schedule_timer(h, nullptr, ACE_Time_Value(30)), 0);
    // One reference each for the creator, the registration, the notification and the timer.
    EXPECT_EQ(h->count(), 4);
    h->remove_reference();  // the creator's reference
    // Drops from 3 to 2 when the notification is delivered. Reading the count is still allowed
    // here because the registration and the timer keep the object alive.
    ASSERT_TRUE(Pump(reactor, [&] { return h->count() == 2; }));  // notification delivered
    EXPECT_EQ(reactor.cancel_timer(h), 1);
    EXPECT_FALSE(destroyed);
    // Releases the last reference, so the object is destroyed inside this call and h must not be
    // used afterwards.
    EXPECT_EQ(reactor.remove_handler(pair.a(), ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL), 0);
    EXPECT_TRUE(destroyed);
}

// close() (the destructor's) tells every registered handler and every timed
// handler that it ends.
TEST(AceReactorContract, ClosingTheReactorClosesEveryHandler)
{
    UnixPair pair;
    // Declared outside the inner block so that the handlers outlive the reactor, whose destructor
    // calls them.
    Recorder io, timed, notified;
    {
        IPC_AceReactor reactor;
        ASSERT_EQ(reactor.register_handler(pair.a(), &io, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::WRITE_MASK),
                  0);
        ASSERT_GE(reactor.schedule_timer(&timed, nullptr, ACE_Time_Value(30)), 0);
        ASSERT_EQ(reactor.notify(&notified, ACE_Event_Handler::WRITE_MASK), 0);
    }
    EXPECT_EQ(io.calls, (std::vector<Call>{{"close", pair.a(), ACE_Event_Handler::READ_MASK |
                                                                  ACE_Event_Handler::WRITE_MASK}}));
    EXPECT_EQ(timed.calls, (std::vector<Call>{{"close", ACE_INVALID_HANDLE, ACE_Event_Handler::TIMER_MASK}}));
    // A notification still waiting at the end is dropped without an upcall, unlike the
    // registration and the timer, which each end with handle_close.
    EXPECT_TRUE(notified.calls.empty());
}

}  // namespace

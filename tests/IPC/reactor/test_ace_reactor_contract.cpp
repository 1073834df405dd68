// IPC_AceReactor under ACE's contract, case by case: removal and
// handle_close, callbacks answering -1, output only when writable, reused
// numbers, notifications, timers, refusals, unsupported operations,
// event-loop control, reference counting and close.
#include "IPC/IPC_AceReactor.h"
#include "support/AceUpcallRecorder.h"
#include "support/TestSupport.h"

#include <ace/OS_NS_Thread.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ipctest::PumpUntil;
using ipctest::UnixPair;
using ipctest::Upcall;
using ipctest::UpcallRecorder;

// ---------------------------------------------------------------------------
// Removal: handle_close receives the removed mask unless DONT_CALL is given;
// the handler is forgotten once no mask is left.

TEST(AceReactorContract, RemovalCallsHandleCloseWithTheRemovedMask)
{
    // In ACE READ_MASK is 1 and WRITE_MASK is 2, so RW is 3.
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
        // Each case gets its own reactor, pair and recorder, so a call left over from one case
        // cannot satisfy the next.
        IPC_AceReactor reactor;
        UnixPair pair;
        UpcallRecorder r;
        ASSERT_EQ(reactor.register_handler(pair.a(), &r, RW), 0);
        ASSERT_EQ(reactor.remove_handler(pair.a(), c.removed), 0);
        std::vector<Upcall> expected;
        // handle_close gets the mask as it was asked for, not its overlap with the registration:
        // "all events" expects ALL_EVENTS_MASK although only read and write were registered.
        if (c.closeCalled)
            expected.push_back({"close", pair.a(), c.removed});
        EXPECT_EQ(r.calls, expected);
        ACE_Event_Handler* found = reactor.find_handler(pair.a());
        EXPECT_EQ(found != nullptr, c.stillRegistered);
        if (c.stillRegistered) {
            // Removing READ_MASK leaves 3 & ~1 = 2, the write interest. DONT_CALL is no part of
            // RW, so carrying it in the removed mask changes nothing here.
            const ACE_Reactor_Mask left = RW & ~c.removed;
            EXPECT_EQ(reactor.mask_ops(pair.a(), 0, ACE_Reactor::GET_MASK), static_cast<int>(left));
            // The recorder is declared after the reactor and so destroyed before it. A
            // registration left in place would make the closing reactor call a dead handler, hence
            // this removal; DONT_CALL keeps it silent.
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
        UpcallRecorder r;
        // `mask` belongs to the callback that answers -1, `other` to the interest that has to
        // survive it.
        const ACE_Reactor_Mask mask = c.input ? ACE_Event_Handler::READ_MASK : ACE_Event_Handler::WRITE_MASK;
        const ACE_Reactor_Mask other = c.input ? ACE_Event_Handler::WRITE_MASK : ACE_Event_Handler::READ_MASK;
        (c.input ? r.inputResult : r.outputResult) = -1;
        // The waiting byte makes pair.a() readable, and its empty send buffer makes it writable,
        // so both callbacks are due whichever of them fails.
        ASSERT_EQ(::write(pair.b(), "x", 1), 1);
        ASSERT_EQ(reactor.register_handler(pair.a(), &r, mask | other), 0);
        ASSERT_TRUE(PumpUntil(reactor, [&] { return r.count("close") > 0; }));
        EXPECT_EQ(r.count(c.input ? "input" : "output"), 1);
        // The other mask stays registered and keeps reporting; the removed
        // one was reported once and closed once.
        PumpUntil(reactor, [] { return false; }, 3);
        EXPECT_EQ(r.count(c.input ? "input" : "output"), 1);
        ASSERT_EQ(r.count("close"), 1);
        // The surviving callback may have run any number of times around the close, so the close
        // entry is picked out instead of comparing the whole list. It must carry the failing
        // callback's mask alone.
        for (const Upcall& call : r.calls) {
            if (call.what == "close") {
                EXPECT_EQ(call, (Upcall{"close", pair.a(), mask}));
            }
        }
        // Had the reactor dropped the whole handler, or kept the failed interest, this mask would
        // differ from `other`.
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
    // Without non-blocking mode the loop that fills the send buffer would block on the first write
    // that finds no room, as nobody reads the other end yet.
    ipctest::SetNonBlocking(pair.a(), true);
    static const char chunk[4096] = {};
    while (::write(pair.a(), chunk, sizeof chunk) > 0) {
    }
    // The fill loop ends on any failed write; only EAGAIN shows that the buffer is full and the
    // handle therefore not writable.
    ASSERT_EQ(errno, EAGAIN);
    UpcallRecorder r;
    // Registering for input alone first makes schedule_wakeup extend an existing registration
    // instead of creating one.
    ASSERT_EQ(reactor.register_handler(pair.a(), &r, ACE_Event_Handler::READ_MASK), 0);
    PumpUntil(reactor, [] { return false; }, 2);
    ASSERT_EQ(reactor.schedule_wakeup(pair.a(), ACE_Event_Handler::WRITE_MASK), 0);
    // The predicate is never true, so the pump runs to its limit and gives a wrong output report
    // time to show up.
    PumpUntil(reactor, [] { return false; }, 5);
    EXPECT_EQ(r.count("output"), 0);

    // The peer drains: now it is writable.
    ipctest::SetNonBlocking(pair.b(), true);
    char sink[65536];
    // Non-blocking mode on this end lets the loop stop once everything written so far has been
    // read.
    while (::read(pair.b(), sink, sizeof sink) > 0) {
    }
    EXPECT_TRUE(PumpUntil(reactor, [&] { return r.count("output") > 0; }));
    EXPECT_EQ(reactor.remove_handler(pair.a(), ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL), 0);
}

// A handle closed behind the reactor's back and reused by a new socket in
// the same round, for another handler: the new socket is watched afresh.
TEST(AceReactorContract, ANumberClosedAndReusedInOneRoundIsWatchedAgain)
{
    IPC_AceReactor reactor;
    // The pair lives on the heap because the callback below has to destroy it in the middle of a
    // round.
    auto* first = new UnixPair;
    const int number = first->a();
    UpcallRecorder old, fresh;
    int newPeer = -1;
    int reused = -1;
    old.onInput = [&] {
        // The old registration goes while the descriptor is still open; after that the number is
        // free for a different handler. DONT_CALL leaves `old` without a handle_close.
        reactor.remove_handler(number, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
        delete first;  // closes both ends: `number` is free again
        first = nullptr;
        int sv[2];
        // POSIX hands out the lowest free descriptor, so the new pair is expected to take the
        // number just freed. A failing ASSERT in this lambda leaves only the lambda, but `reused`
        // then stays -1 and the comparison after the pump fails.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        reused = sv[0];
        newPeer = sv[1];
        // The byte is there before the registration, so `fresh` is due at once. If the reactor
        // still took the number for the old socket, already watched or already served, this input
        // would never be reported.
        ASSERT_EQ(::write(newPeer, "y", 1), 1);
        ASSERT_EQ(reactor.register_handler(reused, &fresh, ACE_Event_Handler::READ_MASK), 0);
    };
    ASSERT_EQ(reactor.register_handler(number, &old, ACE_Event_Handler::READ_MASK), 0);
    ASSERT_EQ(::write(first->b(), "x", 1), 1);
    ASSERT_TRUE(PumpUntil(reactor, [&] { return old.count("input") > 0; }));
    // Without the same number the case would not be exercised, and the expectation below would
    // pass for the wrong reason.
    ASSERT_EQ(reused, number) << "the new socket did not get the freed number";
    EXPECT_TRUE(PumpUntil(reactor, [&] { return fresh.count("input") > 0; }));
    // `fresh` is destroyed before the reactor, so its registration must end here, before the
    // descriptors are closed.
    reactor.remove_handler(reused, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    ::close(reused);
    ::close(newPeer);
}

// ---------------------------------------------------------------------------
// Notifications

TEST(AceReactorContract, NotificationsArriveInOrderWithTheirCallbacks)
{
    IPC_AceReactor reactor;
    UpcallRecorder r;
    // The four masks differ so that the recorded order shows both the queue order and the mapping:
    // write to handle_output, read and accept to handle_input, except to handle_exception.
    ASSERT_EQ(reactor.notify(&r, ACE_Event_Handler::WRITE_MASK), 0);
    ASSERT_EQ(reactor.notify(&r, ACE_Event_Handler::READ_MASK), 0);
    ASSERT_EQ(reactor.notify(&r), 0);  // EXCEPT_MASK by default
    ASSERT_EQ(reactor.notify(&r, ACE_Event_Handler::ACCEPT_MASK), 0);
    ACE_Time_Value wait(1);
    // One call delivers the whole batch and answers the number of notifications dispatched, here
    // 4. The one-second limit is not used up, since work is already waiting.
    EXPECT_EQ(reactor.handle_events(wait), 4);
    // No descriptor stands behind a notification, so every callback receives ACE_INVALID_HANDLE.
    const std::vector<Upcall> expected = {{"output", ACE_INVALID_HANDLE, 0},
                                        {"input", ACE_INVALID_HANDLE, 0},
                                        {"exception", ACE_INVALID_HANDLE, 0},
                                        {"input", ACE_INVALID_HANDLE, 0}};
    EXPECT_EQ(r.calls, expected);

    // -1 from the notified callback calls handle_close with the mask.
    r.calls.clear();
    // With no registration to remove, the -1 shows only as the handle_close that follows, again
    // with ACE_INVALID_HANDLE.
    r.outputResult = -1;
    ASSERT_EQ(reactor.notify(&r, ACE_Event_Handler::WRITE_MASK), 0);
    ASSERT_TRUE(PumpUntil(reactor, [&] { return !r.calls.empty(); }));
    const std::vector<Upcall> closed = {{"output", ACE_INVALID_HANDLE, 0},
                                      {"close", ACE_INVALID_HANDLE, ACE_Event_Handler::WRITE_MASK}};
    EXPECT_EQ(r.calls, closed);
}

// A handler that notifies itself again from every handle_output (as the
// binding does for a socket of its own connector) gets one call per round,
// and a readable socket is served in between.
TEST(AceReactorContract, ARepostedNotificationWaitsForTheNextRound)
{
    IPC_AceReactor reactor;
    UpcallRecorder spinner, reader;
    int roundsSeen = 0;
    // The repost happens while the reactor is delivering notifications, which is where a loop
    // draining the queue until it is empty would never come to an end.
    spinner.onOutput = [&] { reactor.notify(&spinner, ACE_Event_Handler::WRITE_MASK); };
    UnixPair pair;
    ASSERT_EQ(reactor.register_handler(pair.a(), &reader, ACE_Event_Handler::READ_MASK), 0);
    reader.onInput = [&] {
        char c;
        (void)!::read(pair.a(), &c, 1);
    };
    ASSERT_EQ(reactor.notify(&spinner, ACE_Event_Handler::WRITE_MASK), 0);
    for (int round = 0; round < 5; ++round) {
        const int before = spinner.count("output");
        ACE_Time_Value wait(1);
        ASSERT_GT(reactor.handle_events(wait), 0);
        // Exactly one more per call: the repost made during this round has to wait for the next
        // one. After five rounds the count is 5 and a sixth notification is pending.
        EXPECT_EQ(spinner.count("output"), before + 1);
        ++roundsSeen;
    }
    ASSERT_EQ(::write(pair.b(), "z", 1), 1);
    EXPECT_TRUE(PumpUntil(reactor, [&] { return reader.count("input") > 0; }, 20));
    // The spinner kept getting its turns while the socket was served, so its count has passed the
    // five rounds above.
    EXPECT_GT(spinner.count("output"), roundsSeen);
    // Each handle_output leaves a new notification behind, so one is still pending here. It has to
    // go before `spinner`, which is destroyed ahead of the reactor.
    reactor.purge_pending_notifications(&spinner);
    reactor.remove_handler(pair.a(), ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
}

// With a cap of 1, three queued notifications need three calls of handle_events, each answering 1.
// What is left over must stay queued and must also end the next wait; otherwise a later call would
// sit out its second and answer 0.
TEST(AceReactorContract, MaxNotifyIterationsCapsTheBatch)
{
    IPC_AceReactor reactor;
    reactor.max_notify_iterations(1);
    EXPECT_EQ(reactor.max_notify_iterations(), 1);
    UpcallRecorder r;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(reactor.notify(&r, ACE_Event_Handler::WRITE_MASK), 0);
    for (int i = 1; i <= 3; ++i) {
        ACE_Time_Value wait(1);
        EXPECT_EQ(reactor.handle_events(wait), 1);
        EXPECT_EQ(r.count("output"), i);
    }
}

// Purging takes the given bits out of each pending entry of the handler and drops an entry only
// when no bit is left. Entries of other handlers stay as they are.
TEST(AceReactorContract, PurgeClearsTheMaskAndDropsWhatIsLeftEmpty)
{
    IPC_AceReactor reactor;
    UpcallRecorder a, b;
    ASSERT_EQ(reactor.notify(&a, ACE_Event_Handler::WRITE_MASK), 0);
    ASSERT_EQ(reactor.notify(&a, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::WRITE_MASK), 0);
    ASSERT_EQ(reactor.notify(&b, ACE_Event_Handler::WRITE_MASK), 0);
    // Another thread's notification waits elsewhere until the next round.
    std::thread([&] { reactor.notify(&a, ACE_Event_Handler::WRITE_MASK); }).join();
    // The two plain WRITE entries, one posted here and one by the other thread, become empty and
    // are counted. The READ and WRITE entry loses only WRITE and stays for delivery, so the answer
    // is 2 and not 3.
    EXPECT_EQ(reactor.purge_pending_notifications(&a, ACE_Event_Handler::WRITE_MASK), 2);
    // The notification for `b` was posted after both entries made for `a` on this thread, so its
    // arrival shows that the queue has been worked through that far.
    ASSERT_TRUE(PumpUntil(reactor, [&] { return b.count("output") > 0; }));
    PumpUntil(reactor, [] { return false; }, 3);
    const std::vector<Upcall> onlyInput = {{"input", ACE_INVALID_HANDLE, 0}};
    EXPECT_EQ(a.calls, onlyInput);

    ASSERT_EQ(reactor.notify(&a, ACE_Event_Handler::WRITE_MASK), 0);
    ASSERT_EQ(reactor.notify(&b, ACE_Event_Handler::READ_MASK), 0);
    // A null handler means every handler: one entry of `a` and one of `b` are dropped.
    EXPECT_EQ(reactor.purge_pending_notifications(nullptr, ACE_Event_Handler::ALL_EVENTS_MASK), 2);
    PumpUntil(reactor, [] { return false; }, 3);
    EXPECT_EQ(a.calls, onlyInput);
    EXPECT_EQ(b.count("input"), 0);
}

// handle_events() without an argument has no time limit, so only the notification can end it
// early. The 20 ms pause lets this thread reach the wait first, so that a real wake-up is tested
// and not just an entry found in the queue.
TEST(AceReactorContract, AnotherThreadsNotificationWakesAWaitWithoutLimit)
{
    IPC_AceReactor reactor;
    UpcallRecorder r;
    std::thread other([&] {
        std::this_thread::sleep_for(20ms);
        reactor.notify(&r, ACE_Event_Handler::READ_MASK);
    });
    // Hang guard: a timer far off ends the wait if the wake-up never comes.
    UpcallRecorder guard;
    const long guardTimer = reactor.schedule_timer(&guard, nullptr, ACE_Time_Value(60));
    // The answer 1 counts the notification alone; the guard timer, due in 60 seconds, adds
    // nothing.
    EXPECT_EQ(reactor.handle_events(), 1);
    other.join();
    EXPECT_EQ(r.calls, (std::vector<Upcall>{{"input", ACE_INVALID_HANDLE, 0}}));
    EXPECT_EQ(guard.count("timeout"), 0);
    // `guard` is destroyed before the reactor, so its timer must not outlive this point.
    reactor.cancel_timer(guardTimer);
}

// ---------------------------------------------------------------------------
// Timers

TEST(AceReactorContract, TimersFireCancelAndChangeTheirInterval)
{
    IPC_AceReactor reactor;
    UpcallRecorder once, periodic, other;
    int cookie = 0;
    // ACE_Time_Value takes seconds and microseconds: this timer fires once after 5 ms, the next
    // one first after 1 ms and then every 2 ms.
    ASSERT_GE(reactor.schedule_timer(&once, &cookie, ACE_Time_Value(0, 5000)), 0);
    const long every = reactor.schedule_timer(&periodic, nullptr, ACE_Time_Value(0, 1000), ACE_Time_Value(0, 2000));
    ASSERT_GE(every, 0);
    const long never = reactor.schedule_timer(&other, nullptr, ACE_Time_Value(30));
    ASSERT_GE(never, 0);

    ASSERT_TRUE(PumpUntil(reactor, [&] { return once.count("timeout") > 0 && periodic.count("timeout") >= 3; }));
    // The pointer given to schedule_timer comes back unchanged in handle_timeout.
    EXPECT_EQ(once.lastArg, &cookie);
    PumpUntil(reactor, [] { return false; }, 3);
    EXPECT_EQ(once.count("timeout"), 1);

    // A zero interval makes the periodic timer fire once more, then end.
    ASSERT_EQ(reactor.reset_timer_interval(every, ACE_Time_Value::zero), 0);
    // The count is read after the interval was reset. The expiry already scheduled still happens,
    // so exactly one more is due.
    const int fired = periodic.count("timeout");
    ASSERT_TRUE(PumpUntil(reactor, [&] { return periodic.count("timeout") > fired; }));
    PumpUntil(reactor, [] { return false; }, 5);
    EXPECT_EQ(periodic.count("timeout"), fired + 1);
    // The timer ended by itself with that last expiry, so its id no longer names anything:
    // cancelling answers 0 and changing the interval answers -1.
    EXPECT_EQ(reactor.cancel_timer(every), 0);
    EXPECT_EQ(reactor.reset_timer_interval(every, ACE_Time_Value(1)), -1);

    // Cancel by id: 1 once, the argument handed back, handle_close on request.
    const void* arg = &arg;
    // The third argument is ACE's dont_call_handle_close. Passing 0 asks for the handle_close
    // checked below; left at its default, as in the other cancellations here, it suppresses that
    // call.
    EXPECT_EQ(reactor.cancel_timer(never, &arg, 0), 1);
    EXPECT_EQ(arg, nullptr);
    EXPECT_EQ(other.calls, (std::vector<Upcall>{{"close", ACE_INVALID_HANDLE, ACE_Event_Handler::TIMER_MASK}}));
    // Cancelling twice, or with an id that was never given out, is no error: it answers 0 timers
    // cancelled.
    EXPECT_EQ(reactor.cancel_timer(never), 0);
    EXPECT_EQ(reactor.cancel_timer(-5), 0);
}

// -1 from handle_timeout cancels every timer of the handler and calls
// handle_close once with TIMER_MASK; a periodic timer may cancel itself.
TEST(AceReactorContract, MinusOneFromHandleTimeoutCancelsTheHandlersTimers)
{
    IPC_AceReactor reactor;
    UpcallRecorder r;
    r.timeoutResult = -1;
    ASSERT_GE(reactor.schedule_timer(&r, nullptr, ACE_Time_Value(0, 1000), ACE_Time_Value(0, 1000)), 0);
    // This second timer is not due for 50 ms. It belongs to the same handler and has to go with
    // the first one's -1, without a handle_close of its own.
    ASSERT_GE(reactor.schedule_timer(&r, nullptr, ACE_Time_Value(0, 50000)), 0);
    ASSERT_TRUE(PumpUntil(reactor, [&] { return r.count("close") > 0; }));
    PumpUntil(reactor, [] { return false; }, 5);
    EXPECT_EQ(r.calls, (std::vector<Upcall>{{"timeout", ACE_INVALID_HANDLE, 0},
                                          {"close", ACE_INVALID_HANDLE, ACE_Event_Handler::TIMER_MASK}}));

    UpcallRecorder self;
    long id = -1;
    // The callback captures `id` by reference because schedule_timer returns it only after the
    // lambda is set. The answer 1 means that a periodic timer still counts as scheduled during its
    // own expiry.
    self.onTimeout = [&] { EXPECT_EQ(reactor.cancel_timer(id), 1); };
    id = reactor.schedule_timer(&self, nullptr, ACE_Time_Value(0, 1000), ACE_Time_Value(0, 1000));
    ASSERT_GE(id, 0);
    ASSERT_TRUE(PumpUntil(reactor, [&] { return self.count("timeout") > 0; }));
    // At an interval of 1 ms further expiries would show up in these rounds if the cancellation
    // had been undone when the callback returned.
    PumpUntil(reactor, [] { return false; }, 5);
    EXPECT_EQ(self.count("timeout"), 1);
}

// ---------------------------------------------------------------------------
// Registration refused, unsupported operations, event-loop control

TEST(AceReactorContract, ARegistrationTheKernelRefusesAnswersAtOnce)
{
    IPC_AceReactor reactor;
    UpcallRecorder r;
    int closedNumber;
    {
        UnixPair pair;
        // The number is kept while the pair is closed at the end of this block, so it names a
        // descriptor that is no longer open.
        closedNumber = pair.a();
    }
    errno = 0;
    EXPECT_EQ(reactor.register_handler(closedNumber, &r, ACE_Event_Handler::READ_MASK), -1);
    EXPECT_EQ(errno, EBADF);
    // A refused registration must leave no entry behind, or a later socket with the same number
    // would meet a handler it never had.
    EXPECT_EQ(reactor.find_handler(closedNumber), nullptr);
    errno = 0;
    EXPECT_EQ(reactor.register_handler(1 << 30, &r, ACE_Event_Handler::READ_MASK), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(reactor.register_handler(ACE_INVALID_HANDLE, &r, ACE_Event_Handler::READ_MASK), -1);
    // The refusal is told by the return value alone; no handle_close follows, since nothing was
    // registered.
    EXPECT_TRUE(r.calls.empty());

    // A second handler for a registered handle is refused.
    UnixPair pair;
    UpcallRecorder other;
    ASSERT_EQ(reactor.register_handler(pair.a(), &r, ACE_Event_Handler::READ_MASK), 0);
    // The masks do not overlap, but a handle belongs to one handler at a time, so the second is
    // refused whatever it asks for.
    EXPECT_EQ(reactor.register_handler(pair.a(), &other, ACE_Event_Handler::WRITE_MASK), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(reactor.remove_handler(pair.a(), ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL), 0);
}

// Each of these answers -1 with ENOTSUP, and the two registration forms among them leave no
// handler behind, which the find_handler check at the end confirms.
TEST(AceReactorContract, UnsupportedOperationsAnswerENOTSUP)
{
    IPC_AceReactor reactor;
    UpcallRecorder r;
    UnixPair pair;
    size_t size = 0;
    struct Case {
        const char* name;
        std::function<int()> call;
    } cases[] = {
        {"except interest", [&] { return reactor.register_handler(pair.a(), &r, ACE_Event_Handler::EXCEPT_MASK); }},
        {"event handle", [&] { return reactor.register_handler(pair.a(), pair.a(), &r, ACE_Event_Handler::READ_MASK); }},
        {"work_pending", [&] { return reactor.work_pending(); }},
        {"ready_ops", [&] { return reactor.ready_ops(pair.a(), ACE_Event_Handler::READ_MASK, ACE_Reactor::GET_MASK); }},
        {"current_info", [&] { return reactor.current_info(pair.a(), size); }},
        {"timer_queue", [&] { return reactor.timer_queue(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, or the ENOTSUP of the case before could pass for this one.
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, ENOTSUP);
    }
    EXPECT_EQ(reactor.find_handler(pair.a()), nullptr);
}

TEST(AceReactorContract, EventLoopEndsFromAnotherThreadAndStaysDone)
{
    IPC_AceReactor reactor;
    EXPECT_FALSE(reactor.reactor_event_loop_done());
    // A wait with a limit and nothing to do answers 0 and uses up the limit.
    ACE_Time_Value wait(0, 10000);
    // The time value is updated by the call: the 10 ms are spent completely and zero is left.
    EXPECT_EQ(reactor.handle_events(wait), 0);
    EXPECT_EQ(wait, ACE_Time_Value::zero);

    // Only the owner runs the loop.
    int foreign = 0;
    int foreignErrno = 0;
    std::thread([&] {
        // A zero limit makes the call return at once even if the reactor accepted the foreign
        // thread.
        ACE_Time_Value none(0);
        foreign = reactor.handle_events(none);
        // errno belongs to the thread that made the call, so it has to be copied before this
        // thread ends.
        foreignErrno = errno;
    }).join();
    EXPECT_EQ(foreign, -1);
    EXPECT_EQ(foreignErrno, EACCES);
    ACE_thread_t owner;
    ASSERT_EQ(reactor.owner(&owner), 0);
    // thr_equal answers non-zero for the same thread: the thread that created the reactor owns it
    // without having called owner() to claim it.
    EXPECT_NE(ACE_OS::thr_equal(owner, ACE_OS::thr_self()), 0);

    UpcallRecorder guard;
    const long guardTimer = reactor.schedule_timer(&guard, nullptr, ACE_Time_Value(60));
    std::thread ender([&] {
        std::this_thread::sleep_for(20ms);
        // Ending the loop is allowed from a thread that does not own the reactor, and it has to
        // wake a wait that has no limit of its own.
        reactor.end_reactor_event_loop();
    });
    EXPECT_EQ(reactor.run_reactor_event_loop(), 0);
    ender.join();
    EXPECT_TRUE(reactor.reactor_event_loop_done());
    EXPECT_EQ(guard.count("timeout"), 0);
    errno = 0;
    // Once ended, the reactor refuses to wait at all. Without that this call would hang until the
    // guard timer, since it gives no limit.
    EXPECT_EQ(reactor.handle_events(), -1);
    EXPECT_EQ(errno, ESHUTDOWN);
    reactor.cancel_timer(guardTimer);
    // The ended state lasts until it is reset explicitly; returning from the loop does not clear
    // it.
    reactor.reset_reactor_event_loop();
    EXPECT_FALSE(reactor.reactor_event_loop_done());
}

// ---------------------------------------------------------------------------
// Reference counting: the reactor holds a reference while a handler is
// registered, notified or timed, and lets go when each ends.

class Counted : public ACE_Event_Handler {
public:
    explicit Counted(bool& destroyed) : destroyed_(destroyed)
    {
        // ACE handlers start with reference counting disabled. Enabled, the object deletes itself
        // when its last reference is removed, so it must be created with new.
        reference_counting_policy().value(Reference_Counting_Policy::ENABLED);
    }
    // Writes into a flag owned by the test, which can thus be read after the object is gone.
    ~Counted() override { destroyed_ = true; }
    int handle_output(ACE_HANDLE) override { return 0; }
    Reference_Count count() const { return reference_count_.load(); }

private:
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
    // One reference for the creator and one each for the registration, the notification and the
    // timer.
    EXPECT_EQ(h->count(), 4);
    h->remove_reference();  // the creator's reference
    // Using `h` after giving up our own reference is valid only because the reactor still holds
    // some. 4 becomes 3 above, and delivering the notification makes it 2.
    ASSERT_TRUE(PumpUntil(reactor, [&] { return h->count() == 2; }));  // notification delivered
    // Cancelling by handler answers the number of its timers, here 1, and leaves the
    // registration's reference as the last one.
    EXPECT_EQ(reactor.cancel_timer(h), 1);
    EXPECT_FALSE(destroyed);
    // This drops the last reference and deletes the object; `h` must not be used from here on.
    EXPECT_EQ(reactor.remove_handler(pair.a(), ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL), 0);
    EXPECT_TRUE(destroyed);
}

// close() (the destructor's) tells every registered handler and every timed
// handler that it ends.
TEST(AceReactorContract, ClosingTheReactorClosesEveryHandler)
{
    UnixPair pair;
    // Declared outside the block so that they outlive the reactor, whose destructor calls them.
    UpcallRecorder io, timed, notified;
    {
        IPC_AceReactor reactor;
        ASSERT_EQ(reactor.register_handler(pair.a(), &io, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::WRITE_MASK),
                  0);
        ASSERT_GE(reactor.schedule_timer(&timed, nullptr, ACE_Time_Value(30)), 0);
        ASSERT_EQ(reactor.notify(&notified, ACE_Event_Handler::WRITE_MASK), 0);
    }
    // Here the mask is the registered one, read and write, as no caller supplied a mask for the
    // removal.
    EXPECT_EQ(io.calls, (std::vector<Upcall>{{"close", pair.a(), ACE_Event_Handler::READ_MASK |
                                                                  ACE_Event_Handler::WRITE_MASK}}));
    EXPECT_EQ(timed.calls, (std::vector<Upcall>{{"close", ACE_INVALID_HANDLE, ACE_Event_Handler::TIMER_MASK}}));
    // A notification still pending at close is dropped without any callback, not even
    // handle_close.
    EXPECT_TRUE(notified.calls.empty());
}

}  // namespace

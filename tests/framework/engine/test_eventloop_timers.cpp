// The event loop's timers: due order (ties in start order), never early,
// cancelling before the due time and from inside callbacks, periodic timers,
// and the wait's time-out taken from the nearest timer.
#include "framework/Vsk_EventLoop.h"
#include "framework/engine/Vsk_TimerQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = Vsk_TimerQueue::Clock;

// Runs rounds until done() or a generous hang guard.
void RunUntil(Vsk_EventLoop& loop, const std::function<bool()>& done)
{
    ASSERT_TRUE(loop.RunUntil(done, 10s)) << "hang guard reached";
}

// The queue alone, with due times given: a large random set runs in (due,
// start order), cancelled timers never run, and each RunDue runs only what
// is due.
TEST(TimerQueue, LargeRandomSetRunsInDueThenStartOrder)
{
    constexpr int kTimers = 100000;
    Vsk_TimerQueue q;
    const Clock::time_point base = Clock::now();
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> offset(0, 999);  // many equal due times
    struct Started {
        int offset;
        int order;
        Vsk_TimerQueue::TimerId id;
    };
    std::vector<Started> started;
    std::vector<int> ran;
    for (int i = 0; i < kTimers; ++i) {
        const int o = offset(rng);
        const auto id = q.Start(base + std::chrono::microseconds(o), Clock::duration::zero(),
                                [&ran, i] { ran.push_back(i); });
        ASSERT_NE(id, 0u);
        started.push_back(Started{o, i, id});
    }
    EXPECT_EQ(q.Pending(), static_cast<std::size_t>(kTimers));
    // Cancel every third one.
    std::vector<Started> expected;
    for (const Started& s : started) {
        if (s.order % 3 == 0)
            EXPECT_TRUE(q.Cancel(s.id));
        else
            expected.push_back(s);
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Started& a, const Started& b) { return a.offset < b.offset; });

    // Nothing is due before the earliest offset.
    q.RunDue(base - 1us);
    EXPECT_TRUE(ran.empty());
    // Half the range, then the rest.
    q.RunDue(base + 499us);
    for (int order : ran)
        EXPECT_LT(started[static_cast<std::size_t>(order)].offset, 500);
    q.RunDue(base + 999us);
    ASSERT_EQ(ran.size(), expected.size());
    for (std::size_t i = 0; i < ran.size(); ++i)
        ASSERT_EQ(ran[i], expected[i].order) << "at position " << i;
    EXPECT_TRUE(q.Empty());
    // Every id is finished now.
    for (const Started& s : started)
        EXPECT_FALSE(q.Cancel(s.id));
}

TEST(TimerQueue, UnknownIdsAreRefused)
{
    Vsk_TimerQueue q;
    EXPECT_FALSE(q.Cancel(0));
    EXPECT_FALSE(q.Cancel(12345));
    const auto id = q.Start(Clock::now() + 1h, Clock::duration::zero(), [] {});
    EXPECT_FALSE(q.Cancel(id + 1));
    EXPECT_FALSE(q.Cancel(id ^ (std::uint64_t(1) << 40)));  // the slot's other use
    EXPECT_TRUE(q.Cancel(id));
    // A reused slot gives a new id, and the old one stays refused.
    const auto again = q.Start(Clock::now() + 1h, Clock::duration::zero(), [] {});
    EXPECT_NE(again, id);
    EXPECT_FALSE(q.Cancel(id));
    EXPECT_TRUE(q.Cancel(again));
}

// Through the loop: each timer runs in due order and never before its due
// time, measured from the moment it was started.
TEST(EventLoopTimers, RunInDueOrderAndNeverEarly)
{
    Vsk_EventLoop loop;
    const std::vector<int> delays = {30, 5, 20, 0, 10, 25, 15};
    std::vector<int> ran;
    bool early = false;
    for (int d : delays) {
        const Clock::time_point start = Clock::now();
        loop.RunAfter(std::chrono::milliseconds(d), [&, d, start] {
            early = early || Clock::now() < start + std::chrono::milliseconds(d);
            ran.push_back(d);
        });
    }
    RunUntil(loop, [&] { return ran.size() == delays.size(); });
    std::vector<int> sorted = delays;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(ran, sorted);
    EXPECT_FALSE(early);
}

// Cancelling: before the due time, from inside a callback (another timer,
// a one-shot timer itself, a periodic timer itself), and what each answers.
TEST(EventLoopTimers, CancelBeforeDueAndFromCallbacks)
{
    Vsk_EventLoop loop;
    std::vector<std::string> journal;
    const auto never = loop.RunAfter(5ms, [&] { journal.push_back("never"); });
    EXPECT_TRUE(loop.CancelTimer(never));
    EXPECT_FALSE(loop.CancelTimer(never)) << "cancelled twice";

    Vsk_EventLoop::TimerId victim = 0, self = 0, periodic = 0;
    bool selfAnswer = true, periodicAnswer = false, victimAnswer = false;
    int periodicRuns = 0;
    victim = loop.RunAfter(40ms, [&] { journal.push_back("victim"); });
    loop.RunAfter(10ms, [&] {
        journal.push_back("killer");
        victimAnswer = loop.CancelTimer(victim);
    });
    self = loop.RunAfter(15ms, [&] {
        journal.push_back("self");
        selfAnswer = loop.CancelTimer(self);
    });
    periodic = loop.RunEvery(5ms, [&] {
        journal.push_back("periodic");
        if (++periodicRuns == 3)
            periodicAnswer = loop.CancelTimer(periodic);
    });
    bool finished = false;
    loop.RunAfter(60ms, [&] { finished = true; });
    RunUntil(loop, [&] { return finished; });

    EXPECT_TRUE(victimAnswer) << "a pending timer cancelled by another's callback";
    EXPECT_FALSE(selfAnswer) << "a one-shot timer cancelled from its own callback";
    EXPECT_TRUE(periodicAnswer) << "a periodic timer cancelled from its own callback";
    EXPECT_EQ(periodicRuns, 3);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "never"), 0);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "victim"), 0);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "self"), 1);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "killer"), 1);
    EXPECT_FALSE(loop.CancelTimer(self)) << "a finished one-shot timer";
    EXPECT_FALSE(loop.CancelTimer(periodic)) << "a cancelled periodic timer";
}

// A periodic timer runs again and again, never before its schedule, and a timer started from a callback runs in a later round.
TEST(EventLoopTimers, PeriodicAndStartedFromCallback)
{
    Vsk_EventLoop loop;
    std::vector<Clock::time_point> runs;
    const Clock::time_point start = Clock::now();
    Vsk_EventLoop::TimerId periodic = loop.RunEvery(4ms, [&] { runs.push_back(Clock::now()); });
    RunUntil(loop, [&] { return runs.size() >= 5; });
    EXPECT_TRUE(loop.CancelTimer(periodic));
    // The k-th run is due k periods after the start at the earliest.
    for (std::size_t k = 0; k < runs.size(); ++k)
        EXPECT_GE(runs[k] - start, 4ms * static_cast<int>(k + 1)) << "run " << k + 1 << " came early";

    // Started at 0 ms from inside a callback: not in the same round.
    int inner = 0;
    loop.RunAfter(0ms, [&] { loop.RunAfter(0ms, [&] { ++inner; }); });
    bool outerRan = false;
    loop.RunAfter(0ms, [&] { outerRan = true; });
    RunUntil(loop, [&] { return outerRan; });
    EXPECT_EQ(inner, 0) << "a timer started by a callback ran in the same round";
    RunUntil(loop, [&] { return inner == 1; });
}

// The wait's time-out is the nearest timer's: a loop with nothing else to do
// waits without a limit of its own and returns once the timer has run.
TEST(EventLoopTimers, WaitEndsAtTheNearestTimer)
{
    Vsk_EventLoop loop;
    bool far = false, near = false;
    loop.RunAfter(1h, [&] { far = true; });
    loop.RunAfter(20ms, [&] { near = true; });
    bool guard = false;
    loop.RunAfter(10s, [&] { guard = true; });  // hang guard
    while (!near && !guard)
        EXPECT_EQ(loop.RunOnce(-1), 0);
    EXPECT_TRUE(near);
    EXPECT_FALSE(far);
    EXPECT_FALSE(guard);

    // RunOnce's own limit still holds when it is the nearer one.
    bool late = false;
    loop.RunAfter(1h, [&] { late = true; });
    EXPECT_EQ(loop.RunOnce(5), 0);
    EXPECT_FALSE(late);
}

// Many pending timers with none due: a round still ends at its own limit
// and runs nothing; each can still be cancelled.
TEST(EventLoopTimers, ManyPendingTimersStayPending)
{
    constexpr int kTimers = 100000;
    Vsk_EventLoop loop;
    int ran = 0;
    std::vector<Vsk_EventLoop::TimerId> ids;
    ids.reserve(kTimers);
    for (int i = 0; i < kTimers; ++i)
        ids.push_back(loop.RunAfter(std::chrono::minutes(10) + std::chrono::milliseconds(i), [&] { ++ran; }));
    bool soon = false;
    loop.RunAfter(5ms, [&] { soon = true; });
    RunUntil(loop, [&] { return soon; });
    for (int i = 0; i < 100; ++i)
        loop.RunOnce(0);
    EXPECT_EQ(ran, 0);
    for (const auto id : ids)
        ASSERT_TRUE(loop.CancelTimer(id));
}

}  // namespace

// The plain event loop: interest bookkeeping, dispatch against the interest
// in force, and listeners that change, withdraw, close or destroy from
// inside NetEvent.
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_Listener.h"
#include "support/AllocationCounter.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Counts allocations, to show that the loop's steady state makes none.
using ipctest::allocations;

namespace {

using L = Vsk_Listener;

struct Event {
    std::string who;
    int fd;
    unsigned short condition;
    bool operator==(const Event& o) const
    {
        return who == o.who && fd == o.fd && condition == o.condition;
    }
};

void PrintTo(const Event& e, std::ostream* os)
{
    *os << "{" << e.who << " fd " << e.fd << " cond " << e.condition << "}";
}

using Events = std::vector<Event>;

// Records every NetEvent in one shared list, then runs its action.
class Recorder : public Vsk_Listener {
public:
    Recorder(Vsk_EventLoop& loop, Events& log, std::string name)
        : loop_(loop), log_(log), name_(std::move(name))
    {
    }
    void Select(SOCKET fd, unsigned short conditions) { loop_.Select(this, fd, conditions); }
    int NetEvent(SOCKET fd, unsigned short condition) override
    {
        log_.push_back(Event{name_, static_cast<int>(fd), condition});
        if (action)
            action(fd, condition);
        return 0;
    }
    std::function<void(SOCKET, unsigned short)> action;

private:
    Vsk_EventLoop& loop_;
    Events& log_;
    std::string name_;
};

// A unix pair whose end a() is both readable (one byte waiting) and writable.
struct ReadyPair {
    ipctest::UnixPair pair;
    ReadyPair() { EXPECT_EQ(::write(pair.b(), "x", 1), 1); }
    int fd() const { return pair.a(); }
};

struct SelectCase {
    const char* scenario;
    std::vector<unsigned short> selects;
    std::vector<unsigned short> expected;
    std::size_t watchCount;
};

class SelectSequence : public ::testing::TestWithParam<SelectCase> {};

// Each Select replaces the previous set; the loop reports exactly the last one.
TEST_P(SelectSequence, LastSetIsWhatIsReported)
{
    const SelectCase& c = GetParam();
    Vsk_EventLoop loop;
    Events log;
    Recorder r(loop, log, "r");
    ReadyPair p;
    for (unsigned short s : c.selects)
        r.Select(p.fd(), s);
    EXPECT_EQ(loop.WatchCount(), c.watchCount);
    Events expected;
    for (unsigned short e : c.expected)
        expected.push_back(Event{"r", p.fd(), e});
    EXPECT_EQ(loop.RunOnce(0), static_cast<int>(expected.size()));
    EXPECT_EQ(log, expected);
}

INSTANTIATE_TEST_SUITE_P(
    EventLoop, SelectSequence,
    ::testing::Values(
        // withdrawn then input again: exactly input interest
        SelectCase{"WithdrawThenIn", {L::INOUT, L::NONE, L::IN}, {L::IN}, 1},
        SelectCase{"OutReplacedByIn", {L::OUT, L::IN}, {L::IN}, 1},
        SelectCase{"InReplacedByOut", {L::IN, L::OUT}, {L::OUT}, 1},
        SelectCase{"Both", {L::INOUT}, {L::IN, L::OUT}, 1},
        SelectCase{"Withdrawn", {L::IN, L::NONE}, {}, 0},
        SelectCase{"WithdrawTwice", {L::IN, L::NONE, L::NONE}, {}, 0},
        SelectCase{"NeverWatched", {L::NONE}, {}, 0}),
    [](const ::testing::TestParamInfo<SelectCase>& i) { return std::string(i.param.scenario); });

TEST(EventLoop, WatchCountFollowsRegistrations)
{
    Vsk_EventLoop loop;
    Events log;
    Recorder a(loop, log, "a"), b(loop, log, "b");
    ipctest::UnixPair p;
    EXPECT_EQ(loop.WatchCount(), 0u);
    a.Select(p.a(), L::IN);
    b.Select(p.b(), L::OUT);
    EXPECT_EQ(loop.WatchCount(), 2u);
    a.Select(p.a(), L::INOUT);
    EXPECT_EQ(loop.WatchCount(), 2u);
    a.Select(p.a(), L::NONE);
    EXPECT_EQ(loop.WatchCount(), 1u);
    a.Select(p.a(), L::IN);
    EXPECT_EQ(loop.WatchCount(), 2u);
}

TEST(EventLoop, IdleRunOnceTimesOutWithNoCalls)
{
    Vsk_EventLoop empty;
    EXPECT_EQ(empty.RunOnce(5), 0);

    Vsk_EventLoop loop;
    Events log;
    Recorder r(loop, log, "r");
    ipctest::UnixPair p;
    r.Select(p.a(), L::IN);
    EXPECT_EQ(loop.RunOnce(5), 0);
    EXPECT_TRUE(log.empty());
}

struct InsideCase {
    const char* scenario;
    unsigned short reselect;  // what the listener selects inside its IN event
    std::vector<unsigned short> expected;
};

class ChangeInsideNetEvent : public ::testing::TestWithParam<InsideCase> {};

// The OUT half of a round is checked against the interest the IN callback left.
TEST_P(ChangeInsideNetEvent, OutputCheckedAfterInputCallback)
{
    const InsideCase& c = GetParam();
    Vsk_EventLoop loop;
    Events log;
    Recorder r(loop, log, "r");
    ReadyPair p;
    r.Select(p.fd(), L::INOUT);
    r.action = [&](SOCKET fd, unsigned short cond) {
        if (cond == L::IN)
            r.Select(fd, c.reselect);
    };
    loop.RunOnce(0);
    Events expected;
    for (unsigned short e : c.expected)
        expected.push_back(Event{"r", p.fd(), e});
    EXPECT_EQ(log, expected);
}

INSTANTIATE_TEST_SUITE_P(
    EventLoop, ChangeInsideNetEvent,
    ::testing::Values(
        InsideCase{"RemovesItself", L::NONE, {L::IN}},
        InsideCase{"KeepsOnlyInput", L::IN, {L::IN}},
        InsideCase{"KeepsBoth", L::INOUT, {L::IN, L::OUT}}),
    [](const ::testing::TestParamInfo<InsideCase>& i) { return std::string(i.param.scenario); });

// A listener closes its socket inside NetEvent and another listener registers
// a new socket that got the same number: the new registration receives
// nothing of the round that was polled for the old socket.
TEST(EventLoop, ReusedDescriptorGetsNoStaleEvent)
{
    for (bool withdrawFirst : {true, false}) {
        SCOPED_TRACE(withdrawFirst ? "withdraws before closing" : "closes without withdrawing");
        Vsk_EventLoop loop;
        Events log;
        Recorder a(loop, log, "a"), b(loop, log, "b");
        ReadyPair p;
        const int fd = p.pair.releaseA();
        int other = -1;
        a.Select(fd, L::INOUT);
        a.action = [&](SOCKET s, unsigned short) {
            if (withdrawFirst)
                a.Select(s, L::NONE);
            ::close(fd);
            int sv[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            other = sv[1];
            ASSERT_EQ(sv[0], fd) << "the new socket should reuse the number";
            b.Select(sv[0], L::INOUT);
        };
        EXPECT_EQ(loop.RunOnce(0), 1);
        EXPECT_EQ(log, (Events{{"a", fd, L::IN}}));
        EXPECT_EQ(loop.WatchCount(), 1u);
        // A late withdrawal by the old owner leaves the new registration alone.
        a.Select(fd, L::NONE);
        EXPECT_EQ(loop.WatchCount(), 1u);

        // Next round: the new socket is writable but has nothing to read.
        log.clear();
        EXPECT_EQ(loop.RunOnce(0), 1);
        EXPECT_EQ(log, (Events{{"b", fd, L::OUT}}));
        b.Select(fd, L::NONE);
        ::close(fd);
        ::close(other);
    }
}

// Whichever listener runs first destroys the other one's registration and
// the object itself; the loop must not call it (the sanitizer build also
// catches any touch of the freed object).
TEST(EventLoop, ListenerDestroyedByAnotherInSameRound)
{
    Vsk_EventLoop loop;
    Events log;
    ReadyPair p1, p2;
    auto a = std::make_unique<Recorder>(loop, log, "a");
    auto b = std::make_unique<Recorder>(loop, log, "b");
    a->Select(p1.fd(), L::INOUT);
    b->Select(p2.fd(), L::INOUT);
    auto killOther = [&](std::unique_ptr<Recorder>& other, int fd) {
        return [&other, fd](SOCKET, unsigned short) {
            if (other) {
                other->Select(fd, L::NONE);
                other.reset();
            }
        };
    };
    a->action = killOther(b, p2.fd());
    b->action = killOther(a, p1.fd());
    loop.RunOnce(0);
    ASSERT_FALSE(log.empty());
    const std::string survivor = log.front().who;
    for (const Event& e : log)
        EXPECT_EQ(e.who, survivor);
    EXPECT_EQ(loop.WatchCount(), 1u);
    EXPECT_TRUE(a == nullptr || b == nullptr);
}

// A listener withdraws and deletes itself inside its input event; its output
// half of the round must not run.
TEST(EventLoop, ListenerDestroyingItselfGetsNoFurtherCall)
{
    Vsk_EventLoop loop;
    Events log;
    ReadyPair p;
    auto* r = new Recorder(loop, log, "r");
    r->Select(p.fd(), L::INOUT);
    r->action = [r](SOCKET fd, unsigned short) {
        r->Select(fd, L::NONE);
        delete r;
    };
    EXPECT_EQ(loop.RunOnce(0), 1);
    EXPECT_EQ(log, (Events{{"r", p.fd(), L::IN}}));
    EXPECT_EQ(loop.WatchCount(), 0u);
}

// Hang-ups and errors come back as each wanted condition, so that the
// listener's read or write finds the failure.
TEST(EventLoop, FailureReportedAsWantedConditions)
{
    {
        SCOPED_TRACE("write end of a pipe whose reader is gone, input wanted");
        Vsk_EventLoop loop;
        Events log;
        Recorder r(loop, log, "r");
        int pfd[2];
        ASSERT_EQ(::pipe(pfd), 0);
        ::close(pfd[0]);
        r.Select(pfd[1], L::IN);
        EXPECT_EQ(loop.RunOnce(0), 1);
        EXPECT_EQ(log, (Events{{"r", pfd[1], L::IN}}));
        ::close(pfd[1]);
    }
    {
        SCOPED_TRACE("descriptor closed while watched, both wanted");
        Vsk_EventLoop loop;
        Events log;
        Recorder r(loop, log, "r");
        ipctest::UnixPair p;
        const int fd = p.releaseA();
        r.Select(fd, L::INOUT);
        ::close(fd);
        EXPECT_EQ(loop.RunOnce(0), 2);
        EXPECT_EQ(log, (Events{{"r", fd, L::IN}, {"r", fd, L::OUT}}));
        r.Select(fd, L::NONE);
    }
}

// Many registrations withdrawn and re-made: the kept table stays consistent
// through compaction and slot reuse.
TEST(EventLoop, TableSurvivesChurn)
{
    constexpr int kPairs = 40;
    Vsk_EventLoop loop;
    Events log;
    std::vector<std::unique_ptr<ReadyPair>> pairs;
    std::vector<std::unique_ptr<Recorder>> rs;
    for (int i = 0; i < kPairs; ++i) {
        pairs.push_back(std::make_unique<ReadyPair>());
        rs.push_back(std::make_unique<Recorder>(loop, log, "r" + std::to_string(i)));
        rs[i]->Select(pairs[i]->fd(), L::OUT);
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Keep every fifth one; the others are withdrawn, polled without,
        // then registered again for input only.
        for (int i = 0; i < kPairs; ++i)
            if (i % 5 != 0)
                rs[i]->Select(pairs[i]->fd(), L::NONE);
        EXPECT_EQ(loop.WatchCount(), static_cast<std::size_t>(kPairs / 5));
        log.clear();
        EXPECT_EQ(loop.RunOnce(0), kPairs / 5);
        Events expected;
        for (int i = 0; i < kPairs; i += 5)
            expected.push_back(Event{"r" + std::to_string(i), pairs[i]->fd(), L::OUT});
        EXPECT_EQ(log, expected);

        for (int i = 0; i < kPairs; ++i)
            if (i % 5 != 0)
                rs[i]->Select(pairs[i]->fd(), L::IN);
        log.clear();
        EXPECT_EQ(loop.RunOnce(0), kPairs);
        int in = 0, out = 0;
        for (const Event& e : log) {
            const int i = std::stoi(e.who.substr(1));
            EXPECT_EQ(e.fd, pairs[i]->fd());
            EXPECT_EQ(e.condition, i % 5 == 0 ? L::OUT : L::IN);
            (e.condition == L::IN ? in : out)++;
        }
        EXPECT_EQ(in, kPairs - kPairs / 5);
        EXPECT_EQ(out, kPairs / 5);
    }
}

// A sender's pattern: output wanted, written, withdrawn, wanted again, with
// another socket's input interest alongside. Once warm, no iteration allocates.
TEST(EventLoop, SteadyStateDoesNotAllocate)
{
    class Toggler : public Vsk_Listener {
    public:
        explicit Toggler(Vsk_EventLoop& loop) : loop_(loop) {}
        int NetEvent(SOCKET fd, unsigned short condition) override
        {
            ++events;
            if (condition == L::OUT) {
                loop_.Select(this, fd, L::NONE);
                loop_.Select(this, fd, L::IN);
                loop_.Select(this, fd, L::INOUT);
            }
            return 0;
        }
        int events = 0;

    private:
        Vsk_EventLoop& loop_;
    };
    Vsk_EventLoop loop;
    Toggler t(loop), idle(loop);
    ipctest::UnixPair p, q;
    const long empty = allocations;
    loop.Select(&t, p.a(), L::INOUT);
    loop.Select(&idle, q.a(), L::IN);
    EXPECT_GT(allocations, empty) << "the counter should see the table grow";
    for (int i = 0; i < 10; ++i)
        loop.RunOnce(0);
    const long before = allocations;
    for (int i = 0; i < 1000; ++i)
        loop.RunOnce(0);
    EXPECT_EQ(allocations - before, 0);
    EXPECT_EQ(t.events, 1010);
    EXPECT_EQ(idle.events, 0);
}

TEST(EventLoop, RunStopsFromCallback)
{
    Vsk_EventLoop loop;
    Events log;
    Recorder r(loop, log, "r");
    ReadyPair p;
    int calls = 0;
    r.Select(p.fd(), L::IN);
    r.action = [&](SOCKET, unsigned short) {
        if (++calls == 3)
            loop.Stop();
    };
    loop.Run();
    EXPECT_EQ(calls, 3);
}

TEST(EventLoop, RunUntilAnswersDone)
{
    Vsk_EventLoop loop;
    Events log;
    Recorder r(loop, log, "r");
    ReadyPair p;
    r.Select(p.fd(), L::IN);
    r.action = [&](SOCKET fd, unsigned short) { r.Select(fd, L::NONE); };
    EXPECT_TRUE(loop.RunUntil([&] { return !log.empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(log.size(), 1u);
    // Nothing left to happen: the time runs out and done() stays false.
    EXPECT_FALSE(loop.RunUntil([&] { return log.size() > 1; }, std::chrono::milliseconds(20)));
}

}  // namespace

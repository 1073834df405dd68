// Work posted to the event loop from its own and from other threads, Stop
// from another thread, the loop's thread, and the hooks run before each
// wait, in the order of a round.
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_Listener.h"
#include "framework/engine/Vsk_EventLoopProbe.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using L = Vsk_Listener;

// A loop waiting without a limit of its own wakes for work posted from
// another thread, many times over; the work runs on the loop's thread.
TEST(EventLoopPosted, PostFromAnotherThreadWakesAnUnlimitedWait)
{
    Vsk_EventLoop loop;
    bool guard = false;
    loop.RunAfter(30s, [&] { guard = true; });  // hang guard
    for (int i = 0; i < 20; ++i) {
        std::atomic<bool> posting{false};
        bool ran = false;
        std::thread::id ranOn;
        std::thread t([&] {
            posting = true;
            std::this_thread::sleep_for(2ms);  // most likely while the loop waits
            loop.Post([&] {
                ran = true;
                ranOn = std::this_thread::get_id();
            });
        });
        while (!posting) {
        }
        while (!ran && !guard)
            EXPECT_EQ(loop.RunOnce(-1), 0);
        t.join();
        ASSERT_FALSE(guard) << "round " << i;
        EXPECT_EQ(ranOn, std::this_thread::get_id());
    }
}

// Posting order holds for one thread; work posted by the loop's own thread
// keeps the next wait from blocking; work posted while a batch runs waits
// for the next round.
TEST(EventLoopPosted, OrderAndRounds)
{
    Vsk_EventLoop loop;
    std::vector<int> ran;
    std::thread t([&] {
        for (int i = 0; i < 1000; ++i)
            loop.Post([&ran, i] { ran.push_back(i); });
    });
    t.join();
    EXPECT_EQ(loop.RunOnce(-1), 0);
    ASSERT_EQ(ran.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(ran[static_cast<std::size_t>(i)], i);

    bool guard = false;
    loop.RunAfter(30s, [&] { guard = true; });
    std::vector<std::string> journal;
    loop.Post([&] {
        journal.push_back("first");
        loop.Post([&] { journal.push_back("second"); });
    });
    EXPECT_EQ(loop.RunOnce(-1), 0);
    EXPECT_EQ(journal, std::vector<std::string>{"first"});
    EXPECT_EQ(loop.RunOnce(-1), 0);
    EXPECT_EQ(journal, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(guard);
}

// Stop from another thread ends Run, which otherwise would wait forever.
TEST(EventLoopPosted, StopFromAnotherThread)
{
    Vsk_EventLoop loop;
    bool guard = false;
    loop.RunAfter(30s, [&] {
        guard = true;
        loop.Stop();
    });
    std::atomic<bool> running{false};
    loop.Post([&] { running = true; });
    std::thread t([&] {
        while (!running) {
        }
        std::this_thread::sleep_for(5ms);
        loop.Stop();
    });
    loop.Run();
    t.join();
    EXPECT_FALSE(guard);
}

// The loop's thread is the one that runs it (or last ran it), before that
// the one that built it.
TEST(EventLoopPosted, LoopThreadFollowsTheRunner)
{
    Vsk_EventLoop loop;
    EXPECT_TRUE(loop.IsInLoopThread());
    bool other = true;
    std::thread([&] { other = loop.IsInLoopThread(); }).join();
    EXPECT_FALSE(other);

    bool inside = false;
    std::thread([&] {
        loop.RunOnce(0);
        inside = loop.IsInLoopThread();
    }).join();
    EXPECT_TRUE(inside);
    EXPECT_FALSE(loop.IsInLoopThread());
}

// One round, in order: the I/O event, the due timer, the posted work, the
// pre-wait hook. A hook that answers ready keeps the next wait from
// blocking; hooks may remove themselves and each other.
TEST(EventLoopPosted, RoundOrderAndPreWaitHooks)
{
    class Reader : public Vsk_Listener {
    public:
        explicit Reader(std::vector<std::string>& j) : journal(j) {}
        int NetEvent(SOCKET, unsigned short) override
        {
            journal.push_back("io");
            return 0;
        }
        std::vector<std::string>& journal;
    };
    Vsk_EventLoop loop;
    std::vector<std::string> journal;
    ipctest::UnixPair p;
    ASSERT_EQ(::write(p.b(), "x", 1), 1);
    Reader reader(journal);
    loop.Select(&reader, p.a(), L::IN);
    loop.RunAfter(0ms, [&] { journal.push_back("timer"); });
    loop.Post([&] { journal.push_back("posted"); });
    Vsk_EventLoop::HookId first = 0, second = 0, third = 0;
    first = loop.AddPreWait([&] {
        journal.push_back("hook");
        loop.RemovePreWait(first);  // itself
        loop.RemovePreWait(second); // a later one, before it runs
        return false;
    });
    second = loop.AddPreWait([&] {
        journal.push_back("removed");
        return false;
    });
    int readyCalls = 0;
    third = loop.AddPreWait([&] {
        journal.push_back("ready");
        return ++readyCalls < 3;
    });
    EXPECT_NE(first, 0u);
    EXPECT_EQ(loop.RunOnce(0), 1);
    EXPECT_EQ(journal, (std::vector<std::string>{"io", "timer", "posted", "hook", "ready"}));
    loop.Select(&reader, p.a(), L::NONE);

    bool guard = false;
    loop.RunAfter(30s, [&] { guard = true; });
    journal.clear();
    // Ready twice more: two waits without a limit that do not block.
    EXPECT_EQ(loop.RunOnce(-1), 0);
    EXPECT_EQ(loop.RunOnce(-1), 0);
    EXPECT_EQ(journal, (std::vector<std::string>{"ready", "ready"}));
    EXPECT_FALSE(guard);
    loop.RemovePreWait(third);
    EXPECT_EQ(loop.RunOnce(0), 0);
    EXPECT_EQ(journal.size(), 2u);
}

}  // namespace

namespace {

struct BusyCase {
    const char* scenario;
    std::chrono::microseconds spin;  // SetBusyPoll
    int limitMs;                     // RunOnce's limit
    bool peer;                       // another thread writes a byte a little later
    int calls;                       // what RunOnce answers
    std::uint64_t blocking;          // waits that could block
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.scenario; }

class BusyPoll : public ::testing::TestWithParam<BusyCase> {};

// Busy polling replaces the blocking wait by polls that do not block, cut
// short by the first event, and never outlasts the round's own limit; off
// (the default) the loop waits once, blocking. The spins are long (10 s) so
// that the peer's byte always comes within them.
TEST_P(BusyPoll, SpinsInsteadOfSleepingUntilAPeerThreadWrites)
{
    const BusyCase& c = GetParam();
    Vsk_EventLoop loop;
    if (c.spin.count() != 0)
        loop.SetBusyPoll(c.spin);
    ipctest::UnixPair p;
    std::vector<unsigned short> got;
    struct Reader : Vsk_Listener {
        std::vector<unsigned short>* got;
        int NetEvent(SOCKET, unsigned short condition) override
        {
            got->push_back(condition);
            return 0;
        }
    } reader;
    reader.got = &got;
    loop.Select(&reader, static_cast<SOCKET>(p.a()), L::IN);
    const std::uint64_t waits = Vsk_EventLoopProbe::Waits(loop);
    const std::uint64_t blocking = Vsk_EventLoopProbe::BlockingWaits(loop);
    std::thread peer;
    if (c.peer)
        peer = std::thread([&] {
            std::this_thread::sleep_for(5ms);  // most likely while the loop waits or spins
            EXPECT_EQ(::write(p.b(), "x", 1), 1);
        });
    EXPECT_EQ(loop.RunOnce(c.limitMs), c.calls);
    if (peer.joinable())
        peer.join();
    EXPECT_EQ(Vsk_EventLoopProbe::BlockingWaits(loop) - blocking, c.blocking);
    EXPECT_GE(Vsk_EventLoopProbe::Waits(loop) - waits, 1u);
    EXPECT_EQ(got, std::vector<unsigned short>(static_cast<std::size_t>(c.calls), L::IN));
    loop.Select(&reader, static_cast<SOCKET>(p.a()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusyPoll,
    ::testing::Values(
        // off: one blocking wait, woken by the byte
        BusyCase{"OffThread", 0us, -1, true, 1, 1},
        // on: the byte is taken by a poll that does not block
        BusyCase{"OnThread", 10s, -1, true, 1, 0},
        // on, but the caller asked not to wait: one poll, no spin
        BusyCase{"OnNoWait", 10s, 0, false, 0, 0},
        // on, nothing comes: the spin ends with the round's limit, without a
        // blocking wait after it
        BusyCase{"OnLimitedByTheRound", 10s, 20, false, 0, 0}),
    [](const ::testing::TestParamInfo<BusyCase>& i) { return std::string(i.param.scenario); });

// Work posted from another thread ends a spin, as it ends a wait.
TEST(EventLoopPosted, PostFromAnotherThreadEndsABusyPoll)
{
    Vsk_EventLoop loop;
    loop.SetBusyPoll(10s);
    bool ran = false;
    std::thread t([&] {
        std::this_thread::sleep_for(5ms);
        loop.Post([&] { ran = true; });
    });
    const std::uint64_t blocking = Vsk_EventLoopProbe::BlockingWaits(loop);
    EXPECT_EQ(loop.RunOnce(-1), 0);
    t.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(Vsk_EventLoopProbe::BlockingWaits(loop) - blocking, 0u);
}

}  // namespace

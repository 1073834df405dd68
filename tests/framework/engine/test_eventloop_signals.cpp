// Signals as callbacks of the loop: delivered on the loop's thread, each to
// its own callback, replaced and removed, claimed by one loop of the process
// at a time and given back with the loop; and Vsk_BlockSignals, which the
// loops' signalfd needs.
#include "framework/Vsk_EventLoop.h"
#include "support/SignalSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

using EventLoopSignals = ipctest::BlockedSignalsTest;

// Each signal runs its own callback with its number, in the round after it
// arrives, on the loop's thread; signals do not count as NetEvent calls.
TEST_F(EventLoopSignals, EachSignalRunsItsOwnCallback)
{
    Vsk_EventLoop loop;
    std::vector<int> got;
    std::vector<std::thread::id> threads;
    for (int signum : {SIGUSR1, SIGUSR2})
        ASSERT_EQ(loop.OnSignal(signum, [&, signum](int s) {
            got.push_back(s * 100 + signum);  // which callback ran, with which number
            threads.push_back(std::this_thread::get_id());
        }), 0);
    const struct {
        std::vector<int> raised;
        std::vector<int> expected;
    } cases[] = {
        {{SIGUSR1}, {SIGUSR1 * 101}},
        {{SIGUSR2}, {SIGUSR2 * 101}},
        {{SIGUSR2, SIGUSR1}, {SIGUSR1 * 101, SIGUSR2 * 101}},  // the kernel gives the lower number first
    };
    for (const auto& c : cases) {
        got.clear();
        for (int s : c.raised)
            ipctest::RaiseHere(s);
        EXPECT_EQ(loop.RunOnce(5000), 0);
        EXPECT_EQ(got, c.expected);
    }
    for (const std::thread::id& t : threads)
        EXPECT_EQ(t, std::this_thread::get_id());
    EXPECT_EQ(loop.WatchCount(), 0u);
}

// A second call replaces the callback, a null one removes it: the signal is
// then left pending for whoever takes it next, and a second removal is
// refused. A callback may remove itself and stop the loop.
TEST_F(EventLoopSignals, ReplacedRemovedAndRemovedFromItsOwnCallback)
{
    Vsk_EventLoop loop;
    int first = 0, second = 0;
    ASSERT_EQ(loop.OnSignal(SIGUSR1, [&](int) { ++first; }), 0);
    ASSERT_EQ(loop.OnSignal(SIGUSR1, [&](int) { ++second; }), 0);
    ipctest::RaiseHere(SIGUSR1);
    EXPECT_TRUE(loop.RunUntil([&] { return second == 1; }, 10s));
    EXPECT_EQ(first, 0);

    ASSERT_EQ(loop.OnSignal(SIGUSR1, nullptr), 0);
    errno = 0;
    EXPECT_EQ(loop.OnSignal(SIGUSR1, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    ipctest::RaiseHere(SIGUSR1);
    loop.RunOnce(50);
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(ipctest::Pending(SIGUSR1)) << "a removed signal was read";

    // The pending one reaches the callback taken afresh, which removes
    // itself from inside its call and stops the loop.
    int last = 0;
    ASSERT_EQ(loop.OnSignal(SIGUSR1, [&](int) {
        ++last;
        EXPECT_EQ(loop.OnSignal(SIGUSR1, nullptr), 0);
        loop.Stop();
    }), 0);
    bool guard = false;
    loop.RunAfter(10s, [&] { guard = true; loop.Stop(); });  // hang guard
    loop.Run();
    EXPECT_FALSE(guard);
    EXPECT_EQ(last, 1);
    EXPECT_FALSE(ipctest::Pending(SIGUSR1));
}

// One loop of the process takes a signal: another loop's claim is refused
// until the first removes it or is destroyed; numbers signalfd cannot
// deliver are refused.
TEST_F(EventLoopSignals, OneLoopPerSignal)
{
    Vsk_EventLoop other;
    int otherGot = 0;
    {
        Vsk_EventLoop first;
        ASSERT_EQ(first.OnSignal(SIGUSR1, [](int) {}), 0);
        ASSERT_EQ(first.OnSignal(SIGUSR2, [](int) {}), 0);
        errno = 0;
        EXPECT_EQ(other.OnSignal(SIGUSR1, [](int) {}), -1);
        EXPECT_EQ(errno, EBUSY);
        ASSERT_EQ(first.OnSignal(SIGUSR2, nullptr), 0);
        EXPECT_EQ(other.OnSignal(SIGUSR2, [](int) {}), 0) << "not given back by its removal";
        errno = 0;
        EXPECT_EQ(first.OnSignal(SIGUSR2, [](int) {}), -1);
        EXPECT_EQ(errno, EBUSY);
    }
    ASSERT_EQ(other.OnSignal(SIGUSR1, [&](int) { ++otherGot; }), 0) << "not given back by the loop's end";
    ipctest::RaiseHere(SIGUSR1);
    EXPECT_TRUE(other.RunUntil([&] { return otherGot == 1; }, 10s));

    for (int refused : {0, -1, SIGKILL, SIGSTOP, SIGRTMIN - 1, NSIG, 1000}) {
        errno = 0;
        EXPECT_EQ(other.OnSignal(refused, [](int) {}), -1) << refused;
        EXPECT_EQ(errno, EINVAL) << refused;
    }
    EXPECT_EQ(Vsk_BlockSignals({SIGUSR1, 1000}), -1);
    EXPECT_EQ(errno, EINVAL);
}

// OnSignal blocks its signal in the calling thread, so that a program of
// one thread needs no more; Vsk_BlockSignals blocks the set it is given.
TEST_F(EventLoopSignals, BlockedWhereTheyAreTaken)
{
    const int signum = SIGRTMIN + 2;  // blocked by nothing else here
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    ASSERT_FALSE(sigismember(&mask, signum));
    ASSERT_TRUE(sigismember(&mask, SIGUSR1));
    Vsk_EventLoop loop;
    int got = 0;
    ASSERT_EQ(loop.OnSignal(signum, [&](int) { ++got; }), 0);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_TRUE(sigismember(&mask, signum));
    // Not blocked, it would end the test program.
    ipctest::RaiseHere(signum);
    EXPECT_TRUE(loop.RunUntil([&] { return got == 1; }, 10s));
}

// The signal goes to the process, the loop runs on a thread of its own
// started after the signals were blocked: the callback runs there.
TEST_F(EventLoopSignals, ThreadOfTheLoopRunsTheCallback)
{
    std::atomic<bool> taken{false};
    std::thread::id ranOn;
    std::thread::id loopThread;
    bool delivered = false;
    std::thread runner([&] {
        loopThread = std::this_thread::get_id();
        Vsk_EventLoop loop;
        if (loop.OnSignal(SIGUSR2, [&](int) { ranOn = std::this_thread::get_id(); delivered = true; }) != 0)
            return;
        taken = true;
        loop.RunUntil([&] { return delivered; }, 10s);
    });
    for (int i = 0; i < 10000 && !taken; ++i)  // hang guard: 10 s
        std::this_thread::sleep_for(1ms);
    if (!taken) {
        runner.join();
        FAIL() << "the loop's thread could not take the signal";
    }
    ::kill(::getpid(), SIGUSR2);
    runner.join();
    EXPECT_TRUE(delivered);
    EXPECT_EQ(ranOn, loopThread);
    EXPECT_NE(ranOn, std::this_thread::get_id());
}

}  // namespace

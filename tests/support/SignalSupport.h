// Signals in a test: raised at the test's own thread, looked for among the
// pending ones, and a fixture that blocks the two the tests use (a loop's
// signalfd needs them blocked) and leaves none pending for the next case.
#pragma once

#include "framework/Vsk_EventLoop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

namespace ipctest {

// The signal to this very thread, as raise() does; tgkill keeps it from
// going to any other thread of the test program.
inline void RaiseHere(int signum)
{
    ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(::syscall(SYS_gettid)), signum);
}

inline bool Pending(int signum)
{
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, signum) == 1;
}

class BlockedSignalsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Vsk_BlockSignals({SIGUSR1, SIGUSR2}), 0); }
    // Nothing a case raised is left for the next case of the same process.
    void TearDown() override
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigaddset(&set, SIGUSR2);
        const timespec none{0, 0};
        while (::sigtimedwait(&set, nullptr, &none) > 0) {
        }
    }
};

}  // namespace ipctest

// IPC_AceReactor's signal handlers, taken through the engine's OnSignal:
// handle_signal runs in a round of handle_events on the reactor's thread;
// the signal-number and signal-set forms; removal by remove_handler and by
// -1 from handle_signal; one reactor per signal in the process, given back
// by close.
#include "IPC/IPC_AceReactor.h"
#include "framework/Vsk_EventLoop.h"
#include "support/SignalSupport.h"

#include <ace/Signal.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records its signal upcalls and the closes that follow them.
class SignalRecorder : public ACE_Event_Handler {
public:
    int handle_signal(int signum, siginfo_t* info, ucontext_t*) override
    {
        signals.push_back(signum);
        threads.push_back(std::this_thread::get_id());
        infoGiven = infoGiven || info != nullptr;
        if (onSignal)
            onSignal();
        return result;
    }
    int handle_close(ACE_HANDLE h, ACE_Reactor_Mask mask) override
    {
        closes.push_back({h, mask});
        return 0;
    }

    std::vector<int> signals;
    std::vector<std::thread::id> threads;
    std::vector<std::pair<ACE_HANDLE, ACE_Reactor_Mask>> closes;
    bool infoGiven = false;
    int result = 0;
    std::function<void()> onSignal;
};

// One round with a generous limit (a hang guard): its answer.
int round(ACE_Reactor& reactor)
{
    ACE_Time_Value wait(10);
    return reactor.handle_events(wait);
}

using AceReactorSignals = ipctest::BlockedSignalsTest;

// Each signal reaches its handler in a round that answers one upcall, on
// this thread; a second registration replaces the handler and hands back
// the previous one; the set form registers every member.
TEST_F(AceReactorSignals, HandleSignalRunsInARoundOfTheReactor)
{
    SignalRecorder first, second;  // outlive the reactor, whose close calls them
    IPC_AceReactor reactor;
    ACE_Event_Handler* old = &second;
    ASSERT_EQ(reactor.register_handler(SIGUSR1, &first, nullptr, &old), 0);
    EXPECT_EQ(old, nullptr);
    ipctest::RaiseHere(SIGUSR1);
    EXPECT_EQ(round(reactor), 1);
    EXPECT_EQ(first.signals, std::vector<int>{SIGUSR1});
    EXPECT_EQ(first.threads, std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_FALSE(first.infoGiven);

    ACE_Sig_Set both;
    both.sig_add(SIGUSR1);
    both.sig_add(SIGUSR2);
    ASSERT_EQ(reactor.register_handler(both, &second), 0);
    ACE_Event_Handler* found = nullptr;
    ASSERT_EQ(reactor.handler(SIGUSR1, &found), 0);
    EXPECT_EQ(found, &second);
    ASSERT_EQ(reactor.handler(SIGUSR2, &found), 0);
    EXPECT_EQ(found, &second);
    ipctest::RaiseHere(SIGUSR2);
    ipctest::RaiseHere(SIGUSR1);
    EXPECT_EQ(round(reactor), 2);
    EXPECT_EQ(second.signals, (std::vector<int>{SIGUSR1, SIGUSR2}));
    EXPECT_EQ(first.signals.size(), 1u) << "the replaced handler was called";
    EXPECT_TRUE(first.closes.empty());
    EXPECT_TRUE(second.closes.empty());
}

// -1 from handle_signal and remove_handler remove the handler and close it
// with SIGNAL_MASK; remove_handler answers 0 for a signal without a handler
// and -1 for a number out of range. A removed signal stays pending.
TEST_F(AceReactorSignals, RemovedByMinusOneAndByRemoveHandler)
{
    SignalRecorder quits, stays;
    IPC_AceReactor reactor;
    quits.result = -1;
    ASSERT_EQ(reactor.register_handler(SIGUSR1, &quits), 0);
    ASSERT_EQ(reactor.register_handler(SIGUSR2, &stays), 0);
    ipctest::RaiseHere(SIGUSR1);
    EXPECT_EQ(round(reactor), 1);
    ASSERT_EQ(quits.closes.size(), 1u);
    EXPECT_EQ(quits.closes[0].first, ACE_INVALID_HANDLE);
    EXPECT_EQ(quits.closes[0].second, ACE_Event_Handler::SIGNAL_MASK);
    errno = 0;
    EXPECT_EQ(reactor.handler(SIGUSR1, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    ipctest::RaiseHere(SIGUSR1);
    ACE_Time_Value brief(0, 50000);
    EXPECT_EQ(reactor.handle_events(brief), 0);
    EXPECT_EQ(quits.signals.size(), 1u);
    EXPECT_TRUE(ipctest::Pending(SIGUSR1));

    EXPECT_EQ(reactor.remove_handler(SIGUSR2, nullptr), 0);
    EXPECT_EQ(reactor.handler(SIGUSR2, nullptr), -1);
    ASSERT_EQ(stays.closes.size(), 1u);
    EXPECT_EQ(stays.closes[0].second, ACE_Event_Handler::SIGNAL_MASK);
    EXPECT_EQ(reactor.remove_handler(SIGUSR2, nullptr), 0);
    ACE_Sig_Set none;
    none.sig_add(SIGUSR2);
    EXPECT_EQ(reactor.remove_handler(none), 0);
    EXPECT_EQ(stays.closes.size(), 1u) << "closed without a handler";
    errno = 0;
    EXPECT_EQ(reactor.remove_handler(NSIG, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    // Taken afresh, the pending signal comes to the new handler, which
    // removes itself from inside its own upcall.
    stays.onSignal = [&] { EXPECT_EQ(reactor.remove_handler(SIGUSR1, nullptr), 0); };
    ASSERT_EQ(reactor.register_handler(SIGUSR1, &stays), 0);
    EXPECT_EQ(round(reactor), 1);
    EXPECT_EQ(stays.signals, std::vector<int>{SIGUSR1});
    EXPECT_EQ(reactor.handler(SIGUSR1, nullptr), -1);
    EXPECT_EQ(stays.closes.size(), 2u);
}

// close gives every signal back with handle_close; a handler that counts
// references holds one while registered and is released when replaced.
TEST_F(AceReactorSignals, CloseAndReferences)
{
    struct Counted : SignalRecorder {
        Counted() { reference_counting_policy().value(Reference_Counting_Policy::ENABLED); }
        Reference_Count add_reference() override { return ++refs; }
        Reference_Count remove_reference() override { return --refs; }
        Reference_Count refs = 1;
    };
    Counted a, b;
    {
        IPC_AceReactor reactor;
        ASSERT_EQ(reactor.register_handler(SIGUSR1, &a), 0);
        EXPECT_EQ(a.refs, 2);
        ACE_Event_Handler* old = nullptr;
        ASSERT_EQ(reactor.register_handler(SIGUSR1, &b, nullptr, &old), 0);
        EXPECT_EQ(old, &a);
        EXPECT_EQ(a.refs, 1);
        EXPECT_TRUE(a.closes.empty()) << "a replaced handler is not closed";
        ipctest::RaiseHere(SIGUSR1);
        EXPECT_EQ(round(reactor), 1);
        EXPECT_EQ(b.refs, 2);
        ASSERT_EQ(reactor.register_handler(SIGUSR2, &a), 0);
        reactor.close();
        EXPECT_EQ(a.refs, 1);
        EXPECT_EQ(b.refs, 1);
        ASSERT_EQ(a.closes.size(), 1u);
        ASSERT_EQ(b.closes.size(), 1u);
        EXPECT_EQ(b.closes[0].second, ACE_Event_Handler::SIGNAL_MASK);
    }
    Vsk_EventLoop loop;
    EXPECT_EQ(loop.OnSignal(SIGUSR1, [](int) {}), 0) << "close kept the signal";
    EXPECT_EQ(loop.OnSignal(SIGUSR2, [](int) {}), 0) << "close kept the signal";
    EXPECT_EQ(b.signals, std::vector<int>{SIGUSR1});
}

// A signal belongs to one reactor or loop of the process: another's claim
// is refused until close gives it back. Null handlers and signals the
// engine cannot read are refused; a set with one of them registers the
// rest and answers -1.
TEST_F(AceReactorSignals, OneReactorPerSignal)
{
    SignalRecorder h;
    IPC_AceReactor second;
    Vsk_EventLoop loop;
    {
        IPC_AceReactor first;
        ASSERT_EQ(first.register_handler(SIGUSR1, &h), 0);
        errno = 0;
        EXPECT_EQ(second.register_handler(SIGUSR1, &h), -1);
        EXPECT_EQ(errno, EBUSY);
        errno = 0;
        EXPECT_EQ(loop.OnSignal(SIGUSR1, [](int) {}), -1);
        EXPECT_EQ(errno, EBUSY);
        first.close();
        EXPECT_EQ(loop.OnSignal(SIGUSR1, [](int) {}), 0) << "close kept the signal";
        EXPECT_EQ(loop.OnSignal(SIGUSR1, nullptr), 0);
    }
    const struct {
        int signum;
        ACE_Event_Handler* handler;
    } refused[] = {{SIGKILL, &h}, {SIGSTOP, &h}, {0, &h}, {NSIG, &h}, {SIGUSR1, nullptr}};
    for (const auto& c : refused) {
        errno = 0;
        EXPECT_EQ(second.register_handler(c.signum, c.handler), -1) << c.signum;
        EXPECT_EQ(errno, EINVAL) << c.signum;
    }
    ACE_Sig_Set mixed;
    mixed.sig_add(SIGKILL);
    mixed.sig_add(SIGUSR2);
    EXPECT_EQ(second.register_handler(mixed, &h), -1);
    ACE_Event_Handler* found = nullptr;
    EXPECT_EQ(second.handler(SIGUSR2, &found), 0);
    EXPECT_EQ(found, &h);
}

// The signal goes to the process; the reactor runs its event loop on a
// thread started after the signals were blocked, and handle_signal runs
// there and ends the loop.
TEST_F(AceReactorSignals, ThreadOfTheReactorRunsHandleSignal)
{
    std::atomic<bool> taken{false};
    std::thread::id loopThread;
    SignalRecorder h;
    std::thread runner([&] {
        loopThread = std::this_thread::get_id();
        IPC_AceReactor reactor;
        h.onSignal = [&] { reactor.end_reactor_event_loop(); };
        if (reactor.register_handler(SIGUSR2, &h) != 0)
            return;
        taken = true;
        ACE_Time_Value limit(10);  // hang guard
        reactor.run_reactor_event_loop(limit);
    });
    for (int i = 0; i < 10000 && !taken; ++i)  // hang guard: 10 s
        std::this_thread::sleep_for(1ms);
    if (!taken) {
        runner.join();
        FAIL() << "the reactor's thread could not take the signal";
    }
    ::kill(::getpid(), SIGUSR2);
    runner.join();
    EXPECT_EQ(h.signals, std::vector<int>{SIGUSR2});
    EXPECT_EQ(h.threads, std::vector<std::thread::id>{loopThread});
}

}  // namespace

/*
 * Forwards the public loop calls to a Vsk_LoopCore, deciding here only how its rounds are repeated
 * and which durations reach its timers. Run and RunUntil repeat the core's RunOnce until their own
 * condition ends them or a round returns a negative result. Timers count from Vsk_ClockNow(),
 * which can be replaced, while RunUntil measures its limit on the steady clock directly. The
 * signal functions at the end need no loop: they change the calling thread's mask.
 */
#include "framework/Vsk_EventLoop.h"

#include "framework/engine/Vsk_LoopCore.h"
#include "framework/engine/Vsk_ClockSeam.h"

#include <cerrno>
#include <climits>
#include <pthread.h>
#include <type_traits>
#include <utility>

static_assert(std::is_same_v<Vsk_EventLoop::TimerId, Vsk_TimerQueue::TimerId>);
static_assert(std::is_same_v<Vsk_EventLoop::HookId, Vsk_PreWaitHooks::HookId>);

Vsk_EventLoop::Vsk_EventLoop() : core_(std::make_unique<Vsk_LoopCore>()) {}

Vsk_EventLoop::~Vsk_EventLoop() = default;

void Vsk_EventLoop::Select(Vsk_Listener* listener, SOCKET fd, unsigned short conditions)
{
    core_->Watch(listener, fd, conditions, true);
}

int Vsk_EventLoop::Watch(Vsk_Listener* listener, SOCKET fd, unsigned short conditions)
{
    return core_->Watch(listener, fd, conditions, false);
}

int Vsk_EventLoop::WatchAfresh(Vsk_Listener* listener, SOCKET fd, unsigned short conditions)
{
    return core_->WatchAfresh(listener, fd, conditions);
}

int Vsk_EventLoop::RunOnce(int timeoutMs)
{
    return core_->RunOnce(timeoutMs);
}

bool Vsk_EventLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    while (!done()) {
        // Rounded up, so that 0.4 ms left still waits 1 ms; cut to 0, it would end the loop before
        // the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        // A limit beyond INT_MAX milliseconds is served in several rounds, since the time left is
        // worked out afresh before each.
        if (core_->RunOnce(left > INT_MAX ? INT_MAX : static_cast<int>(left)) < 0)
            break;
    }
    // Asked once more because the round that failed may have fulfilled it. done must therefore
    // bear a further call after it has returned true.
    return done();
}

void Vsk_EventLoop::Run()
{
    while (!core_->Stopped()) {
        if (core_->RunOnce(-1) < 0)
            break;
    }
    // Cleared on leaving, not on entry, so that a stop already pending when Run starts is still
    // seen by the first test.
    core_->ClearStop();
}

void Vsk_EventLoop::Stop()
{
    core_->Stop();
}

std::size_t Vsk_EventLoop::WatchCount() const
{
    return core_->WatchCount();
}

Vsk_EventLoop::TimerId Vsk_EventLoop::RunAfter(std::chrono::milliseconds delay, std::function<void()> fn)
{
    if (delay < std::chrono::milliseconds::zero())
        delay = std::chrono::milliseconds::zero();
    return core_->Timers().Start(Vsk_ClockNow() + delay, Vsk_TimerQueue::Clock::duration::zero(),
                                 std::move(fn));
}

Vsk_EventLoop::TimerId Vsk_EventLoop::RunEvery(std::chrono::milliseconds period, std::function<void()> fn)
{
    // A zero period is what RunAfter passes for a timer that runs once, so a repeating one gets at
    // least 1 ms.
    if (period < std::chrono::milliseconds(1))
        period = std::chrono::milliseconds(1);
    return core_->Timers().Start(Vsk_ClockNow() + period, period, std::move(fn));
}

bool Vsk_EventLoop::CancelTimer(TimerId id)
{
    return core_->Timers().Cancel(id);
}

void Vsk_EventLoop::Post(std::function<void()> fn)
{
    core_->Post(std::move(fn));
}

bool Vsk_EventLoop::IsInLoopThread() const
{
    return core_->IsInLoopThread();
}

Vsk_EventLoop::HookId Vsk_EventLoop::AddPreWait(std::function<bool()> fn)
{
    return core_->Hooks().Add(std::move(fn));
}

void Vsk_EventLoop::RemovePreWait(HookId id)
{
    core_->Hooks().Remove(id);
}

void Vsk_EventLoop::SetBusyPoll(std::chrono::microseconds spin)
{
    core_->SetBusyPoll(spin < std::chrono::microseconds::zero() ? std::chrono::microseconds::zero() : spin);
}

void Vsk_EventLoop::Closing(SOCKET fd)
{
    Vsk_LoopCore::Closing(fd);
}

void Vsk_EventLoop::SetGatheringDevices(bool on)
{
    core_->Devices().SetGathering(on);
}

bool Vsk_EventLoop::GatheringDevices() const
{
    return core_->Devices().Gathering();
}

bool Vsk_EventLoop::GathersOnThisThread()
{
    return Vsk_LoopCore::GathersOnThisThread();
}

int Vsk_EventLoop::OnSignal(int signum, std::function<void(int)> fn)
{
    return core_->OnSignal(signum, std::move(fn));
}

int Vsk_BlockSignals(const sigset_t& signals)
{
    // pthread_sigmask returns its error number instead of setting errno, hence the copy below.
    const int error = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

int Vsk_BlockSignals(std::initializer_list<int> signals)
{
    sigset_t set;
    sigemptyset(&set);
    // The set is complete before the mask is touched: one invalid number leaves all signals as
    // they were.
    for (const int signum : signals)
        if (sigaddset(&set, signum) != 0)
            return -1;  // errno EINVAL
    return Vsk_BlockSignals(set);
}

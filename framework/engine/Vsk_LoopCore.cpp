#include "framework/engine/Vsk_LoopCore.h"

#include "framework/Com_GatheringDevice.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_Listener.h"
#include "framework/Vsk_SocketPlatform.h"
#include "framework/engine/Vsk_LoopRegistry.h"
#include "framework/engine/Vsk_ClockSeam.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <sys/epoll.h>
#include <time.h>

Vsk_ClockFunction VskGClockSeam = nullptr;

namespace {

using L = Vsk_Listener;
using Slot = Vsk_EpollPoller::Slot;

constexpr std::size_t kInitialEvents = 64;
constexpr std::size_t kMaxEvents = 4096;

std::uint32_t epollEvents(unsigned short conditions)
{
    std::uint32_t events = 0;
    if (conditions & L::IN)
        events |= EPOLLIN;
    if (conditions & L::OUT)
        events |= EPOLLOUT;
    return events;
}

// The coarse clock is the steady clock as of the last tick, a few ns to read
// where the steady clock costs tens: it trails by at most its resolution,
// taken here with a second's margin for a tick that comes late. -1: none.
std::int64_t coarse_lag_ns()
{
    timespec res{};
    if (::clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0 || res.tv_sec != 0)
        return -1;
    return res.tv_nsec + 1000000000;
}

const std::int64_t kCoarseLagNs = coarse_lag_ns();

// No timer can be due within `horizon` from now, as the coarse clock shows;
// false whenever it cannot tell. A virtual clock (the seam) is never judged
// so: its time is only what it answers.
bool none_due_within(const Vsk_TimerQueue& timers, std::chrono::milliseconds horizon)
{
    timespec now{};
    if (VskGClockSeam != nullptr || kCoarseLagNs < 0 || ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0)
        return false;
    const std::chrono::steady_clock::time_point coarse(std::chrono::seconds(now.tv_sec) +
                                                       std::chrono::nanoseconds(now.tv_nsec));
    return timers.NextDue() - coarse > std::chrono::nanoseconds(kCoarseLagNs) + horizon;
}

Com_INetDevice* gatheringFactory(Vsk_SocketWrapper& socket, Com_INetDevice::Type type)
{
    if (type != Com_INetDevice::PLAIN || !Vsk_LoopCore::GathersOnThisThread())
        return nullptr;
    return new Com_GatheringDevice(socket);
}

}  // namespace

Vsk_LoopCore::Vsk_LoopCore()
    : devices_(*this, Vsk_EventLoop::kOrphanLimit), output_(poller_, devices_), owner_(std::this_thread::get_id())
{
    if (poller_.Valid() && posted_.WakeFd() >= 0)
        poller_.AddWake(posted_.WakeFd());
    events_.resize(kInitialEvents);
    // The layers below hold no pointer up: the engine installs how they
    // reach it.
    Com_INetDevice::SetFactory(&gatheringFactory);
    Vsk_SetCloseHook(&close_hook);
    Vsk_DeviceDriver::SetFinder(&driver_of);
    Vsk_LoopRegistry::Add(this);
}

Vsk_LoopCore::~Vsk_LoopCore()
{
    // Devices that outlive the loop go on as direct ones; handed-over output
    // gets a last chance, then its socket closes as it would have.
    devices_.EngineGone();
    Vsk_LoopRegistry::Remove(this);
}

// ------------------------------------------------------------------ interest

int Vsk_LoopCore::watch(Vsk_Listener* listener, SOCKET fd, unsigned short conditions, bool keepRefused,
                        bool afresh)
{
    if (fd > static_cast<SOCKET>(INT_MAX)) {
        errno = EBADF;
        return -1;
    }
    const int n = static_cast<int>(fd);
    conditions &= L::INOUT;
    if (conditions == 0 || listener == nullptr) {
        // Afresh, nothing wanted ends whatever watch fd has.
        withdraw(n, afresh ? nullptr : listener);
        return 0;
    }
    Slot& s = poller_.Grow(n);
    if (afresh)
        return start_watch(n, listener, conditions, keepRefused);

    if (s.listener == listener && !s.failed) {
        change_watch(n, s, conditions);
        return 0;
    }
    if (s.listener == nullptr && s.registered && s.holder == listener) {
        resume_watch(n, s, listener, conditions);
        return 0;
    }
    return start_watch(n, listener, conditions, keepRefused);
}

void Vsk_LoopCore::withdraw(int fd, Vsk_Listener* listener)
{
    if (static_cast<std::size_t>(fd) >= poller_.Size())
        return;
    Slot& s = poller_.At(fd);
    if (s.listener == nullptr) {
        if (listener == nullptr)
            s.holder = nullptr;
        return;
    }
    // Only the watch's own listener withdraws it: a late withdrawal of a
    // closed socket must not end the watch of a newer socket that got the
    // same number.
    if (listener != nullptr && s.listener != listener)
        return;
    // A withdrawal that names no listener, or one inside the socket's own
    // output event (as a close after a completed send looks), may be
    // followed by a new socket under the number.
    end_watch(fd, s, listener == nullptr || output_.InEvent(fd));
}

int Vsk_LoopCore::start_watch(int fd, Vsk_Listener* listener, unsigned short conditions, bool keepRefused)
{
    Slot& s = poller_.At(fd);
    const bool watching = s.listener != nullptr;
    s.out.pending = false;
    s.since = epoch_;
    if (poller_.RegisterAtOnce(fd, epollEvents(conditions) | (s.InternalOutput() ? EPOLLOUT : 0u)) != 0) {
        const int error = errno;
        if (!keepRefused) {
            if (watching)
                --active_;
            set_listener(fd, nullptr);
            s.holder = nullptr;
            s.wanted = 0;
            s.failed = false;
            errno = error;
            return -1;
        }
        if (!watching)
            ++active_;
        set_listener(fd, listener);
        s.holder = nullptr;
        s.wanted = conditions;
        poller_.NoteFailed(fd);
        return 0;
    }
    if (!watching)
        ++active_;
    set_listener(fd, listener);
    s.holder = listener;
    s.wanted = conditions;
    s.failed = false;
    poller_.NoteFresh(fd);
    return 0;
}

// ------------------------------------------------------------------- rounds

int Vsk_LoopCore::wait_timeout(int limitMs, bool nested)
{
    if (!poller_.Failed().empty())
        return 0;
    if (nested)
        return limitMs;
    if (output_.Ready() || devices_.Holding() || hookReady_ || posted_.Pending())
        return 0;
    if (timers_.Empty())
        return limitMs;
    // A wait that ends at its limit before any timer is due needs no time
    // read: a loop with only distant deadlines pending waits as cheaply as
    // one without.
    if (limitMs >= 0 && none_due_within(timers_, std::chrono::milliseconds(limitMs)))
        return limitMs;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.NextDue() -
                                                                   Vsk_ClockNow()).count();
    if (left <= 0)
        return 0;
    const int ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    return limitMs < 0 || ms < limitMs ? ms : limitMs;
}

int Vsk_LoopCore::wait(epoll_event* events, int capacity, int timeoutMs)
{
    if (busyPoll_.count() == 0 || timeoutMs == 0)
        return poller_.Wait(events, capacity, timeoutMs);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::duration spin = busyPoll_;
    if (timeoutMs > 0 && std::chrono::milliseconds(timeoutMs) < spin)
        spin = std::chrono::milliseconds(timeoutMs);
    Clock::time_point now = start;
    do {
        const int ready = poller_.Wait(events, capacity, 0);
        if (ready != 0)
            return ready;
        now = Clock::now();
    } while (now - start < spin);
    if (timeoutMs < 0)
        return poller_.Wait(events, capacity, -1);
    const auto left = timeoutMs - std::chrono::ceil<std::chrono::milliseconds>(now - start).count();
    return left > 0 ? poller_.Wait(events, capacity, static_cast<int>(left)) : 0;
}

int Vsk_LoopCore::RunOnce(int timeoutMs)
{
    if (!poller_.Valid() || posted_.WakeFd() < 0) {
        errno = EBADF;
        return -1;
    }
    const bool nested = depth_ > 0;
    if (!nested && !IsInLoopThread())
        owner_.store(std::this_thread::get_id());
    ++round_;
    poller_.ApplyChanges(epoch_, &internal_failed, this);
    poller_.CheckFresh();

    std::array<epoll_event, 32> local;
    epoll_event* events = nested ? local.data() : events_.data();
    const int capacity = static_cast<int>(nested ? local.size() : events_.size());
    int ready = 0;
    if (!nested)
        output_.Prune();
    // Also output gathered outside a round (a read made before the loop ran
    // can write: a TLS handshake does), which would otherwise wait for the
    // wait to end.
    if (devices_.Flushing() && (nested || heldRounds_ == 0))
        devices_.FlushDevices();
    const int timeout = wait_timeout(timeoutMs, nested);
    // Output held over from the last round goes out before a wait that may
    // block (or spin).
    if (heldRounds_ > 0 && !nested && timeout != 0) {
        heldRounds_ = 0;
        if (devices_.Flushing())
            devices_.FlushDevices();
    }
    if (timeout == 0 && !nested && poller_.Failed().empty() && output_.MaySkipWait(devices_.Holding())) {
        output_.SkipWait();
    } else {
        output_.StartWait();
        ready = nested ? poller_.Wait(events, capacity, timeout) : wait(events, capacity, timeout);
        if (ready < 0)
            return errno == EINTR ? 0 : -1;
        output_.Waited();
    }
    const std::uint64_t epoch = ++epoch_;

    ++depth_;
    int calls = dispatch(events, ready, epoch);
    calls += report_failures(epoch, nested);
    if (!nested) {
        if (devices_.Holding())
            calls += devices_.DeliverHeld();
        calls += output_.Answer(round_);
        if (ready == capacity && events_.size() < kMaxEvents)
            events_.resize(events_.size() * 2);
        if (!timers_.Empty() && !none_due_within(timers_, std::chrono::milliseconds(0)))
            timers_.RunDue(Vsk_ClockNow());
        posted_.RunBatch();
        hookReady_ = hooks_.Run();
        if (devices_.Flushing())
            flush_or_hold();
        else
            heldRounds_ = 0;
    }
    --depth_;
    return calls;
}

void Vsk_LoopCore::flush_or_hold()
{
    // A hook that left work ready makes the next round skip the wait, and
    // what that work writes (the rest of a message whose first part went out
    // here, as the reactor's write notifications split it) joins this
    // round's output in one system call. A Stop ends the rounds: nothing is
    // held then.
    if (hookReady_ && heldRounds_ < kMaxHeldRounds && !stopped_.load(std::memory_order_relaxed)) {
        ++heldRounds_;
        return;
    }
    heldRounds_ = 0;
    devices_.FlushDevices();
}

int Vsk_LoopCore::dispatch(const epoll_event* events, int count, std::uint64_t epoch)
{
    int calls = 0;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 >= Vsk_EpollPoller::kSignalTag) {
            if (events[i].data.u64 == Vsk_EpollPoller::kWakeTag)
                posted_.Drain();
            else
                signals_->Deliver();
            continue;
        }
        const int fd = static_cast<int>(events[i].data.u64);
        const std::uint32_t revents = events[i].events;
        const bool failed = (revents & (EPOLLERR | EPOLLHUP)) != 0;
        if ((revents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && poller_.At(fd).InternalOutput())
            devices_.FlushInternal(fd);
        // Every check re-reads the slot: a callback may have changed or
        // withdrawn this watch, destroyed its listener, or grown the table.
        Vsk_Listener* listener = poller_.At(fd).listener;
        if (listener == nullptr) {
            // Nobody wants it: dropped before the next wait, so that a
            // hang-up cannot keep waking the loop.
            poller_.NoteChange(fd);
            continue;
        }
        const std::uint64_t since = poller_.At(fd).since;
        if (((revents & EPOLLIN) || failed) && since < epoch && (poller_.At(fd).wanted & L::IN)) {
            ++calls;
            listener->NetEvent(static_cast<SOCKET>(fd), L::IN);
        }
        const Slot& s = poller_.At(fd);
        if (((revents & EPOLLOUT) || failed) && s.listener != nullptr && s.since < epoch &&
            (s.wanted & L::OUT) && s.out.round != round_) {
            calls += output_.Dispatch(fd, s.listener, round_);
        }
    }
    return calls;
}

int Vsk_LoopCore::report_failures(std::uint64_t epoch, bool nested)
{
    int calls = 0;
    const std::size_t count = poller_.Failed().size();
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = poller_.Failed()[i];
        const Slot& s = poller_.At(fd);
        Vsk_Listener* listener = s.listener;
        if (!s.failed || listener == nullptr || s.since >= epoch)
            continue;
        if (s.wanted & L::IN) {
            ++calls;
            listener->NetEvent(static_cast<SOCKET>(fd), L::IN);
        }
        const Slot& after = poller_.At(fd);
        if (after.failed && after.listener != nullptr && after.since < epoch && (after.wanted & L::OUT) &&
            after.out.round != round_) {
            calls += output_.Dispatch(fd, after.listener, round_);
        }
    }
    if (nested)
        return calls;
    std::size_t kept = 0;
    for (const int fd : poller_.Failed()) {
        Slot& s = poller_.At(fd);
        s.failedListed = s.failed && s.listener != nullptr;
        if (s.failedListed)
            poller_.Failed()[kept++] = fd;
    }
    poller_.Failed().resize(kept);
    return calls;
}

int Vsk_LoopCore::OnSignal(int signum, std::function<void(int)> fn)
{
    if (!signals_)
        signals_ = std::make_unique<Vsk_SignalWatch>(poller_);
    return signals_->Set(signum, std::move(fn));
}

void Vsk_LoopCore::Stop()
{
    if (IsInLoopThread())
        stopped_.store(true);
    else
        posted_.WakeSetting(stopped_);
}

// ------------------------------------------------------------ closed numbers

void Vsk_LoopCore::Closing(SOCKET fd)
{
    if (fd > static_cast<SOCKET>(INT_MAX))
        return;
    Vsk_LoopRegistry::FindOnThisThread(
        [](Vsk_LoopCore& core, int n) {
            core.closing(n);
            return false;
        },
        static_cast<int>(fd));
}

void Vsk_LoopCore::closing(int fd)
{
    if (static_cast<std::size_t>(fd) >= poller_.Size())
        return;
    poller_.Forget(fd);
    Slot& s = poller_.At(fd);
    s.holder = nullptr;
    s.out.pending = false;
    if (s.listener != nullptr) {
        s.since = epoch_;
        poller_.NoteFailed(fd);
    }
    devices_.HandOver(fd);
}

bool Vsk_LoopCore::close_hook(SOCKET fd)
{
    Closing(fd);
    // Output still on its way that a loop sends: that loop closes after it.
    if (fd > static_cast<SOCKET>(INT_MAX))
        return false;
    return Vsk_LoopRegistry::FindOnThisThread(
               [](Vsk_LoopCore& core, int n) { return core.devices_.TakesClose(n); }, static_cast<int>(fd)) !=
           nullptr;
}

// ------------------------------------------------------------ gathering devices

bool Vsk_LoopCore::GathersOnThisThread()
{
    return Vsk_LoopRegistry::FindOnThisThread([](Vsk_LoopCore& core, int) { return core.devices_.Gathering(); },
                                              0) != nullptr;
}

Vsk_DeviceDriver* Vsk_LoopCore::driver_of(int fd)
{
    Vsk_LoopCore* core =
        Vsk_LoopRegistry::FindOnThisThread([](Vsk_LoopCore& c, int n) { return c.devices_.Drives(n); }, fd);
    return core != nullptr ? &core->devices_ : nullptr;
}

void Vsk_LoopCore::internal_failed(void* core, int fd)
{
    static_cast<Vsk_LoopCore*>(core)->devices_.InternalFailed(fd);
}

void Vsk_LoopCore::WatchOutput(int fd, bool on)
{
    poller_.Grow(fd).internal = on;
    poller_.NoteChange(fd);
}

bool Vsk_LoopCore::ReportHeldInput(int fd)
{
    if (static_cast<std::size_t>(fd) >= poller_.Size())
        return false;
    const Slot& s = poller_.At(fd);
    if (s.listener == nullptr || !(s.wanted & L::IN) || s.failed)
        return false;
    s.listener->NetEvent(static_cast<SOCKET>(fd), L::IN);
    return true;
}

std::uint64_t Vsk_LoopCore::StartTimer(std::chrono::milliseconds delay, std::function<void()> fn)
{
    return timers_.Start(Vsk_ClockNow() + delay, Vsk_TimerQueue::Clock::duration::zero(),
                         std::move(fn));
}

void Vsk_LoopCore::CancelTimer(std::uint64_t id)
{
    timers_.Cancel(id);
}

#include "framework/Vsk_EventLoop.h"

#include "framework/Com_GatheringDevice.h"
#include "framework/Vsk_Listener.h"
#include "framework/Vsk_LoopRegistry.h"
#include "framework/Vsk_SocketLayer.h"

#include <array>
#include <cerrno>
#include <climits>
#include <sys/epoll.h>
#include <unistd.h>
#include <utility>

// The output event being dispatched; withdrawals inside it end the watch.
struct Vsk_EventLoop::OutputEvent {
    int fd;
    OutputEvent* outer;
    bool gathered;  // a device took a write without a system call
};

namespace {

using L = Vsk_Listener;

constexpr std::size_t kInitialEvents = 64;
constexpr std::size_t kMaxEvents = 4096;

// Rounds in a row whose only work is output answered without the kernel may
// skip the wait: a writer that sends message after message then costs one
// wait per this many transfers, and every other descriptor is waited for
// again after at most this many rounds.
constexpr int kMaxRoundsWithoutWait = 16;

std::uint32_t epollEvents(unsigned short conditions)
{
    std::uint32_t events = 0;
    if (conditions & L::IN)
        events |= EPOLLIN;
    if (conditions & L::OUT)
        events |= EPOLLOUT;
    return events;
}

Com_INetDevice* gatheringFactory(Vsk_SocketWrapper& socket, Com_INetDevice::Type type)
{
    if (type != Com_INetDevice::PLAIN || !Vsk_EventLoop::GathersOnThisThread())
        return nullptr;
    return new Com_GatheringDevice(socket);
}

}  // namespace

Vsk_EventLoop::Vsk_EventLoop() : devices_(poller_, pool_, timers_), owner_(std::this_thread::get_id())
{
    if (poller_.Valid() && posted_.WakeFd() >= 0)
        poller_.AddWake(posted_.WakeFd());
    events_.resize(kInitialEvents);
    Com_INetDevice::SetFactory(&gatheringFactory);
    Vsk_LoopRegistry::Add(this);
}

Vsk_EventLoop::~Vsk_EventLoop()
{
    // Devices that outlive the loop go on as direct ones; handed-over output
    // gets a last chance, then its socket closes as it would have.
    devices_.LoopGone();
    Vsk_LoopRegistry::Remove(this);
}

// ------------------------------------------------------------------ interest

void Vsk_EventLoop::Select(Vsk_Listener* listener, SOCKET fd, unsigned short conditions)
{
    watch(listener, fd, conditions, true);
}

int Vsk_EventLoop::Watch(Vsk_Listener* listener, SOCKET fd, unsigned short conditions)
{
    return watch(listener, fd, conditions, false);
}

int Vsk_EventLoop::watch(Vsk_Listener* listener, SOCKET fd, unsigned short conditions, bool keepRefused)
{
    if (fd > static_cast<SOCKET>(INT_MAX)) {
        errno = EBADF;
        return -1;
    }
    const int n = static_cast<int>(fd);
    conditions &= L::INOUT;
    if (conditions == 0 || listener == nullptr) {
        withdraw(n, listener);
        return 0;
    }
    Slot& s = poller_.Grow(n);

    if (s.listener == listener && !s.failed) {
        const unsigned short before = s.wanted;
        s.wanted = conditions;
        if (!(conditions & L::OUT))
            s.out.pending = false;
        else if (!(before & L::OUT))
            want_output(n);
        poller_.NoteChange(n);
        return 0;
    }
    if (s.listener == nullptr && s.registered && s.holder == listener) {
        // Its own withdrawal earlier in this round: the watch goes on with
        // the registration, and only the net change reaches the kernel. The
        // events of the latest wait were polled before and stay unreported.
        s.listener = listener;
        s.wanted = conditions;
        s.since = epoch_;
        ++active_;
        if (conditions & L::OUT)
            want_output(n);
        poller_.NoteChange(n);
        return 0;
    }
    return start_watch(n, listener, conditions, keepRefused);
}

void Vsk_EventLoop::withdraw(int fd, Vsk_Listener* listener)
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
    if (listener == nullptr || in_output_event(fd))
        s.holder = nullptr;
    s.listener = nullptr;
    s.wanted = 0;
    s.failed = false;
    s.out.pending = false;
    s.since = epoch_;
    --active_;
    poller_.NoteChange(fd);
}

int Vsk_EventLoop::start_watch(int fd, Vsk_Listener* listener, unsigned short conditions, bool keepRefused)
{
    Slot& s = poller_.At(fd);
    const bool watching = s.listener != nullptr;
    s.out.pending = false;
    s.since = epoch_;
    if (poller_.RegisterAtOnce(fd, epollEvents(conditions) | (poller_.At(fd).InternalOutput() ? EPOLLOUT : 0u)) != 0) {
        const int error = errno;
        if (!keepRefused) {
            if (watching)
                --active_;
            s.listener = nullptr;
            s.holder = nullptr;
            s.wanted = 0;
            s.failed = false;
            errno = error;
            return -1;
        }
        if (!watching)
            ++active_;
        s.listener = listener;
        s.holder = nullptr;
        s.wanted = conditions;
        poller_.NoteFailed(fd);
        return 0;
    }
    if (!watching)
        ++active_;
    s.listener = listener;
    s.holder = listener;
    s.wanted = conditions;
    s.failed = false;
    poller_.NoteFresh(fd);
    return 0;
}

void Vsk_EventLoop::want_output(int fd)
{
    Slot& s = poller_.At(fd);
    // A watch registered in this round may be a socket the kernel has not
    // been asked about yet (a connect in progress): the kernel answers.
    if (s.fresh || s.failed || !s.registered)
        return;
    s.out.pending = true;
    // Asked for outside its own output event: the next round waits first,
    // so that what else became ready is reported in the same round.
    if (!in_output_event(fd))
        output_.needsWait = true;
    if (!s.out.listed) {
        s.out.listed = true;
        output_.ready.push_back(fd);
    }
}

bool Vsk_EventLoop::in_output_event(int fd) const
{
    for (const OutputEvent* e = output_.event; e != nullptr; e = e->outer)
        if (e->fd == fd)
            return true;
    return false;
}

// ------------------------------------------------------------------- rounds

int Vsk_EventLoop::wait_timeout(int limitMs, bool nested)
{
    if (!poller_.Failed().empty())
        return 0;
    if (nested)
        return limitMs;
    if (!output_.ready.empty() || devices_.Holding() || hookReady_ || posted_.Pending())
        return 0;
    if (timers_.Empty())
        return limitMs;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.NextDue() -
                                                                   Vsk_TimerQueue::Clock::now()).count();
    if (left <= 0)
        return 0;
    const int ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    return limitMs < 0 || ms < limitMs ? ms : limitMs;
}

int Vsk_EventLoop::RunOnce(int timeoutMs)
{
    if (!poller_.Valid() || posted_.WakeFd() < 0) {
        errno = EBADF;
        return -1;
    }
    const bool nested = depth_ > 0;
    if (!nested && !IsInLoopThread())
        owner_.store(std::this_thread::get_id());
    ++round_;
    poller_.ApplyChanges(epoch_, &Vsk_DeviceDriver::InternalFailedAt, &devices_);
    poller_.CheckFresh();

    std::array<epoll_event, 32> local;
    epoll_event* events = nested ? local.data() : events_.data();
    const int capacity = static_cast<int>(nested ? local.size() : events_.size());
    int ready = 0;
    if (!nested)
        prune_output();
    // Also output gathered outside a round (a read made before the loop ran
    // can write: a TLS handshake does), which would otherwise wait for the
    // wait to end.
    if (devices_.Flushing())
        devices_.FlushDevices();
    const int timeout = wait_timeout(timeoutMs, nested);
    if (timeout == 0 && !nested && !output_.needsWait && poller_.Failed().empty() &&
        (!output_.ready.empty() || devices_.Holding()) &&
        output_.roundsWithoutWait < kMaxRoundsWithoutWait - 1) {
        ++output_.roundsWithoutWait;
    } else {
        output_.roundsWithoutWait = 0;
        ready = poller_.Wait(events, capacity, timeout);
        if (ready < 0)
            return errno == EINTR ? 0 : -1;
        output_.needsWait = false;
    }
    const std::uint64_t epoch = ++epoch_;

    ++depth_;
    int calls = dispatch(events, ready, epoch);
    calls += report_failures(epoch, nested);
    if (!nested) {
        if (devices_.Holding())
            calls += devices_.DeliverHeld();
        calls += answer_output();
        if (ready == capacity && events_.size() < kMaxEvents)
            events_.resize(events_.size() * 2);
        if (!timers_.Empty())
            timers_.RunDue(Vsk_TimerQueue::Clock::now());
        posted_.RunBatch();
        hookReady_ = hooks_.Run();
        if (devices_.Flushing())
            devices_.FlushDevices();
    }
    --depth_;
    return calls;
}

int Vsk_EventLoop::dispatch(const epoll_event* events, int count, std::uint64_t epoch)
{
    int calls = 0;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == Vsk_EpollPoller::kWakeTag) {
            posted_.Drain();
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
        if (((revents & EPOLLIN) || failed) && since < epoch &&
            (poller_.At(fd).wanted & L::IN)) {
            ++calls;
            listener->NetEvent(static_cast<SOCKET>(fd), L::IN);
        }
        const Slot& s = poller_.At(fd);
        if (((revents & EPOLLOUT) || failed) && s.listener != nullptr && s.since < epoch &&
            (s.wanted & L::OUT) && s.out.round != round_) {
            calls += dispatch_output(fd, s.listener);
        }
    }
    return calls;
}

int Vsk_EventLoop::report_failures(std::uint64_t epoch, bool nested)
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
            calls += dispatch_output(fd, after.listener);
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

void Vsk_EventLoop::prune_output()
{
    // Output withdrawn again before it was answered leaves its entry behind.
    std::size_t kept = 0;
    for (const int fd : output_.ready) {
        Slot& s = poller_.At(fd);
        s.out.listed = s.out.pending;
        if (s.out.listed)
            output_.ready[kept++] = fd;
    }
    output_.ready.resize(kept);
}

int Vsk_EventLoop::answer_output()
{
    int calls = 0;
    // Entries may be added while this runs: those of sockets that had no
    // OUT in this round yet are answered in it.
    for (std::size_t i = 0; i < output_.ready.size(); ++i) {
        const int fd = output_.ready[i];
        Slot& s = poller_.At(fd);
        s.out.listed = false;
        if (!s.out.pending || s.listener == nullptr || !(s.wanted & L::OUT) || s.failed) {
            s.out.pending = false;
            continue;
        }
        if (s.out.round == round_) {
            s.out.listed = true;
            output_.next.push_back(fd);
            continue;
        }
        calls += dispatch_output(fd, s.listener);
    }
    output_.ready.clear();
    output_.ready.swap(output_.next);
    // What is left was answered once in this round already.
    output_.needsWait = false;
    return calls;
}

int Vsk_EventLoop::dispatch_output(int fd, Vsk_Listener* listener)
{
    int calls = 0;
    for (;;) {
        {
            Slot& s = poller_.At(fd);
            s.out.round = round_;
            s.out.pending = false;
        }
        OutputEvent event{fd, output_.event, false};
        output_.event = &event;
        ++calls;
        listener->NetEvent(static_cast<SOCKET>(fd), L::OUT);
        output_.event = event.outer;
        // Output renewed after a write that cost no system call is answered
        // at once: the other sockets wait for a burst of copies only.
        const Slot& s = poller_.At(fd);
        if (!event.gathered || calls >= kMaxGatheredBurst || s.listener != listener || !s.out.pending ||
            !(s.wanted & L::OUT) || s.failed)
            break;
    }
    // A listener that kept OUT wanted all through its event, without
    // withdrawing it, found the socket full: the kernel must watch for
    // writability from now on.
    const Slot& s = poller_.At(fd);
    if (s.listener == listener && (s.wanted & L::OUT) && !s.out.pending && !s.failed &&
        !(s.kernel & EPOLLOUT))
        poller_.NoteChange(fd);
    return calls;
}

bool Vsk_EventLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    while (!done()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        if (RunOnce(left > INT_MAX ? INT_MAX : static_cast<int>(left)) < 0)
            break;
    }
    return done();
}

void Vsk_EventLoop::Run()
{
    while (!stopped_.load()) {
        if (RunOnce(-1) < 0)
            break;
    }
    stopped_.store(false);
}

void Vsk_EventLoop::Stop()
{
    stopped_.store(true);
    if (!IsInLoopThread())
        posted_.Wake();
}

std::size_t Vsk_EventLoop::WatchCount() const
{
    return active_;
}

// ------------------------------------------------------------------- timers

Vsk_EventLoop::TimerId Vsk_EventLoop::RunAfter(std::chrono::milliseconds delay, std::function<void()> fn)
{
    if (delay < std::chrono::milliseconds::zero())
        delay = std::chrono::milliseconds::zero();
    return timers_.Start(Vsk_TimerQueue::Clock::now() + delay, Vsk_TimerQueue::Clock::duration::zero(),
                         std::move(fn));
}

Vsk_EventLoop::TimerId Vsk_EventLoop::RunEvery(std::chrono::milliseconds period, std::function<void()> fn)
{
    if (period < std::chrono::milliseconds(1))
        period = std::chrono::milliseconds(1);
    return timers_.Start(Vsk_TimerQueue::Clock::now() + period, period, std::move(fn));
}

bool Vsk_EventLoop::CancelTimer(TimerId id)
{
    return timers_.Cancel(id);
}

// ------------------------------------------------------ posted work, threads

void Vsk_EventLoop::Post(std::function<void()> fn)
{
    posted_.Post(std::move(fn), !IsInLoopThread());
}

bool Vsk_EventLoop::IsInLoopThread() const
{
    return owner_.load() == std::this_thread::get_id();
}

// -------------------------------------------------------------- pre-wait hooks

Vsk_EventLoop::HookId Vsk_EventLoop::AddPreWait(std::function<bool()> fn)
{
    return hooks_.Add(std::move(fn));
}

void Vsk_EventLoop::RemovePreWait(HookId id)
{
    hooks_.Remove(id);
}

// ------------------------------------------------------------ closed numbers

void Vsk_EventLoop::Closing(SOCKET fd)
{
    if (fd > static_cast<SOCKET>(INT_MAX))
        return;
    Vsk_LoopRegistry::FindOnThisThread(
        [](Vsk_EventLoop& loop, int n) {
            loop.closing(n);
            return false;
        },
        static_cast<int>(fd));
}

void Vsk_EventLoop::closing(int fd)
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

// ------------------------------------------------------------ gathering devices

void Vsk_EventLoop::SetGatheringDevices(bool on)
{
    gathering_ = on;
}

bool Vsk_EventLoop::GathersOnThisThread()
{
    return Vsk_LoopRegistry::FindOnThisThread([](Vsk_EventLoop& loop, int) { return loop.gathering_; }, 0) !=
           nullptr;
}

Vsk_EventLoop* Vsk_EventLoop::driver_of(int fd)
{
    return Vsk_LoopRegistry::FindOnThisThread([](Vsk_EventLoop& loop, int n) { return loop.drives(n); }, fd);
}

bool Vsk_EventLoop::TakesClose(SOCKET fd)
{
    if (fd > static_cast<SOCKET>(INT_MAX))
        return false;
    return Vsk_LoopRegistry::FindOnThisThread([](Vsk_EventLoop& loop, int n) { return loop.devices_.TakesClose(n); },
                                              static_cast<int>(fd)) != nullptr;
}

bool Vsk_EventLoop::drives(int fd) const
{
    return gathering_ && static_cast<std::size_t>(fd) < poller_.Size() &&
           poller_.At(fd).listener != nullptr;
}

void Vsk_EventLoop::gathered(Com_GatheringDevice* device)
{
    devices_.Gathered(device);
    if (output_.event != nullptr && output_.event->fd == device->socket_fd())
        output_.event->gathered = true;
}

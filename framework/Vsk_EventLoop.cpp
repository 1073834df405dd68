#include "framework/Vsk_EventLoop.h"

#include "framework/Com_GatheringDevice.h"
#include "framework/Vsk_Listener.h"
#include "framework/Vsk_SocketLayer.h"

#include <array>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <utility>

// What the loop holds for one descriptor number.
struct Vsk_EventLoop::Slot {
    Vsk_Listener* listener = nullptr;  // the watch in force; null when none
    // The listener whose watch the kernel's registration belongs to. It stays
    // through that listener's own withdrawal until the changes are applied,
    // so that a new selection of its own in the same round goes on with the
    // registration; cleared by everything that may end the socket.
    Vsk_Listener* holder = nullptr;
    std::uint64_t since = 0;     // epoch_ when the watch began
    std::uint32_t kernel = 0;    // the events the kernel holds
    unsigned short wanted = 0;
    bool registered = false;     // the kernel holds the number
    bool failed = false;         // refused or found closed: reported as wanted
    bool fresh = false;          // registered at once since the last wait
    bool changed = false;        // listed in changes_
    bool failedListed = false;   // listed in failed_
    struct {
        std::uint64_t round = 0;  // round of the latest OUT
        bool pending = false;     // an OUT to be answered without the kernel
        bool listed = false;      // listed in output_.ready or output_.next
    } out;
    // The loop's own writability watch, unseen by Select and WatchCount: a
    // device whose flush the socket could not take, output handed over.
    Com_GatheringDevice* flusher = nullptr;
    Orphan* orphan = nullptr;
};

// Output handed over by devices that let go of the socket, in order.
struct Vsk_EventLoop::Orphan {
    struct Piece {
        char* block;
        int begin;
        int end;
    };
    std::vector<Piece> pieces;
    bool closes = false;  // the socket was closed: close it after the last byte
    TimerId timer = 0;    // the reset after kOrphanLimit
};

// The output event being dispatched; withdrawals inside it end the watch.
struct Vsk_EventLoop::OutputEvent {
    int fd;
    OutputEvent* outer;
    bool gathered;  // a device took a write without a system call
};

namespace {

using L = Vsk_Listener;

constexpr std::uint64_t kWakeTag = ~std::uint64_t(0);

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

// The loops of the process, for closesocket(); owner_ says whose thread.
std::mutex& registryMutex()
{
    static std::mutex m;
    return m;
}

std::vector<Vsk_EventLoop*>& registry()
{
    // Never destroyed, so that a loop outliving static destruction can
    // still leave it.
    static auto* loops = new std::vector<Vsk_EventLoop*>;
    return *loops;
}

Com_INetDevice* gatheringFactory(Vsk_SocketWrapper& socket, Com_INetDevice::Type type)
{
    if (type != Com_INetDevice::PLAIN || !Vsk_EventLoop::GathersOnThisThread())
        return nullptr;
    return new Com_GatheringDevice(socket);
}

}  // namespace

Vsk_EventLoop::Vsk_EventLoop() : owner_(std::this_thread::get_id())
{
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ >= 0 && posted_.WakeFd() >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeTag;
        ++controlCalls_;
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, posted_.WakeFd(), &ev);
    }
    events_.resize(kInitialEvents);
    Com_INetDevice::SetFactory(&gatheringFactory);
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().push_back(this);
}

Vsk_EventLoop::~Vsk_EventLoop()
{
    // Devices that outlive the loop go on as direct ones; handed-over output
    // gets a last chance, then its socket closes as it would have.
    for (Com_GatheringDevice* d : bound_)
        d->loop_gone();
    bound_.clear();
    flushing_.clear();
    holding_.clear();
    for (std::size_t fd = 0; fd < slots_.size(); ++fd) {
        slots_[fd].flusher = nullptr;
        if (slots_[fd].orphan != nullptr) {
            flush_orphans(static_cast<int>(fd));
            finish_orphans(static_cast<int>(fd), false);
        }
    }
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        std::vector<Vsk_EventLoop*>& loops = registry();
        for (std::size_t i = 0; i < loops.size(); ++i) {
            if (loops[i] == this) {
                loops[i] = loops.back();
                loops.pop_back();
                break;
            }
        }
    }
    if (epollFd_ >= 0)
        ::close(epollFd_);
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
    if (static_cast<std::size_t>(n) >= slots_.size())
        slots_.resize(static_cast<std::size_t>(n) + 1);
    Slot& s = slots_[static_cast<std::size_t>(n)];

    if (s.listener == listener && !s.failed) {
        const unsigned short before = s.wanted;
        s.wanted = conditions;
        if (!(conditions & L::OUT))
            s.out.pending = false;
        else if (!(before & L::OUT))
            want_output(n);
        note_change(n);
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
        note_change(n);
        return 0;
    }
    return start_watch(n, listener, conditions, keepRefused);
}

void Vsk_EventLoop::withdraw(int fd, Vsk_Listener* listener)
{
    if (static_cast<std::size_t>(fd) >= slots_.size())
        return;
    Slot& s = slots_[static_cast<std::size_t>(fd)];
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
    note_change(fd);
}

int Vsk_EventLoop::start_watch(int fd, Vsk_Listener* listener, unsigned short conditions, bool keepRefused)
{
    Slot& s = slots_[static_cast<std::size_t>(fd)];
    const bool watching = s.listener != nullptr;
    s.out.pending = false;
    s.since = epoch_;
    if (register_at_once(fd, epollEvents(conditions) | (internal_output(fd) ? EPOLLOUT : 0u)) != 0) {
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
        note_failed(fd);
        return 0;
    }
    if (!watching)
        ++active_;
    s.listener = listener;
    s.holder = listener;
    s.wanted = conditions;
    s.failed = false;
    if (!s.fresh) {
        s.fresh = true;
        fresh_.push_back(fd);
    }
    return 0;
}

int Vsk_EventLoop::register_at_once(int fd, std::uint32_t events)
{
    Slot& s = slots_[static_cast<std::size_t>(fd)];
    if (s.registered) {
        if (control(EPOLL_CTL_MOD, fd, events) == 0) {
            s.kernel = events;
            return 0;
        }
        s.registered = false;
        s.kernel = 0;
        // Gone from the kernel: the number was closed behind the loop's back.
        if (errno != ENOENT)
            return -1;
    }
    if (control(EPOLL_CTL_ADD, fd, events) != 0 &&
        (errno != EEXIST || control(EPOLL_CTL_MOD, fd, events) != 0))
        return -1;
    s.registered = true;
    s.kernel = events;
    return 0;
}

void Vsk_EventLoop::want_output(int fd)
{
    Slot& s = slots_[static_cast<std::size_t>(fd)];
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

void Vsk_EventLoop::note_change(int fd)
{
    Slot& s = slots_[static_cast<std::size_t>(fd)];
    if (!s.changed) {
        s.changed = true;
        changes_.push_back(fd);
    }
}

void Vsk_EventLoop::note_failed(int fd)
{
    Slot& s = slots_[static_cast<std::size_t>(fd)];
    s.failed = true;
    s.registered = false;
    s.kernel = 0;
    s.out.pending = false;
    if (!s.failedListed) {
        s.failedListed = true;
        failed_.push_back(fd);
    }
}

int Vsk_EventLoop::control(int op, int fd, std::uint32_t events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = static_cast<std::uint64_t>(fd);
    ++controlCalls_;
    return ::epoll_ctl(epollFd_, op, fd, &ev);
}

void Vsk_EventLoop::apply_changes()
{
    for (const int fd : changes_) {
        Slot& s = slots_[static_cast<std::size_t>(fd)];
        s.changed = false;
        if (s.listener == nullptr && internal_output(fd)) {
            s.holder = nullptr;
            if (s.registered && s.kernel == EPOLLOUT)
                continue;
            const bool done = s.registered ? control(EPOLL_CTL_MOD, fd, EPOLLOUT) == 0 ||
                                                 (errno == ENOENT && control(EPOLL_CTL_ADD, fd, EPOLLOUT) == 0)
                                           : control(EPOLL_CTL_ADD, fd, EPOLLOUT) == 0 ||
                                                 (errno == EEXIST && control(EPOLL_CTL_MOD, fd, EPOLLOUT) == 0);
            if (done) {
                s.registered = true;
                s.kernel = EPOLLOUT;
            } else {
                s.registered = false;
                s.kernel = 0;
                internal_failed(fd);
            }
            continue;
        }
        if (s.listener == nullptr) {
            // A DEL that finds nothing (ENOENT, EBADF) met a number closed
            // behind the loop's back: nothing is left to drop.
            if (s.registered)
                control(EPOLL_CTL_DEL, fd, 0);
            s.registered = false;
            s.kernel = 0;
            s.holder = nullptr;
            continue;
        }
        if (!s.registered)
            continue;
        // Output answered without the kernel is not registered for, but a
        // registration the kernel holds already is kept.
        std::uint32_t desired = s.wanted & L::IN ? EPOLLIN : 0u;
        if ((s.wanted & L::OUT) && (!s.out.pending || (s.kernel & EPOLLOUT)))
            desired |= EPOLLOUT;
        if (s.flusher != nullptr || s.orphan != nullptr)
            desired |= EPOLLOUT;
        if (desired == s.kernel)
            continue;
        if (control(EPOLL_CTL_MOD, fd, desired) == 0 ||
            (errno == ENOENT && control(EPOLL_CTL_ADD, fd, desired) == 0)) {
            s.kernel = desired;
            continue;
        }
        s.since = epoch_;
        note_failed(fd);
    }
    changes_.clear();
}

void Vsk_EventLoop::check_fresh()
{
    // A descriptor closed between its registration and the first wait has
    // left the kernel's set without a trace: poll() still says so.
    freshPoll_.clear();
    for (const int fd : fresh_) {
        Slot& s = slots_[static_cast<std::size_t>(fd)];
        s.fresh = false;
        if (s.listener != nullptr && s.registered)
            freshPoll_.push_back(pollfd{fd, 0, 0});
    }
    fresh_.clear();
    if (freshPoll_.empty() || ::poll(freshPoll_.data(), freshPoll_.size(), 0) <= 0)
        return;
    for (const pollfd& p : freshPoll_)
        if (p.revents & POLLNVAL)
            note_failed(p.fd);
}

// ------------------------------------------------------------------- rounds

int Vsk_EventLoop::wait_timeout(int limitMs, bool nested)
{
    if (!failed_.empty())
        return 0;
    if (nested)
        return limitMs;
    if (!output_.ready.empty() || !holding_.empty() || hookReady_ || posted_.Pending())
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
    if (epollFd_ < 0 || posted_.WakeFd() < 0) {
        errno = EBADF;
        return -1;
    }
    const bool nested = depth_ > 0;
    if (!nested && !IsInLoopThread())
        owner_.store(std::this_thread::get_id());
    ++round_;
    apply_changes();
    check_fresh();

    std::array<epoll_event, 32> local;
    epoll_event* events = nested ? local.data() : events_.data();
    const int capacity = static_cast<int>(nested ? local.size() : events_.size());
    int ready = 0;
    if (!nested)
        prune_output();
    if (nested && !flushing_.empty())
        flush_devices();
    const int timeout = wait_timeout(timeoutMs, nested);
    if (timeout == 0 && !nested && !output_.needsWait && failed_.empty() &&
        (!output_.ready.empty() || !holding_.empty()) &&
        output_.roundsWithoutWait < kMaxRoundsWithoutWait - 1) {
        ++output_.roundsWithoutWait;
    } else {
        output_.roundsWithoutWait = 0;
        ready = ::epoll_wait(epollFd_, events, capacity, timeout);
        if (ready < 0)
            return errno == EINTR ? 0 : -1;
        output_.needsWait = false;
    }
    const std::uint64_t epoch = ++epoch_;

    ++depth_;
    int calls = dispatch(events, ready, epoch);
    calls += report_failures(epoch, nested);
    if (!nested) {
        if (!holding_.empty())
            calls += deliver_held();
        calls += answer_output();
        if (ready == capacity && events_.size() < kMaxEvents)
            events_.resize(events_.size() * 2);
        if (!timers_.Empty())
            timers_.RunDue(Vsk_TimerQueue::Clock::now());
        posted_.RunBatch();
        hookReady_ = hooks_.Run();
        if (!flushing_.empty())
            flush_devices();
    }
    --depth_;
    return calls;
}

int Vsk_EventLoop::dispatch(const epoll_event* events, int count, std::uint64_t epoch)
{
    int calls = 0;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeTag) {
            posted_.Drain();
            continue;
        }
        const int fd = static_cast<int>(events[i].data.u64);
        const std::uint32_t revents = events[i].events;
        const bool failed = (revents & (EPOLLERR | EPOLLHUP)) != 0;
        if ((revents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && internal_output(fd))
            flush_internal(fd);
        // Every check re-reads the slot: a callback may have changed or
        // withdrawn this watch, destroyed its listener, or grown slots_.
        Vsk_Listener* listener = slots_[static_cast<std::size_t>(fd)].listener;
        if (listener == nullptr) {
            // Nobody wants it: dropped before the next wait, so that a
            // hang-up cannot keep waking the loop.
            note_change(fd);
            continue;
        }
        const std::uint64_t since = slots_[static_cast<std::size_t>(fd)].since;
        if (((revents & EPOLLIN) || failed) && since < epoch &&
            (slots_[static_cast<std::size_t>(fd)].wanted & L::IN)) {
            ++calls;
            listener->NetEvent(static_cast<SOCKET>(fd), L::IN);
        }
        const Slot& s = slots_[static_cast<std::size_t>(fd)];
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
    const std::size_t count = failed_.size();
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = failed_[i];
        const Slot& s = slots_[static_cast<std::size_t>(fd)];
        Vsk_Listener* listener = s.listener;
        if (!s.failed || listener == nullptr || s.since >= epoch)
            continue;
        if (s.wanted & L::IN) {
            ++calls;
            listener->NetEvent(static_cast<SOCKET>(fd), L::IN);
        }
        const Slot& after = slots_[static_cast<std::size_t>(fd)];
        if (after.failed && after.listener != nullptr && after.since < epoch && (after.wanted & L::OUT) &&
            after.out.round != round_) {
            calls += dispatch_output(fd, after.listener);
        }
    }
    if (nested)
        return calls;
    std::size_t kept = 0;
    for (const int fd : failed_) {
        Slot& s = slots_[static_cast<std::size_t>(fd)];
        s.failedListed = s.failed && s.listener != nullptr;
        if (s.failedListed)
            failed_[kept++] = fd;
    }
    failed_.resize(kept);
    return calls;
}

void Vsk_EventLoop::prune_output()
{
    // Output withdrawn again before it was answered leaves its entry behind.
    std::size_t kept = 0;
    for (const int fd : output_.ready) {
        Slot& s = slots_[static_cast<std::size_t>(fd)];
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
        Slot& s = slots_[static_cast<std::size_t>(fd)];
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
            Slot& s = slots_[static_cast<std::size_t>(fd)];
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
        const Slot& s = slots_[static_cast<std::size_t>(fd)];
        if (!event.gathered || calls >= kMaxGatheredBurst || s.listener != listener || !s.out.pending ||
            !(s.wanted & L::OUT) || s.failed)
            break;
    }
    // A listener that kept OUT wanted all through its event, without
    // withdrawing it, found the socket full: the kernel must watch for
    // writability from now on.
    const Slot& s = slots_[static_cast<std::size_t>(fd)];
    if (s.listener == listener && (s.wanted & L::OUT) && !s.out.pending && !s.failed &&
        !(s.kernel & EPOLLOUT))
        note_change(fd);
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
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(registryMutex());
    for (Vsk_EventLoop* loop : registry())
        if (loop->owner_.load() == self)
            loop->closing(static_cast<int>(fd));
}

void Vsk_EventLoop::closing(int fd)
{
    if (static_cast<std::size_t>(fd) >= slots_.size())
        return;
    Slot& s = slots_[static_cast<std::size_t>(fd)];
    if (s.registered)
        control(EPOLL_CTL_DEL, fd, 0);
    s.registered = false;
    s.kernel = 0;
    s.holder = nullptr;
    s.out.pending = false;
    if (s.listener != nullptr) {
        s.since = epoch_;
        note_failed(fd);
    }
    // Output accepted for the socket goes out before it closes: a device
    // still attached to the number hands over what it holds, and the loop
    // keeps the socket open on a number of its own until the last byte.
    if (s.flusher != nullptr)
        take_output_of(s.flusher, fd);
    for (Com_GatheringDevice* d : flushing_)
        if (d != nullptr && d->socket_fd() == fd && d->OutputHeld() > 0)
            take_output_of(d, fd);
    Slot& after = slots_[static_cast<std::size_t>(fd)];
    if (after.orphan == nullptr || after.orphan->closes)
        return;
    Orphan* o = after.orphan;
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own >= 0) {
        after.orphan = nullptr;
        note_change(fd);
        if (static_cast<std::size_t>(own) >= slots_.size())
            slots_.resize(static_cast<std::size_t>(own) + 1);
        slots_[static_cast<std::size_t>(own)].orphan = o;
        note_change(own);
    } else {
        // No number to spare: closesocket() leaves the close to the loop.
        own = fd;
        note_change(fd);
    }
    o->closes = true;
    o->timer = RunAfter(kOrphanLimit, [this, own] {
        Orphan* late = slots_[static_cast<std::size_t>(own)].orphan;
        if (late == nullptr)
            return;
        late->timer = 0;
        finish_orphans(own, true);
    });
}

// ------------------------------------------------------------ gathering devices

void Vsk_EventLoop::SetGatheringDevices(bool on)
{
    gathering_ = on;
}

bool Vsk_EventLoop::GathersOnThisThread()
{
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(registryMutex());
    for (const Vsk_EventLoop* loop : registry())
        if (loop->owner_.load() == self && loop->gathering_)
            return true;
    return false;
}

Vsk_EventLoop* Vsk_EventLoop::driver_of(int fd)
{
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(registryMutex());
    for (Vsk_EventLoop* loop : registry())
        if (loop->owner_.load() == self && loop->drives(fd))
            return loop;
    return nullptr;
}

bool Vsk_EventLoop::TakesClose(SOCKET fd)
{
    if (fd > static_cast<SOCKET>(INT_MAX))
        return false;
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(registryMutex());
    for (Vsk_EventLoop* loop : registry())
        if (loop->owner_.load() == self && loop->take_close(static_cast<int>(fd)))
            return true;
    return false;
}

bool Vsk_EventLoop::take_close(int fd)
{
    if (static_cast<std::size_t>(fd) >= slots_.size())
        return false;
    const Orphan* o = slots_[static_cast<std::size_t>(fd)].orphan;
    return o != nullptr && o->closes;
}

bool Vsk_EventLoop::drives(int fd) const
{
    return gathering_ && static_cast<std::size_t>(fd) < slots_.size() &&
           slots_[static_cast<std::size_t>(fd)].listener != nullptr;
}

bool Vsk_EventLoop::internal_output(int fd) const
{
    const Slot& s = slots_[static_cast<std::size_t>(fd)];
    return s.flusher != nullptr || s.orphan != nullptr;
}

void Vsk_EventLoop::adopt(Com_GatheringDevice* device)
{
    device->boundAt_ = static_cast<int>(bound_.size());
    bound_.push_back(device);
}

void Vsk_EventLoop::forget(Com_GatheringDevice* device)
{
    if (device->boundAt_ >= 0) {
        Com_GatheringDevice* last = bound_.back();
        bound_[static_cast<std::size_t>(device->boundAt_)] = last;
        last->boundAt_ = device->boundAt_;
        bound_.pop_back();
        device->boundAt_ = -1;
    }
    if (device->flushAt_ >= 0) {
        flushing_[static_cast<std::size_t>(device->flushAt_)] = nullptr;
        device->flushAt_ = -1;
    }
    if (device->heldAt_ >= 0) {
        holding_[static_cast<std::size_t>(device->heldAt_)] = nullptr;
        device->heldAt_ = -1;
    }
    const int fd = device->socket_fd();
    if (fd >= 0 && static_cast<std::size_t>(fd) < slots_.size() &&
        slots_[static_cast<std::size_t>(fd)].flusher == device) {
        slots_[static_cast<std::size_t>(fd)].flusher = nullptr;
        note_change(fd);
    }
}

void Vsk_EventLoop::gathered(Com_GatheringDevice* device)
{
    if (device->flushAt_ < 0) {
        device->flushAt_ = static_cast<int>(flushing_.size());
        flushing_.push_back(device);
    }
    if (output_.event != nullptr && output_.event->fd == device->socket_fd())
        output_.event->gathered = true;
}

void Vsk_EventLoop::hold_input(Com_GatheringDevice* device)
{
    if (device->heldAt_ < 0) {
        device->heldAt_ = static_cast<int>(holding_.size());
        holding_.push_back(device);
    }
}

void Vsk_EventLoop::flush_devices()
{
    // A flush calls no callback: the list cannot change while it runs.
    for (Com_GatheringDevice* d : flushing_) {
        if (d == nullptr)
            continue;
        d->flushAt_ = -1;
        if (d->flush() != 0)
            continue;
        const int fd = d->socket_fd();
        if (static_cast<std::size_t>(fd) >= slots_.size())
            slots_.resize(static_cast<std::size_t>(fd) + 1);
        slots_[static_cast<std::size_t>(fd)].flusher = d;
        note_change(fd);
    }
    flushing_.clear();
}

int Vsk_EventLoop::deliver_held()
{
    int calls = 0;
    // Devices listed by the events below are reported in the next round.
    const std::size_t count = holding_.size();
    for (std::size_t i = 0; i < count; ++i) {
        Com_GatheringDevice* d = holding_[i];
        if (d == nullptr)
            continue;
        holding_[i] = nullptr;
        d->heldAt_ = -1;
        const int fd = d->socket_fd();
        if (fd < 0 || static_cast<std::size_t>(fd) >= slots_.size() || d->InputHeld() == 0)
            continue;
        const Slot& s = slots_[static_cast<std::size_t>(fd)];
        if (s.listener == nullptr || !(s.wanted & L::IN) || s.failed)
            continue;
        ++calls;
        s.listener->NetEvent(static_cast<SOCKET>(fd), L::IN);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < holding_.size(); ++i) {
        if (holding_[i] == nullptr)
            continue;
        holding_[i]->heldAt_ = static_cast<int>(kept);
        holding_[kept++] = holding_[i];
    }
    holding_.resize(kept);
    return calls;
}

void Vsk_EventLoop::flush_internal(int fd)
{
    // Handed-over output first: it was accepted before the device's.
    if (slots_[static_cast<std::size_t>(fd)].orphan != nullptr)
        flush_orphans(fd);
    if (Com_GatheringDevice* d = slots_[static_cast<std::size_t>(fd)].flusher) {
        if (d->flush() != 0) {
            slots_[static_cast<std::size_t>(fd)].flusher = nullptr;
            note_change(fd);
        }
    }
}

bool Vsk_EventLoop::output_ahead(int fd) const
{
    return fd >= 0 && static_cast<std::size_t>(fd) < slots_.size() &&
           slots_[static_cast<std::size_t>(fd)].orphan != nullptr;
}

void Vsk_EventLoop::take_output_of(Com_GatheringDevice* device, int fd)
{
    if (device->OutputHeld() > 0) {
        adopt_output(fd, device->out_, device->outBegin_, device->outEnd_);
        device->out_ = nullptr;
        device->outBegin_ = 0;
        device->outEnd_ = 0;
    }
    if (device->flushAt_ >= 0) {
        flushing_[static_cast<std::size_t>(device->flushAt_)] = nullptr;
        device->flushAt_ = -1;
    }
    Slot& s = slots_[static_cast<std::size_t>(fd)];
    if (s.flusher == device)
        s.flusher = nullptr;
}

void Vsk_EventLoop::adopt_output(int fd, char* block, int begin, int end)
{
    if (fd < 0) {
        pool_.Give(block);
        return;
    }
    if (static_cast<std::size_t>(fd) >= slots_.size())
        slots_.resize(static_cast<std::size_t>(fd) + 1);
    Slot& s = slots_[static_cast<std::size_t>(fd)];
    if (s.orphan == nullptr)
        s.orphan = new Orphan;
    s.orphan->pieces.push_back(Orphan::Piece{block, begin, end});
    note_change(fd);
}

void Vsk_EventLoop::flush_orphans(int fd)
{
    Orphan* o = slots_[static_cast<std::size_t>(fd)].orphan;
    std::size_t done = 0;
    while (done < o->pieces.size()) {
        Orphan::Piece& p = o->pieces[done];
        const ssize_t n = ::send(fd, p.block + p.begin, static_cast<std::size_t>(p.end - p.begin),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (Vsk_IsWouldBlock(errno))
                break;
            // The peer is gone: nothing more can reach it.
            finish_orphans(fd, false);
            return;
        }
        p.begin += static_cast<int>(n);
        if (p.begin < p.end)
            break;
        pool_.Give(p.block);
        p.block = nullptr;
        ++done;
    }
    o->pieces.erase(o->pieces.begin(), o->pieces.begin() + static_cast<std::ptrdiff_t>(done));
    if (o->pieces.empty())
        finish_orphans(fd, false);
}

void Vsk_EventLoop::finish_orphans(int fd, bool reset)
{
    Slot& s = slots_[static_cast<std::size_t>(fd)];
    Orphan* o = s.orphan;
    if (o == nullptr)
        return;
    s.orphan = nullptr;
    note_change(fd);
    for (Orphan::Piece& p : o->pieces)
        if (p.block != nullptr)
            pool_.Give(p.block);
    if (o->timer != 0)
        timers_.Cancel(o->timer);
    const bool closes = o->closes;
    delete o;
    if (!closes)
        return;
    if (reset) {
        linger abort{};
        abort.l_onoff = 1;
        abort.l_linger = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
        Vsk_PrepareGracefulClose(static_cast<SOCKET>(fd));
    }
    Closing(static_cast<SOCKET>(fd));
    ::close(fd);
}

void Vsk_EventLoop::internal_failed(int fd)
{
    Slot& s = slots_[static_cast<std::size_t>(fd)];
    if (Com_GatheringDevice* d = s.flusher) {
        s.flusher = nullptr;
        d->error_ = errno != 0 ? errno : EBADF;
        d->release_output();
    }
    if (s.orphan != nullptr)
        finish_orphans(fd, false);
}

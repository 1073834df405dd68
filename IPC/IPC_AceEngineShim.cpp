/*
 * Adds timers, posted functions and pre-wait hooks to an event loop. RunOnce() makes one round: it
 * cuts the wait to the nearest deadline, waits, then runs due timers, posted functions and hooks
 * in that order. Only the posted list is locked, and an eventfd wakes the loop for it; timers and
 * hooks belong to the loop's thread.
 */
#include "IPC/IPC_AceEngineShim.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

IPC_AceEngineShim::IPC_AceEngineShim() : thread_(std::this_thread::get_id())
{
    waker_.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    Vsk_EventLoop::Select(&waker_, static_cast<SOCKET>(waker_.fd), Vsk_Listener::IN);
}

IPC_AceEngineShim::~IPC_AceEngineShim()
{
    Vsk_EventLoop::Select(&waker_, static_cast<SOCKET>(waker_.fd), 0);
    ::close(waker_.fd);
}

int IPC_AceEngineShim::Waker::NetEvent(SOCKET, unsigned short)
{
    // One read resets the eventfd's counter, however many posts raised it; left unread, the
    // descriptor would stay readable and end every later wait at once.
    std::uint64_t v;
    (void)!::read(fd, &v, sizeof v);
    return 0;
}

IPC_AceEngineShim::TimerId IPC_AceEngineShim::RunAfter(std::chrono::milliseconds delay, std::function<void()> fn)
{
    const TimerId id = nextTimer_++;
    const Clock::time_point at = Clock::now() + delay;
    due_.emplace(at, id);
    timers_.emplace(id, std::make_pair(at, std::move(fn)));
    return id;
}

bool IPC_AceEngineShim::CancelTimer(TimerId id)
{
    auto it = timers_.find(id);
    if (it == timers_.end())
        return false;
    auto range = due_.equal_range(it->second.first);
    for (auto d = range.first; d != range.second; ++d)
        if (d->second == id) {
            due_.erase(d);
            break;
        }
    timers_.erase(it);
    return true;
}

void IPC_AceEngineShim::Post(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> guard(postLock_);
        posted_.push_back(std::move(fn));
    }
    // A post from the loop's own thread needs no wake, because RunOnce() looks at the list before
    // it waits.
    if (!IsInLoopThread()) {
        const std::uint64_t one = 1;
        (void)!::write(waker_.fd, &one, sizeof one);
    }
}

int IPC_AceEngineShim::Watch(Vsk_Listener* listener, SOCKET fd, unsigned short conditions)
{
    // Fails with errno set when the descriptor is not open; a withdrawal (conditions 0) skips the
    // test, so it also goes through for a closed one.
    if (conditions != 0 && ::fcntl(static_cast<int>(fd), F_GETFD) == -1)
        return -1;
    Vsk_EventLoop::Select(listener, fd, conditions);
    return 0;
}

IPC_AceEngineShim::HookId IPC_AceEngineShim::AddPreWait(std::function<bool()> fn)
{
    hooks_.emplace_back(nextHook_, std::move(fn));
    return nextHook_++;
}

void IPC_AceEngineShim::RemovePreWait(HookId id)
{
    for (auto it = hooks_.begin(); it != hooks_.end(); ++it)
        if (it->first == id) {
            hooks_.erase(it);
            return;
        }
}

int IPC_AceEngineShim::RunOnce(int timeoutMs)
{
    {
        std::lock_guard<std::mutex> guard(postLock_);
        if (!posted_.empty())
            ready_ = true;
    }
    if (ready_)
        timeoutMs = 0;
    if (!due_.empty()) {
        // Rounded up: with 0.4 ms left the wait is 1 ms, where rounding down would give 0 and spin
        // until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_.begin()->first - Clock::now()).count();
        const int t = left < 0 ? 0 : static_cast<int>(left);
        if (timeoutMs < 0 || t < timeoutMs)
            timeoutMs = t;
    }
    const int n = Vsk_EventLoop::RunOnce(timeoutMs);
    const Clock::time_point now = Clock::now();
    while (!due_.empty() && due_.begin()->first <= now) {
        const TimerId id = due_.begin()->second;
        due_.erase(due_.begin());
        auto it = timers_.find(id);
        std::function<void()> fn = std::move(it->second.second);
        timers_.erase(it);
        fn();
    }
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> guard(postLock_);
        // Taken out under the lock and run without it, so a function may call Post() itself; what
        // it adds runs in the next round.
        batch.swap(posted_);
    }
    for (auto& fn : batch)
        fn();
    ready_ = false;
    for (std::size_t i = 0; i < hooks_.size(); ++i)
        if (hooks_[i].second())
            ready_ = true;
    return n;
}

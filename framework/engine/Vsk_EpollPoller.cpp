#include "framework/engine/Vsk_EpollPoller.h"

#include "framework/Vsk_Listener.h"
#include "framework/engine/Vsk_PollerFaults.h"

#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

using L = Vsk_Listener;

}  // namespace

Vsk_EpollPoller::Vsk_EpollPoller() : epollFd_(::epoll_create1(EPOLL_CLOEXEC)) {}

Vsk_EpollPoller::~Vsk_EpollPoller()
{
    if (epollFd_ >= 0)
        ::close(epollFd_);
}

void Vsk_EpollPoller::AddWake(int wakeFd)
{
    AddTagged(wakeFd, kWakeTag);
}

int Vsk_EpollPoller::AddTagged(int fd, std::uint64_t tag)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    ++controlCalls_;
    return Vsk_EpollCtl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
}

int Vsk_EpollPoller::control(int op, int fd, std::uint32_t events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = static_cast<std::uint64_t>(fd);
    ++controlCalls_;
    return Vsk_EpollCtl(epollFd_, op, fd, &ev);
}

bool Vsk_EpollPoller::control_or_add(int fd, std::uint32_t events)
{
    // ENOENT: the number was closed behind the loop's back and reused.
    return control(EPOLL_CTL_MOD, fd, events) == 0 ||
           (errno == ENOENT && control(EPOLL_CTL_ADD, fd, events) == 0);
}

bool Vsk_EpollPoller::add_or_control(int fd, std::uint32_t events)
{
    return control(EPOLL_CTL_ADD, fd, events) == 0 ||
           (errno == EEXIST && control(EPOLL_CTL_MOD, fd, events) == 0);
}

int Vsk_EpollPoller::RegisterAtOnce(int fd, std::uint32_t events)
{
    Slot& s = At(fd);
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
    if (!add_or_control(fd, events))
        return -1;
    s.registered = true;
    s.kernel = events;
    return 0;
}

void Vsk_EpollPoller::NoteFresh(int fd)
{
    Slot& s = At(fd);
    if (!s.fresh) {
        s.fresh = true;
        fresh_.push_back(fd);
    }
}

void Vsk_EpollPoller::NoteFailed(int fd)
{
    Slot& s = At(fd);
    s.failed = true;
    s.registered = false;
    s.kernel = 0;
    s.out.pending = false;
    if (!s.failedListed) {
        s.failedListed = true;
        failed_.push_back(fd);
    }
}

void Vsk_EpollPoller::Forget(int fd)
{
    Slot& s = At(fd);
    if (s.registered)
        control(EPOLL_CTL_DEL, fd, 0);
    s.registered = false;
    s.kernel = 0;
}

void Vsk_EpollPoller::ApplyChanges(std::uint64_t epoch, InternalFailed internalFailed, void* context)
{
    // A failure of the loop's own watch may close a number, which notes new
    // changes: they are taken in the next pass, never added to the list
    // being walked. The two lists swap, so no pass allocates once warm.
    while (!changes_.empty()) {
        applying_.swap(changes_);
        apply_pass(epoch, internalFailed, context);
        applying_.clear();
    }
}

void Vsk_EpollPoller::apply_pass(std::uint64_t epoch, InternalFailed internalFailed, void* context)
{
    for (const int fd : applying_) {
        Slot& s = At(fd);
        s.changed = false;
        if (s.listener == nullptr && s.InternalOutput()) {
            s.holder = nullptr;
            if (s.registered && s.kernel == EPOLLOUT)
                continue;
            const bool done = s.registered ? control_or_add(fd, EPOLLOUT) : add_or_control(fd, EPOLLOUT);
            if (done) {
                s.registered = true;
                s.kernel = EPOLLOUT;
            } else {
                s.registered = false;
                s.kernel = 0;
                internalFailed(context, fd);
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
        if (s.InternalOutput())
            desired |= EPOLLOUT;
        if (desired == s.kernel)
            continue;
        if (control_or_add(fd, desired)) {
            s.kernel = desired;
            continue;
        }
        s.since = epoch;
        NoteFailed(fd);
    }
}

void Vsk_EpollPoller::CheckFresh()
{
    // A descriptor closed between its registration and the first wait has
    // left the kernel's set without a trace: poll() still says so.
    freshPoll_.clear();
    for (const int fd : fresh_) {
        Slot& s = At(fd);
        s.fresh = false;
        if (s.listener != nullptr && s.registered)
            freshPoll_.push_back(pollfd{fd, 0, 0});
    }
    fresh_.clear();
    if (freshPoll_.empty() || ::poll(freshPoll_.data(), freshPoll_.size(), 0) <= 0)
        return;
    for (const pollfd& p : freshPoll_)
        if (p.revents & POLLNVAL)
            NoteFailed(p.fd);
}

int Vsk_EpollPoller::Wait(epoll_event* events, int capacity, int timeoutMs)
{
    ++waits_;
    if (timeoutMs != 0)
        ++blockingWaits_;
    return Vsk_EpollWait(epollFd_, events, capacity, timeoutMs);
}

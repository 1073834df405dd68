#include "framework/engine/Vsk_OutputShortcut.h"

#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_Listener.h"
#include "framework/device/Vsk_DeviceDriver.h"
#include "framework/engine/Vsk_EpollPoller.h"

#include <sys/epoll.h>

namespace {

using L = Vsk_Listener;

}  // namespace

Vsk_OutputShortcut::Vsk_OutputShortcut(Vsk_EpollPoller& poller, Vsk_DeviceDriver& devices)
    : poller_(poller), devices_(devices)
{
}

bool Vsk_OutputShortcut::MaySkipWait(bool heldInput) const
{
    return !needsWait_ && (!ready_.empty() || heldInput) && roundsWithoutWait_ < kMaxRoundsWithoutWait - 1;
}

void Vsk_OutputShortcut::Prune()
{
    // Output withdrawn again before it was answered leaves its entry behind.
    std::size_t kept = 0;
    for (const int fd : ready_) {
        Vsk_EpollPoller::Slot& s = poller_.At(fd);
        s.out.listed = s.out.pending;
        if (s.out.listed)
            ready_[kept++] = fd;
    }
    ready_.resize(kept);
}

int Vsk_OutputShortcut::Answer(std::uint64_t round)
{
    int calls = 0;
    // Entries may be added while this runs: those of sockets that had no
    // OUT in this round yet are answered in it.
    for (std::size_t i = 0; i < ready_.size(); ++i) {
        const int fd = ready_[i];
        Vsk_EpollPoller::Slot& s = poller_.At(fd);
        s.out.listed = false;
        if (!s.out.pending || s.listener == nullptr || !(s.wanted & L::OUT) || s.failed) {
            s.out.pending = false;
            continue;
        }
        if (s.out.round == round) {
            s.out.listed = true;
            next_.push_back(fd);
            continue;
        }
        calls += Dispatch(fd, s.listener, round);
    }
    ready_.clear();
    ready_.swap(next_);
    // What is left was answered once in this round already.
    needsWait_ = false;
    return calls;
}

int Vsk_OutputShortcut::Dispatch(int fd, Vsk_Listener* listener, std::uint64_t round)
{
    int calls = 0;
    for (;;) {
        {
            Vsk_EpollPoller::Slot& s = poller_.At(fd);
            s.out.round = round;
            s.out.pending = false;
        }
        Event event{fd, event_, false};
        event_ = &event;
        devices_.SetOutputEvent(fd, &event.gathered);
        ++calls;
        listener->NetEvent(static_cast<SOCKET>(fd), L::OUT);
        event_ = event.outer;
        if (event_ != nullptr)
            devices_.SetOutputEvent(event_->fd, &event_->gathered);
        else
            devices_.SetOutputEvent(-1, nullptr);
        // Output renewed after a write that cost no system call is answered
        // at once: the other sockets wait for a burst of copies only.
        const Vsk_EpollPoller::Slot& s = poller_.At(fd);
        if (!event.gathered || calls >= Vsk_EventLoop::kMaxGatheredBurst || s.listener != listener ||
            !s.out.pending || !(s.wanted & L::OUT) || s.failed)
            break;
    }
    // A listener that kept OUT wanted all through its event, without
    // withdrawing it, found the socket full: the kernel must watch for
    // writability from now on.
    const Vsk_EpollPoller::Slot& s = poller_.At(fd);
    if (s.listener == listener && (s.wanted & L::OUT) && !s.out.pending && !s.failed && !(s.kernel & EPOLLOUT))
        poller_.NoteChange(fd);
    return calls;
}

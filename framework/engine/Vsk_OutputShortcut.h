// Vsk_OutputShortcut: output answered without the kernel, and the output
// events of the loop.
//
// An OUT newly wanted on a watch that goes on (the same listener, the
// number not closed) is taken to hold, as a posted write notification
// would be: it is reported once, after the event being dispatched returns
// (never from inside Select), in the same round, or in the next one when it
// was asked for outside an event. A listener whose write then would block
// keeps OUT wanted, and the kernel is asked for writability. A socket gets
// at most one OUT per round, except that output renewed after a write its
// device gathered (no system call) is answered at once, up to
// Vsk_EventLoop::kMaxGatheredBurst events in a row.
//
// Withdrawing everything inside the socket's own output event (as a close
// after a completed send looks) ends the watch: the number may name a new
// socket, which the kernel is asked about before OUT is reported.
//
// Keeps its state in the poller's slots (Slot::out) and its own lists; does
// not own the listeners. Call only from the thread that runs the loop.
#pragma once

#include "framework/engine/Vsk_EpollPoller.h"

#include <cstdint>
#include <vector>

class Vsk_DeviceDriver;
class Vsk_Listener;

class Vsk_OutputShortcut {
public:
    Vsk_OutputShortcut(Vsk_EpollPoller& poller, Vsk_DeviceDriver& devices);
    Vsk_OutputShortcut(const Vsk_OutputShortcut&) = delete;
    Vsk_OutputShortcut& operator=(const Vsk_OutputShortcut&) = delete;

    // OUT newly wanted on a watch that goes on: answered without the kernel
    // unless the watch began since the last wait.
    void Want(int fd)
    {
        Vsk_EpollPoller::Slot& s = poller_.At(fd);
        // A watch registered in this round may be a socket the kernel has
        // not been asked about yet (a connect in progress): the kernel
        // answers.
        if (s.fresh || s.failed || !s.registered)
            return;
        s.out.pending = true;
        // Asked for outside its own output event: the next round waits
        // first, so that what else became ready is reported in the same
        // round.
        if (!InEvent(fd))
            needsWait_ = true;
        if (!s.out.listed) {
            s.out.listed = true;
            ready_.push_back(fd);
        }
    }
    // fd's output event is being dispatched (at any depth).
    bool InEvent(int fd) const
    {
        for (const Event* e = event_; e != nullptr; e = e->outer)
            if (e->fd == fd)
                return true;
        return false;
    }

    // Answers wait to be made.
    bool Ready() const { return !ready_.empty(); }
    // Whether the coming round may skip its wait: only output answers (or
    // input the devices hold) are ready, none of them asked for outside its
    // own output event, and fewer than kMaxRoundsWithoutWait rounds in a row
    // have skipped it.
    bool MaySkipWait(bool heldInput) const;
    void SkipWait() { ++roundsWithoutWait_; }
    void StartWait() { roundsWithoutWait_ = 0; }
    void Waited() { needsWait_ = false; }

    // Drops the entries of output withdrawn before it was answered.
    void Prune();
    // Answers the output due in this round; answers the NetEvent calls.
    int Answer(std::uint64_t round);
    // One output event of fd for `listener` (and the burst after gathered
    // writes); answers the NetEvent calls.
    int Dispatch(int fd, Vsk_Listener* listener, std::uint64_t round);

    // Rounds in a row whose only work is output answered without the kernel
    // may skip the wait: a writer that sends message after message then
    // costs one wait per this many transfers, and every other descriptor is
    // waited for again after at most this many rounds.
    static constexpr int kMaxRoundsWithoutWait = 16;

private:
    // The output event being dispatched; a withdrawal inside it ends the watch.
    struct Event {
        int fd;
        Event* outer;
        bool gathered;  // a device took a write without a system call
    };

    Vsk_EpollPoller& poller_;
    Vsk_DeviceDriver& devices_;
    std::vector<int> ready_;   // numbers whose OUT is answered in the coming I/O phase
    std::vector<int> next_;    // ... in the next one (answered once in this round)
    Event* event_ = nullptr;   // innermost first
    bool needsWait_ = false;   // one was asked for outside its own output event
    int roundsWithoutWait_ = 0;
};

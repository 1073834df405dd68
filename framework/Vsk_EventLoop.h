// Vsk_EventLoop: a small poll()-based event loop for the plain (non-reactor)
// classes.
//
// A listener's Select(fd, conditions) implementation calls
// loop.Select(this, fd, conditions): the loop then watches fd for that set on
// the listener's behalf (replacing the previous set; 0 stops watching) and
// calls NetEvent(fd, IN) / NetEvent(fd, OUT) while a wanted condition holds.
// A hang-up or error on fd is reported as each condition the listener wants,
// so that its read or write finds the failure. A listener that finishes a
// transfer inside its output event and asks for output again (keeping its
// input interest) gets the next output event from the same poll result,
// without waiting for another poll; a write that would block then waits for
// the next poll as usual.
//
// Does not own the listeners or their sockets. A listener may change its
// interest, stop watching, close its socket or be destroyed (after stopping
// watching) from inside NetEvent: every event is checked against the
// interest in force at the moment it is dispatched.
//
// Call only from the loop's own thread.
#pragma once

#include "framework/Vsk_Socket.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <poll.h>
#include <vector>

class Vsk_Listener;

class Vsk_EventLoop {
public:
    Vsk_EventLoop();
    ~Vsk_EventLoop();
    Vsk_EventLoop(const Vsk_EventLoop&) = delete;
    Vsk_EventLoop& operator=(const Vsk_EventLoop&) = delete;

    // A descriptor is watched for one listener at a time: selecting a number
    // that another listener watches takes it over, and a withdrawal (0) from
    // a listener that does not watch fd changes nothing.
    void Select(Vsk_Listener* listener, SOCKET fd, unsigned short conditions);

    // One wait of at most timeoutMs (-1: no limit) and the dispatch of what
    // it found. Answers the number of NetEvent calls made (0 when a signal
    // interrupted the wait), or -1 when poll() failed.
    int RunOnce(int timeoutMs);

    // Iterates until Stop() is called (from a callback), or until poll()
    // fails for a reason other than a signal.
    void Run();
    void Stop();

    // Iterates until done() answers true or the time runs out; answers done().
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

    // Number of sockets being watched.
    std::size_t WatchCount() const;

private:
    struct Watch {
        Vsk_Listener* listener;  // null while the slot is free
        unsigned short conditions;
    };

    void compact();

    // A free slot keeps its descriptor as ~fd (negative, so poll() skips it)
    // and stays mapped in slotOfFd_, so that watching the same number again
    // reuses it; free slots are dropped by compact() between iterations.
    std::vector<pollfd> fds_;     // the table poll() waits on; kept, not rebuilt
    std::vector<Watch> watches_;  // parallel to fds_
    std::vector<int> slotOfFd_;   // fd -> slot in fds_, -1 when it has none
    std::size_t active_ = 0;      // slots in use
    // An output event in which the listener finished one transfer and asked
    // for output again marks its slot (revents kept at POLLOUT): the next
    // round reports OUT to the marked slots from that poll's result instead
    // of polling, at most kMaxRoundsWithoutPoll rounds in a row.
    std::size_t renewed_ = 0;     // slots marked
    int roundsWithoutPoll_ = 0;
    int outSlot_ = -1;            // slot of the output event being dispatched
    const Vsk_Listener* outListener_ = nullptr;
    bool outWithdrawn_ = false;   // its listener withdrew OUT, keeping IN
    bool outRenewed_ = false;     // and then asked for OUT again
    bool outFreed_ = false;       // the watch ended: the socket may be new
    bool dispatching_ = false;
    bool stopped_ = false;
};

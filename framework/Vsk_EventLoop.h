// Vsk_EventLoop: the event loop of the plain (non-reactor) classes: epoll,
// level-triggered, with timers, work posted from any thread and hooks run
// before each wait.
//
// Select. A listener's Select(fd, conditions) calls loop.Select(this, fd,
// conditions); the loop then calls NetEvent(fd, IN) / NetEvent(fd, OUT) while
// a wanted condition holds. Each set replaces the previous one; 0 stops.
// Changes reach the kernel once, as their net difference, before the next
// wait. A hang-up, an error or a descriptor the kernel refuses is reported as
// the conditions wanted, so that the listener's read or write finds it. Every
// event is checked against the interest in force when it is dispatched: a
// listener may change its interest, close its socket or be destroyed (after
// withdrawing) from inside NetEvent.
//
// Timers run on the loop's thread in due order, never early. Post runs work
// in the next round, in posting order, and wakes a waiting loop. Close a
// watched socket with closesocket() (or call Closing() first), so that a new
// socket under the same number is watched afresh.
//
// Signals arrive as callbacks on the loop's thread (OnSignal, with
// Vsk_BlockSignals below).
//
// Does not own the listeners or their sockets. Call only from the thread
// that runs this loop, except Post, Stop, IsInLoopThread and Closing, which
// any thread may call.
#pragma once

#include "framework/Vsk_Export.h"
#include "framework/Vsk_Socket.h"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

class Vsk_Listener;
class Vsk_LoopCore;

class VSK_EXPORT Vsk_EventLoop {
public:
    using TimerId = std::uint64_t;  // 0 is never a valid id
    using HookId = std::uint64_t;   // 0 is never a valid id

    Vsk_EventLoop();
    ~Vsk_EventLoop();
    Vsk_EventLoop(const Vsk_EventLoop&) = delete;
    Vsk_EventLoop& operator=(const Vsk_EventLoop&) = delete;

    // A descriptor is watched for one listener at a time: selecting a number
    // that another listener watches takes it over, and a withdrawal (0) from
    // a listener that does not watch fd changes nothing. A withdrawal with a
    // null listener ends whatever watch fd has. A descriptor the kernel
    // refuses is reported as the wanted conditions in every round until the
    // listener withdraws.
    void Select(Vsk_Listener* listener, SOCKET fd, unsigned short conditions);

    // Select with a result: 0, or -1 with errno set when the kernel refused
    // to add a descriptor it did not hold yet; then nothing is watched for fd
    // and no event will be reported.
    int Watch(Vsk_Listener* listener, SOCKET fd, unsigned short conditions);

    // Watch, ending first whatever watch fd has, as for a new socket under
    // the number: the kernel is asked about fd at once, OUT is reported only
    // when the kernel reports it, and no event polled before reaches the new
    // watch. For a caller that cannot know whether the number still names
    // the socket it watched (a reactor whose handlers close with ::close).
    int WatchAfresh(Vsk_Listener* listener, SOCKET fd, unsigned short conditions);

    // One round with a wait of at most timeoutMs (-1: no limit, save the
    // nearest timer). Answers the number of NetEvent calls made; timers and
    // posted work run in the round without being counted, so a round that
    // only ran them answers 0. Answers 0 when a signal interrupted the wait
    // (then nothing else ran), -1 with errno set when the wait failed.
    // Called from inside a callback of this loop, it waits and dispatches
    // the kernel's events and the failures only; the rest waits for the
    // outer round.
    int RunOnce(int timeoutMs);

    // Runs rounds until Stop() is called, or until the wait fails for a
    // reason other than a signal.
    void Run();
    // Any thread: Run() returns after the current round. From another
    // thread it wakes the wait.
    void Stop();

    // Runs rounds until done() answers true or the time runs out; answers done().
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

    // Number of sockets being watched.
    std::size_t WatchCount() const;

    // Timers. fn runs in the first round at or after the due time; timers
    // due at the same time run in the order they were started. RunEvery's
    // timer is due every `period` (at least 1 ms) until cancelled. A
    // callback may cancel any timer and start new ones; a timer started by a
    // callback runs in a later round. Starting and cancelling cost O(log n),
    // and pending timers cost nothing per round while none is due.
    TimerId RunAfter(std::chrono::milliseconds delay, std::function<void()> fn);
    TimerId RunEvery(std::chrono::milliseconds period, std::function<void()> fn);
    // True when the timer was still pending. False for an unknown id, a
    // one-shot timer that has run, and a one-shot timer cancelled from its
    // own callback. A periodic timer cancelled from its own callback runs no
    // more and answers true.
    bool CancelTimer(TimerId id);

    // Any thread: fn runs on the loop's thread in the next round, in posting
    // order. From the loop's own thread it costs no system call (the next
    // wait just does not block); from another thread it wakes the wait.
    // Work posted while the batch runs waits for the next round.
    void Post(std::function<void()> fn);

    // Any thread: true on the thread that runs (or last ran) the loop; before
    // the first round, on the thread that constructed it.
    bool IsInLoopThread() const;

    // Runs fn on the loop's thread once per round, just before the wait
    // (after the round's I/O events, due timers and posted work). fn answers
    // true when it left work ready; then that wait does not block. A hook
    // may remove itself or others from inside a call; one added from inside
    // a call first runs in the next round.
    HookId AddPreWait(std::function<bool()> fn);
    void RemovePreWait(HookId id);

    // Signals as callbacks on the loop's thread: fn(signum) runs in the
    // round after the signal arrives, among the I/O events (not counted by
    // RunOnce). One callback per signal; a second call for the same signal
    // replaces it, and a null fn removes it. A signal is taken by at most
    // one loop of the process: a claim held by another loop answers -1 with
    // errno EBUSY; SIGKILL, SIGSTOP, the numbers the C library keeps and
    // those out of range answer -1 with errno EINVAL; removing a signal this
    // loop does not take answers -1 with errno ENOENT. The loop's
    // destruction gives back its signals.
    //
    // The loop reads the signals from a signalfd, which sees only signals
    // that are blocked: one not blocked in some thread is delivered there
    // instead (and by default ends the process). OnSignal blocks the signal
    // in the calling thread, which is enough for a program of one thread;
    // a program that starts threads calls Vsk_BlockSignals before the first,
    // so that every thread inherits the mask. The signal stays blocked after
    // its removal. A loop that takes no signal holds no descriptor for them
    // and costs nothing more in its rounds.
    int OnSignal(int signum, std::function<void(int signum)> fn);

    // Tells every loop of the calling thread that fd is about to be closed,
    // so that each drops what it holds for that number. closesocket() does
    // so; code that closes a watched descriptor by other means may call it
    // first. A listener still watching fd is reported a failure, as for a
    // refused descriptor.
    static void Closing(SOCKET fd);

    // Whether Com_INetDevice::Create makes gathering devices
    // (Com_GatheringDevice) on this loop's thread and this loop drives them
    // (on by default). Off, the devices it drove behave as direct ones once
    // what they hold is gone.
    void SetGatheringDevices(bool on);
    bool GatheringDevices() const;
    // True when a loop run by the calling thread has gathering on.
    static bool GathersOnThisThread();

    // Busy polling, off (0) by default: before a wait that would block, the
    // loop polls without blocking for up to `spin` (never beyond the wait's
    // own limit: RunOnce's time-out, the nearest timer), so that a reply
    // arriving within it is taken without the thread going to sleep and
    // being woken. It costs the CPU it spins: up to `spin` of one core for
    // every wait of an idle loop.
    void SetBusyPoll(std::chrono::microseconds spin);

    // Output a gathering device handed over when it let go of its socket is
    // sent by the loop; after closesocket() the loop closes the descriptor
    // after the last byte, or resets the connection when the peer has not
    // taken the bytes within this limit.
    static constexpr std::chrono::milliseconds kOrphanLimit{10000};
    // Output events in a row for one socket whose writes were all gathered
    // (no system call), before the other sockets get their turn: 512
    // messages with 12-byte blocks, most of a 64 KiB block at 64 B each, so
    // that one writev carries them; the others wait about 20 us.
    static constexpr int kMaxGatheredBurst = 1024;

private:
    friend class Vsk_EventLoopProbe;

    std::unique_ptr<Vsk_LoopCore> core_;
};

// Blocks the signals in the calling thread (pthread_sigmask), for the loops'
// OnSignal: called before the program starts any thread, every thread it
// starts inherits the mask, so no thread takes the signals that a loop reads
// (the library starts no thread of its own). Answers 0, or -1 with errno
// set (EINVAL for a number that is no signal).
VSK_EXPORT int Vsk_BlockSignals(const sigset_t& signals);
VSK_EXPORT int Vsk_BlockSignals(std::initializer_list<int> signals);

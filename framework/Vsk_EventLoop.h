// Vsk_EventLoop: the event engine of the plain (non-reactor) classes: epoll,
// level-triggered, with timers, work posted from any thread and hooks run
// before each wait.
//
// Interest. A listener's Select(fd, conditions) implementation calls
// loop.Select(this, fd, conditions): the loop then watches fd for that set on
// the listener's behalf (replacing the previous set; 0 stops watching) and
// calls NetEvent(fd, IN) / NetEvent(fd, OUT) while a wanted condition holds.
// A hang-up or error on fd, or a descriptor the kernel refuses to watch, is
// reported as each condition the listener wants, so that its read or write
// finds the failure.
//
// What it costs. A new watch (a descriptor the kernel does not hold yet, or
// one taken over by another listener) is registered at once, so that a
// refusal is known at once. Every other change is
// recorded and applied as its net difference once, just before the next
// wait: Select(fd, 0) followed by Select(fd, IN) in one round costs no system
// call. A round costs in proportion to the descriptors that are ready or
// changed, not to those watched.
//
// Output without the kernel. An OUT newly wanted on a watch that goes on (the
// same listener, the number not closed through closesocket()) is taken to
// hold, as a posted write notification would be: it is reported once in the
// same round, after the event being dispatched returns (never from inside
// Select), or in the next round when selected outside an event. A listener
// whose write then would block keeps OUT wanted, and the loop registers
// for writability. A socket gets at most one OUT per round, so a writer that
// renews its output in every event leaves the other sockets their turn. A
// new watch, a takeover by another listener, a withdrawal that names no
// listener and a withdrawal of everything inside the socket's own output
// event all end a watch: its number may name a new socket (not yet
// connected, say), which the kernel is asked about before OUT is reported.
//
// Numbers closed and reused. closesocket() tells every loop of the calling
// thread before the descriptor closes (Closing()), so a new socket under the
// same number is registered afresh. A number closed behind the loop's back is
// found out when the kernel answers for it: a change the kernel no longer
// holds is added again, a descriptor found closed before its first wait is
// reported as failed. What cannot be found out: a listener that withdraws,
// closes the number by other means and watches a new socket under it within
// one round; such code calls Closing() before it closes, or withdraws with a
// null listener. An event polled for a watch that ended during the round
// never reaches the watch that took its place.
//
// A round of RunOnce: the wait (its time-out is the smallest of RunOnce's
// limit and the nearest timer, and 0 when output answered without the
// kernel, a failure to report, posted work or a hook's ready answer is
// waiting) -> the I/O events (the kernel's, the failures, then output
// answered without the kernel) -> the due timers -> the batch of posted work
// -> the pre-wait hooks; interest changes are applied at the start of the
// next round, just before its wait. A round whose only I/O is output renewed
// inside the socket's own output event skips the wait, at most 15 rounds in
// a row, so that a writer sending message after message costs one wait per
// 16 messages.
//
// Does not own the listeners or their sockets. A listener may change its
// interest, stop watching, close its socket or be destroyed (after stopping
// watching) from inside NetEvent: every event is checked against the
// interest in force at the moment it is dispatched.
//
// Gathering devices. On a thread that runs a loop with gathering on (the
// default), Com_INetDevice::Create makes Com_GatheringDevice, which this
// loop drives while it watches the device's socket: input read ahead is
// reported as an input event without waiting for the socket, gathered output
// is flushed once per round, after the pre-wait hooks (and before a nested
// round's wait), and a socket whose writes were all gathered gets its
// renewed output at once, up to kMaxGatheredBurst events in a row, since
// they cost no system call. A flush the socket cannot take is finished
// behind a writability watch of the loop's own, and output handed over by a
// device that lets go of its socket is sent by the loop, which also closes
// the socket when closesocket() came meanwhile (TakesClose). None of this
// shows in Select or WatchCount. Blocks come from one pool per loop.
//
// Call only from the thread that runs this loop, except Post, Stop,
// IsInLoopThread and Closing, which any thread may call.
#pragma once

#include "framework/Vsk_BufferPool.h"
#include "framework/Vsk_DeviceDriver.h"
#include "framework/Vsk_EpollPoller.h"
#include "framework/Vsk_Export.h"
#include "framework/Vsk_PostedWork.h"
#include "framework/Vsk_PreWaitHooks.h"
#include "framework/Vsk_Socket.h"
#include "framework/Vsk_TimerQueue.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

class Com_GatheringDevice;
class Vsk_Listener;
struct epoll_event;

class VSK_EXPORT Vsk_EventLoop {
public:
    using TimerId = Vsk_TimerQueue::TimerId;  // 0 is never a valid id
    using HookId = Vsk_PreWaitHooks::HookId;  // 0 is never a valid id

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

    // Timers. fn runs on the loop's thread in the first round at or after
    // the due time, never earlier; timers run in due order, and timers due
    // at the same time in the order they were started. RunEvery's timer is
    // due every `period` (at least 1 ms) until cancelled. A callback may
    // cancel any timer and start new ones; a timer started by a callback
    // runs in a later round. Starting and cancelling cost O(log n), and
    // pending timers cost nothing per round while none is due.
    TimerId RunAfter(std::chrono::milliseconds delay, std::function<void()> fn);
    TimerId RunEvery(std::chrono::milliseconds period, std::function<void()> fn);
    // True when the timer was still pending. False for an unknown id, a
    // one-shot timer that has run, and a one-shot timer cancelled from its
    // own callback. A periodic timer cancelled from its own callback runs no
    // more and answers true.
    bool CancelTimer(TimerId id);

    // Any thread: fn runs on the loop's thread in the next round, in posting
    // order. From the loop's own thread it costs no system call (the next
    // wait just does not block); from another thread it wakes the wait (an
    // eventfd, written only when not already signalled). Work posted while
    // the batch runs waits for the next round.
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

    // Tells every loop of the calling thread that fd is about to be closed,
    // so that each drops what it holds for that number. closesocket() calls
    // it; code that closes a watched descriptor by other means may call it
    // first. A listener still watching fd is reported a failure, as for a
    // refused descriptor.
    static void Closing(SOCKET fd);

    // For tests and benchmarks: epoll_ctl calls made so far.
    std::uint64_t ControlCalls() const { return poller_.ControlCalls(); }

    // Whether Create makes gathering devices on this loop's thread and this
    // loop drives them (on by default). Off, the devices it drove behave as
    // direct ones once what they hold is gone.
    void SetGatheringDevices(bool on);
    bool GatheringDevices() const { return gathering_; }
    // True when a loop run by the calling thread has gathering on.
    static bool GathersOnThisThread();

    // closesocket() asks it after Closing(): true when a loop of the calling
    // thread still sends output handed over for fd; that loop then closes
    // the descriptor itself after the last byte (gracefully), or resets the
    // connection when the peer has not taken the bytes within kOrphanLimit.
    static bool TakesClose(SOCKET fd);

    static constexpr std::chrono::milliseconds kOrphanLimit{10000};
    static constexpr int kMaxGatheredBurst = 256;

    // Blocks of the gathering devices this loop drives.
    const Vsk_BufferPool& Pool() const { return pool_; }

    // Bytes the gathering devices moved while this loop drove them, for
    // tests and benchmarks.
    struct DeviceStatistics {
        std::uint64_t copiedIn = 0;   // served from read-ahead blocks
        std::uint64_t directIn = 0;   // read straight into the callers' memory
        std::uint64_t copiedOut = 0;  // gathered into output blocks
        std::uint64_t directOut = 0;  // written straight from the callers' memory
    };
    const DeviceStatistics& DeviceStats() const { return deviceStats_; }

private:
    friend class Com_GatheringDevice;
    using Slot = Vsk_EpollPoller::Slot;
    struct OutputEvent;

    int watch(Vsk_Listener* listener, SOCKET fd, unsigned short conditions, bool keepRefused);
    void withdraw(int fd, Vsk_Listener* listener);
    int start_watch(int fd, Vsk_Listener* listener, unsigned short conditions, bool keepRefused);
    void want_output(int fd);
    bool in_output_event(int fd) const;
    int wait_timeout(int limitMs, bool nested);
    int dispatch(const epoll_event* events, int count, std::uint64_t epoch);
    int report_failures(std::uint64_t epoch, bool nested);
    void prune_output();
    int answer_output();
    int dispatch_output(int fd, Vsk_Listener* listener);
    void closing(int fd);

    // Gathering devices.
    static Vsk_EventLoop* driver_of(int fd);
    bool drives(int fd) const;
    void gathered(Com_GatheringDevice* device);

    Vsk_EpollPoller poller_;
    std::vector<epoll_event> events_;  // the outermost wait's results
    std::size_t active_ = 0;           // watches in force
    std::uint64_t epoch_ = 0;          // waits made; a watch begun since the latest gets none of its events
    std::uint64_t round_ = 0;          // rounds begun; a socket gets one OUT per round
    int depth_ = 0;                    // RunOnce calls in progress

    // Output answered without the kernel.
    struct OutputAnswers {
        std::vector<int> ready;          // numbers whose OUT is answered in the coming I/O phase
        std::vector<int> next;           // ... in the next one (answered once in this round)
        OutputEvent* event = nullptr;    // the output event being dispatched, innermost first
        bool needsWait = false;          // one was asked for outside its own output event
        int roundsWithoutWait = 0;
    };
    OutputAnswers output_;

    Vsk_TimerQueue timers_;

    bool gathering_ = true;
    Vsk_BufferPool pool_;
    DeviceStatistics deviceStats_;
    Vsk_DeviceDriver devices_;  // uses poller_, pool_ and timers_, declared before it

    Vsk_PreWaitHooks hooks_;
    bool hookReady_ = false;           // a hook answered true before this wait

    Vsk_PostedWork posted_;

    std::atomic<bool> stopped_{false};
    std::atomic<std::thread::id> owner_;
};

// Vsk_LoopCore: what a Vsk_EventLoop holds and does; the loop's public face
// forwards to it, so that none of these parts is installed.
//
// Interest. A new watch (a descriptor the kernel does not hold yet, or one
// taken over by another listener) is registered at once, so that a refusal
// is known at once. Every other change is recorded in the poller and applied
// as its net difference just before the next wait: Select(fd, 0) followed
// by Select(fd, IN) in one round costs no system call. A round costs in
// proportion to the descriptors that are ready or changed, not to those
// watched. Output newly wanted is answered without the kernel
// (Vsk_OutputShortcut).
//
// Numbers closed and reused. closesocket() tells every loop of the calling
// thread before the descriptor closes (the close hook installed here), so a
// new socket under the same number is registered afresh. A number closed
// behind the loop's back is found out when the kernel answers for it: a
// change the kernel no longer holds is added again, a descriptor found
// closed before its first wait is reported as failed. What cannot be found
// out: a listener that withdraws, closes the number by other means and
// watches a new socket under it within one round; such code calls Closing()
// before it closes, or withdraws with a null listener. An event polled for a
// watch that ended during the round never reaches the watch that took its
// place.
//
// A round of RunOnce: the wait (its time-out is the smallest of RunOnce's
// limit and the nearest timer, and 0 when output answered without the
// kernel, a failure to report, posted work or a hook's ready answer is
// waiting) -> the I/O events (the kernel's, the failures, input the devices
// hold, then output answered without the kernel) -> the due timers -> the
// batch of posted work -> the pre-wait hooks -> the devices' gathered output
// flushed (one writev per socket); interest changes are applied at the start
// of the next round, just before its wait. When a hook answered true (the
// next round does not block) the gathered output is held for the next
// round's flush instead, at most 3 rounds in a row, and never past the start
// of a wait that may block or spin, or past a round that saw a Stop. A round whose only I/O is output
// renewed inside the socket's own output event skips the wait, at most 15
// rounds in a row. With busy polling on, a wait that would block is
// preceded by non-blocking polls for up to the busy-poll time, cut short by
// the first event (a post or a Stop from another thread writes the wake
// descriptor, so it ends the spin too).
//
// Gathering devices. On a thread that runs a loop with gathering on, the
// factory installed here makes Com_GatheringDevice, driven by this loop's
// Vsk_DeviceDriver while the loop watches the device's socket; the driver is
// told which numbers are watched and asks this class, as its
// Vsk_DriverHost, for its own writability watch and its timers. None of
// this shows in Select or WatchCount.
//
// Signals. The first OnSignal makes the signal watch, whose signalfd the
// epoll set holds beside the wake descriptor; its callbacks run among the
// round's I/O events, in the order the kernel reports them, and are not
// counted as NetEvent calls.
//
// Owns the poller, the timers, the posted work, the hooks, the driver and
// the signal watch; does not own the listeners or their sockets. Call only
// from the thread that runs the loop, except Post, Stop and IsInLoopThread.
#pragma once

#include "framework/Vsk_Listener.h"
#include "framework/Vsk_Socket.h"
#include "framework/device/Vsk_DeviceDriver.h"
#include "framework/device/Vsk_DriverHost.h"
#include "framework/engine/Vsk_EpollPoller.h"
#include "framework/engine/Vsk_OutputShortcut.h"
#include "framework/engine/Vsk_PostedWork.h"
#include "framework/engine/Vsk_PreWaitHooks.h"
#include "framework/engine/Vsk_SignalWatch.h"
#include "framework/engine/Vsk_TimerQueue.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

class Vsk_Listener;
struct epoll_event;

// Aligned to a cache line: the loops of a program with several are often
// made one after the other on one thread, and the state a loop writes every
// round must not share a line with the next allocation, another thread's.
class alignas(64) Vsk_LoopCore final : private Vsk_DriverHost {
public:
    Vsk_LoopCore();
    ~Vsk_LoopCore();
    Vsk_LoopCore(const Vsk_LoopCore&) = delete;
    Vsk_LoopCore& operator=(const Vsk_LoopCore&) = delete;

    // As Vsk_EventLoop's operations of the same names.
    [[gnu::always_inline]] int Watch(Vsk_Listener* listener, SOCKET fd, unsigned short conditions, bool keepRefused)
    {
        // A transmission withdraws after each transfer and selects again for
        // the next: the changes of a watch that goes on are made here, and
        // only a new watch, a takeover or a failed watch goes to watch().
        if (listener != nullptr && fd < poller_.Size()) {
            const int n = static_cast<int>(fd);
            Vsk_EpollPoller::Slot& s = poller_.At(n);
            conditions &= Vsk_Listener::INOUT;
            if (s.listener == listener) {
                if (conditions == 0) {
                    end_watch(n, s, output_.InEvent(n));
                    return 0;
                }
                if (!s.failed) {
                    change_watch(n, s, conditions);
                    return 0;
                }
            } else if (s.listener == nullptr && conditions != 0 && s.registered && s.holder == listener) {
                resume_watch(n, s, listener, conditions);
                return 0;
            }
        }
        return watch(listener, fd, conditions, keepRefused, false);
    }
    int WatchAfresh(Vsk_Listener* listener, SOCKET fd, unsigned short conditions)
    {
        return watch(listener, fd, conditions, false, true);
    }
    int RunOnce(int timeoutMs);
    std::size_t WatchCount() const { return active_; }
    Vsk_TimerQueue& Timers() { return timers_; }
    Vsk_PreWaitHooks& Hooks() { return hooks_; }
    void Post(std::function<void()> fn) { posted_.Post(std::move(fn), !IsInLoopThread()); }
    void Stop();
    bool Stopped() const { return stopped_.load(); }
    void ClearStop() { stopped_.store(false); }
    bool IsInLoopThread() const { return owner_.load() == std::this_thread::get_id(); }
    void SetBusyPoll(std::chrono::microseconds spin) { busyPoll_ = spin; }
    int OnSignal(int signum, std::function<void(int)> fn);
    Vsk_DeviceDriver& Devices() { return devices_; }
    const Vsk_DeviceDriver& Devices() const { return devices_; }
    const Vsk_EpollPoller& Poller() const { return poller_; }

    // Every loop of the calling thread drops what it holds for fd.
    static void Closing(SOCKET fd);
    // True when a loop run by the calling thread has gathering on.
    static bool GathersOnThisThread();

private:
    int watch(Vsk_Listener* listener, SOCKET fd, unsigned short conditions, bool keepRefused, bool afresh);
    void withdraw(int fd, Vsk_Listener* listener);
    int start_watch(int fd, Vsk_Listener* listener, unsigned short conditions, bool keepRefused);
    void set_listener(int fd, Vsk_Listener* listener)
    {
        poller_.At(fd).listener = listener;
        devices_.SetWatched(fd, listener != nullptr);
    }
    // The watch of s's own listener ends; `mayBeReused`: the number may name
    // a new socket next (a null listener, or inside its own output event).
    void end_watch(int fd, Vsk_EpollPoller::Slot& s, bool mayBeReused)
    {
        if (mayBeReused)
            s.holder = nullptr;
        set_listener(fd, nullptr);
        s.wanted = 0;
        s.failed = false;
        s.out.pending = false;
        s.since = epoch_;
        --active_;
        poller_.NoteChange(fd);
    }
    // The watch in force, not failed, wants other conditions (not none).
    void change_watch(int fd, Vsk_EpollPoller::Slot& s, unsigned short conditions)
    {
        const unsigned short before = s.wanted;
        s.wanted = conditions;
        if (!(conditions & Vsk_Listener::OUT))
            s.out.pending = false;
        else if (!(before & Vsk_Listener::OUT))
            output_.Want(fd);
        poller_.NoteChange(fd);
    }
    // Its own withdrawal earlier in this round: the watch goes on with the
    // registration, and only the net change reaches the kernel. The events
    // of the latest wait were polled before and stay unreported.
    void resume_watch(int fd, Vsk_EpollPoller::Slot& s, Vsk_Listener* listener, unsigned short conditions)
    {
        set_listener(fd, listener);
        s.wanted = conditions;
        s.since = epoch_;
        ++active_;
        if (conditions & Vsk_Listener::OUT)
            output_.Want(fd);
        poller_.NoteChange(fd);
    }
    int wait_timeout(int limitMs, bool nested);
    int wait(epoll_event* events, int capacity, int timeoutMs);
    int dispatch(const epoll_event* events, int count, std::uint64_t epoch);
    void flush_or_hold();
    int report_failures(std::uint64_t epoch, bool nested);
    void closing(int fd);

    // Vsk_DriverHost
    void WatchOutput(int fd, bool on) override;
    bool ReportHeldInput(int fd) override;
    std::uint64_t StartTimer(std::chrono::milliseconds delay, std::function<void()> fn) override;
    void CancelTimer(std::uint64_t id) override;

    static bool close_hook(SOCKET fd);
    static Vsk_DeviceDriver* driver_of(int fd);
    static void internal_failed(void* core, int fd);

    Vsk_EpollPoller poller_;
    std::vector<epoll_event> events_;  // the outermost wait's results
    std::size_t active_ = 0;           // watches in force
    std::uint64_t epoch_ = 0;          // waits made; a watch begun since the latest gets none of its events
    std::uint64_t round_ = 0;          // rounds begun; a socket gets one OUT per round
    int depth_ = 0;                    // RunOnce calls in progress
    std::chrono::microseconds busyPoll_{0};

    Vsk_TimerQueue timers_;
    Vsk_DeviceDriver devices_;
    Vsk_OutputShortcut output_;  // uses poller_ and devices_, declared before it

    Vsk_PreWaitHooks hooks_;
    bool hookReady_ = false;  // a hook answered true before this wait
    // Rounds in a row whose gathered output was held for the next one.
    int heldRounds_ = 0;
    static constexpr int kMaxHeldRounds = 3;

    Vsk_PostedWork posted_;
    // Made by the first OnSignal; declared after the poller, which it uses.
    std::unique_ptr<Vsk_SignalWatch> signals_;

    std::atomic<bool> stopped_{false};
    std::atomic<std::thread::id> owner_;
};

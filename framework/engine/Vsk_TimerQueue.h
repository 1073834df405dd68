// Vsk_TimerQueue: the event loop's timers, one-shot and periodic, kept in a
// binary heap ordered by due time and, for equal due times, by the order in
// which they were started. Each timer knows its place in the heap, so that
// starting and cancelling cost O(log n) and a queue of any size costs
// nothing while none is due.
//
// Owns the callbacks it is given until they have run for the last time or
// been cancelled. A callback may start and cancel timers, its own included.
//
// Call only from the thread that runs the owning event loop.
#pragma once

#include "framework/Vsk_Export.h"
#include "framework/Vsk_SlotPool.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class VSK_EXPORT Vsk_TimerQueue {
public:
    using Clock = std::chrono::steady_clock;
    // 0 is never a valid id. Ids name a slot and its use: a slot's id
    // changes each time it is reused, and repeats only after 2^32 reuses.
    using TimerId = std::uint64_t;

    Vsk_TimerQueue();
    ~Vsk_TimerQueue();
    Vsk_TimerQueue(const Vsk_TimerQueue&) = delete;
    Vsk_TimerQueue& operator=(const Vsk_TimerQueue&) = delete;

    // A timer due at `due`; with a positive `period` it is due again one
    // period after each due time (one period after the run when the loop has
    // fallen behind by more than that), until it is cancelled.
    TimerId Start(Clock::time_point due, Clock::duration period, std::function<void()> fn);

    // True when the timer was still to run: a pending one-shot timer, or a
    // periodic timer that was not cancelled yet (also from inside its own
    // callback, after which it runs no more). False for an unknown id, a
    // one-shot timer that has run or is running, and a cancelled timer.
    bool Cancel(TimerId id);

    // No timer is waiting to run.
    bool Empty() const { return heap_.empty(); }
    // The earliest due time; only when !Empty().
    Clock::time_point NextDue() const { return heap_.front().due; }
    // Timers waiting to run.
    std::size_t Pending() const { return heap_.size(); }

    // Runs, in due order, every timer due at `now` that was started before
    // this call. Timers started (or periodic timers re-armed) by the
    // callbacks wait for the next call, so that a callback cannot keep this
    // call running.
    void RunDue(Clock::time_point now);

private:
    enum class State : std::uint8_t { Free, Pending, Running, Cancelled };

    struct Timer {
        std::function<void()> fn;
        Clock::duration period{};
        std::uint32_t heapIndex = 0;  // while Pending
        State state = State::Free;
    };

    struct Entry {
        Clock::time_point due;
        std::uint64_t sequence;  // start order, for equal due times
        std::uint32_t timer;     // index into timers_
    };

    static bool before(const Entry& a, const Entry& b);
    void push(const Entry& e);
    void remove_at(std::size_t index);
    void place(std::size_t index, const Entry& e);
    void sift_up(std::size_t index);
    void sift_down(std::size_t index);
    void release(std::uint32_t timer);

    Vsk_SlotPool<Timer> timers_;
    std::vector<Entry> heap_;
    std::uint64_t nextSequence_ = 0;
};

// IPC_AceTimers: IPC_AceReactorImpl's timers (see IPC_AceReactor.h for the
// contract). Internal; not installed.
//
// Each ACE timer is an entry of a slot pool, named by a positive id made of
// its index and generation, and runs as one engine timer per due time: a
// periodic one starts the next before its upcall, on its own cadence, so
// that the upcall may cancel it or change its interval. The engine's own
// periodic timers cannot serve: their period is fixed and they catch up
// from the time of the run, not from the due time.
//
// Holds a reference for each timer of a handler that counts references.
// Does not own the handlers or the engine. Call only from the owner thread.
#pragma once

#include "IPC/reactor/IPC_AceUpcalls.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_SlotPool.h"

#include <ace/Event_Handler.h>
#include <ace/Time_Value.h>

#include <chrono>
#include <cstdint>

class IPC_AceTimers {
public:
    using Clock = std::chrono::steady_clock;

    IPC_AceTimers(Vsk_EventLoop& loop, IPC_AceUpcalls& upcalls);
    IPC_AceTimers(const IPC_AceTimers&) = delete;
    IPC_AceTimers& operator=(const IPC_AceTimers&) = delete;

    // As ACE_Reactor's schedule_timer, reset_timer_interval and the two
    // cancel_timer.
    long Schedule(ACE_Event_Handler* handler, const void* arg, const ACE_Time_Value& delay,
                  const ACE_Time_Value& interval);
    int ResetInterval(long id, const ACE_Time_Value& interval);
    int Cancel(ACE_Event_Handler* handler, int dontCallHandleClose);
    int Cancel(long id, const void** arg, int dontCallHandleClose);

    // Ends every timer, calling handle_close(ACE_INVALID_HANDLE, TIMER_MASK)
    // once for each.
    void CloseAll();

    // The reactor's reading of ACE times.
    static std::chrono::microseconds Micros(const ACE_Time_Value& t);
    // A wait of d, rounded up to the next millisecond so that it is never early.
    static std::chrono::milliseconds CeilMs(Clock::duration d);

private:
    struct Timer {
        ACE_Event_Handler* handler = nullptr;  // null while the entry is free
        const void* arg = nullptr;
        Clock::time_point due;
        std::chrono::microseconds interval{0};
        Vsk_EventLoop::TimerId engineTimer = 0;
    };

    // Generations stay below 2^31, so that every id is positive.
    using Pool = Vsk_SlotPool<Timer, 0x7fffffffu>;

    Timer* timer_of(long id);
    void start(long id, Clock::time_point due);
    void fire(long id);
    void release(std::uint32_t index);
    void end(std::uint32_t index);

    Vsk_EventLoop& loop_;
    IPC_AceUpcalls& upcalls_;
    Pool timers_;
};

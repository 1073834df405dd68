/*
 * Runs ACE timers as a chain of one-shot engine timers over a pool of entries. Schedule() fills an
 * entry and start() arms it; the engine then calls fire() with the id, which arms the next period
 * or frees the entry before making the upcall. Engine callbacks and callers hold ids, not
 * pointers, and timer_of() turns an id back into its entry or null.
 */
#include "IPC/reactor/IPC_AceTimers.h"

#include <ace/OS_NS_sys_time.h>

#include <cerrno>

namespace {

// The generation sits above the 32 index bits, which needs a 64-bit long: index 3 with generation
// 2 gives 2 * 2^32 + 3 = 8589934595.
constexpr int kIndexBits = 32;

long timer_id(std::uint32_t index, std::uint32_t generation)
{
    return static_cast<long>((static_cast<std::uint64_t>(generation) << kIndexBits) | index);
}

std::uint32_t index_of(long id)
{
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(id) & 0xFFFFFFFFu);
}

std::uint32_t generation_of(long id)
{
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(id) >> kIndexBits);
}

}  // namespace

std::chrono::microseconds IPC_AceTimers::Micros(const ACE_Time_Value& t)
{
    return std::chrono::microseconds(static_cast<std::int64_t>(t.sec()) * 1000000 + t.usec());
}

std::chrono::milliseconds IPC_AceTimers::CeilMs(Clock::duration d)
{
    // A due time already past gives no wait; 1.2 ms becomes 2 ms.
    if (d <= Clock::duration::zero())
        return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(d);
}

IPC_AceTimers::IPC_AceTimers(Vsk_EventLoop& loop, IPC_AceUpcalls& upcalls) : loop_(loop), upcalls_(upcalls) {}

IPC_AceTimers::Timer* IPC_AceTimers::timer_of(long id)
{
    if (id < 0)
        return nullptr;
    const std::uint32_t index = index_of(id);
    if (index >= timers_.Size())
        return nullptr;
    Timer& t = timers_[index];
    // Refuses the id of an ended timer, even when its entry has since been taken by another.
    if (t.handler == nullptr || timers_.Generation(index) != generation_of(id))
        return nullptr;
    return &t;
}

void IPC_AceTimers::start(long id, Clock::time_point due)
{
    // The id must name a live entry, as the result is not checked: Schedule() sets the handler
    // first, and fire() has just looked the id up.
    Timer* t = timer_of(id);
    t->due = due;
    t->engineTimer = loop_.RunAfter(CeilMs(due - Clock::now()), [this, id] { fire(id); });
}

void IPC_AceTimers::release(std::uint32_t index)
{
    Timer& t = timers_[index];
    t.handler = nullptr;
    t.arg = nullptr;
    t.engineTimer = 0;
    timers_.Release(index);
}

void IPC_AceTimers::end(std::uint32_t index)
{
    loop_.CancelTimer(timers_[index].engineTimer);
    release(index);
}

long IPC_AceTimers::Schedule(ACE_Event_Handler* handler, const void* arg, const ACE_Time_Value& delay,
                             const ACE_Time_Value& interval)
{
    if (handler == nullptr || delay < ACE_Time_Value::zero || interval < ACE_Time_Value::zero) {
        errno = EINVAL;
        return -1;
    }
    const std::uint32_t index = timers_.Acquire();
    Timer& t = timers_[index];
    t.handler = handler;
    t.arg = arg;
    t.interval = Micros(interval);
    const long id = timer_id(index, timers_.Generation(index));
    if (IPC_AceUpcalls::CountsReferences(handler))
        handler->add_reference();
    start(id, Clock::now() + std::chrono::duration_cast<Clock::duration>(Micros(delay)));
    return id;
}

void IPC_AceTimers::fire(long id)
{
    Timer* t = timer_of(id);
    if (t == nullptr)
        return;
    ACE_Event_Handler* eh = t->handler;
    const void* arg = t->arg;
    const bool periodic = t->interval.count() > 0;
    const bool counted = IPC_AceUpcalls::CountsReferences(eh);
    if (periodic) {
        // Rescheduled before the upcall (which may cancel or reset it), on
        // the original cadence, skipping periods already past.
        const Clock::time_point now = Clock::now();
        const auto step = std::chrono::duration_cast<Clock::duration>(t->interval);
        Clock::time_point next = t->due + step;
        // The next due time is strictly after now. Due at 100 ms with a step of 10 and run at 135:
        // next is 110, then 110 + 10 * (25 / 10 + 1) = 140.
        if (next <= now)
            next += step * ((now - next) / step + 1);
        start(id, next);
    } else {
        // Freed first, so a cancel from the upcall no longer finds this timer. The reference
        // Schedule() took stays until after the upcall.
        release(index_of(id));
    }
    const IPC_AceUpcalls::Scope scope(upcalls_);
    const int result = eh->handle_timeout(ACE_OS::gettimeofday(), arg);
    // Ends all timers of this handler, not just this one, with a single handle_close.
    if (result == -1)
        Cancel(eh, 0);
    if (!periodic && counted)
        eh->remove_reference();
}

int IPC_AceTimers::ResetInterval(long id, const ACE_Time_Value& interval)
{
    Timer* t = timer_of(id);
    if (t == nullptr || interval < ACE_Time_Value::zero) {
        errno = EINVAL;
        return -1;
    }
    // The armed due time stays; fire() reads the new interval when it next runs. An interval of 0
    // thus lets the timer run once more and end.
    t->interval = Micros(interval);
    return 0;
}

int IPC_AceTimers::Cancel(ACE_Event_Handler* handler, int dontCallHandleClose)
{
    if (handler == nullptr)
        return 0;
    int cancelled = 0;
    for (std::uint32_t i = 0; i < timers_.Size(); ++i) {
        if (timers_[i].handler != handler)
            continue;
        end(i);
        ++cancelled;
    }
    // Asked before handle_close, while the handler's references are still held; they are dropped
    // after it, one for each timer ended. handle_close is called even when no timer matched.
    const bool counted = IPC_AceUpcalls::CountsReferences(handler);
    if (dontCallHandleClose == 0)
        handler->handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::TIMER_MASK);
    if (counted)
        for (int i = 0; i < cancelled; ++i)
            handler->remove_reference();
    return cancelled;
}

int IPC_AceTimers::Cancel(long id, const void** arg, int dontCallHandleClose)
{
    Timer* t = timer_of(id);
    if (t == nullptr)
        return 0;
    ACE_Event_Handler* eh = t->handler;
    // Read before end() clears the entry.
    if (arg != nullptr)
        *arg = t->arg;
    end(index_of(id));
    const bool counted = IPC_AceUpcalls::CountsReferences(eh);
    if (dontCallHandleClose == 0)
        eh->handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::TIMER_MASK);
    if (counted)
        eh->remove_reference();
    return 1;
}

// Cancels by id, since cancelling by handler would give a handler with three timers one
// handle_close instead of three.
void IPC_AceTimers::CloseAll()
{
    // handle_close may schedule timers and so grow the pool: by index.
    for (std::uint32_t i = 0; i < timers_.Size(); ++i)
        if (timers_[i].handler != nullptr)
            Cancel(timer_id(i, timers_.Generation(i)), nullptr, 0);
}

/*
 * Implements the reactor's calls on top of one event engine, loop_, by handing them to separate
 * parts for handlers, timers, signals and notifications. handle_events() drives everything: it
 * applies pending handler changes, runs one engine round at a time and counts the upcalls begun
 * through the shared upcalls_. The engine calls dispatch_notifications() back through the hook
 * added in the constructor. Other threads reach the loop by posting to it, as notify() and
 * deactivate() do. Failures are reported in the ACE manner, as -1 with errno set.
 */
#include "IPC/reactor/IPC_AceReactorImpl.h"

#include <ace/Event_Handler.h>
#include <ace/Handle_Set.h>
#include <ace/OS_NS_Thread.h>
#include <ace/Reactor.h>
#include <ace/Signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

// Answers -1 so that a caller can set errno and return in one statement.
int fail(int code)
{
    errno = code;
    return -1;
}

// Used by operations this reactor refuses; each returns it before changing any state.
int not_supported()
{
    return fail(ENOTSUP);
}

// op(handle) for the handler's handle; EINVAL for a null handler.
template <typename Op>
int by_handler(ACE_Event_Handler* eh, Op op)
{
    if (eh == nullptr)
        return fail(EINVAL);
    // The handle is asked for at the time of the call, so a handler whose get_handle() has changed
    // since registration reaches the new handle, not the old one.
    return op(eh->get_handle());
}

// op(handle) for each handle of the set, up to the first that answers -1.
template <typename Op>
int each_handle(const ACE_Handle_Set& handles, Op op)
{
    ACE_Handle_Set_Iterator it(handles);
    // The iterator answers ACE_INVALID_HANDLE once the set is used up. On a failure the handles
    // already visited keep their change; nothing is rolled back. An empty set answers 0.
    for (ACE_HANDLE h = it(); h != ACE_INVALID_HANDLE; h = it())
        if (op(h) == -1)
            return -1;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction, ownership

IPC_AceReactorImpl::IPC_AceReactorImpl()
    : notifications_(loop_, upcalls_),
      handlers_(loop_, upcalls_, notifications_),
      timers_(loop_, upcalls_),
      signals_(loop_, upcalls_),
      owner_(ACE_OS::thr_self())
{
    // The hook captures this, so the destructor removes it again by the id kept in preWait_.
    preWait_ = loop_.AddPreWait([this] { return dispatch_notifications(); });
}

IPC_AceReactorImpl::~IPC_AceReactorImpl()
{
    close();
    loop_.RemovePreWait(preWait_);
}

int IPC_AceReactorImpl::open(size_t, bool restart, ACE_Sig_Handler* sh, ACE_Timer_Queue* tq, int,
                             ACE_Reactor_Notify* notify)
{
    // Handlers, timers and notifications use this class's own parts, so a caller's replacement is
    // refused rather than ignored. The size and the unnamed int have no effect.
    if (sh != nullptr || tq != nullptr || notify != nullptr)
        return not_supported();
    restart_ = restart;
    initialized_ = true;
    return 0;
}

int IPC_AceReactorImpl::close()
{
    // The notifications are dropped after the three other parts are closed, so that any queued
    // during those steps go too, and the handler changes left over are applied last. The
    // destructor runs this again after an explicit close().
    handlers_.CloseAll();
    timers_.CloseAll();
    signals_.RemoveAll();
    notifications_.DropAll();
    handlers_.ApplyChanges();
    initialized_ = false;
    return 0;
}

int IPC_AceReactorImpl::current_info(ACE_HANDLE, size_t&)
{
    return not_supported();
}

int IPC_AceReactorImpl::set_sig_handler(ACE_Sig_Handler*)
{
    return not_supported();
}

int IPC_AceReactorImpl::timer_queue(ACE_Timer_Queue*)
{
    return not_supported();
}

ACE_Timer_Queue* IPC_AceReactorImpl::timer_queue() const
{
    // Timers live in timers_, not in an ACE queue, so callers must expect null.
    return nullptr;
}

int IPC_AceReactorImpl::work_pending(const ACE_Time_Value&)
{
    return not_supported();
}

// ---------------------------------------------------------------------------
// Event loop

int IPC_AceReactorImpl::handle_events(ACE_Time_Value* max_wait_time)
{
    // Tested before the owner check, so after deactivate() a thread that is not the owner also
    // gets ESHUTDOWN rather than EACCES. Both refusals leave *max_wait_time as it was.
    if (deactivated_.load())
        return fail(ESHUTDOWN);
    if (!in_owner_thread())
        return fail(EACCES);
    const Clock::time_point start = Clock::now();
    // Without a limit the deadline is only a placeholder: each later use is guarded by a test of
    // max_wait_time, which keeps time_point::max() out of the arithmetic.
    const Clock::time_point deadline =
        max_wait_time != nullptr
            ? start + std::chrono::duration_cast<Clock::duration>(IPC_AceTimers::Micros(*max_wait_time))
            : Clock::time_point::max();
    int result = 0;
    // The first round's wait is measured from the start: no second clock read.
    Clock::time_point now = start;
    // Rounds repeat until one makes an upcall, reports an event or fails, or until the reactor is
    // deactivated or the time is up. A round that ends for another reason, such as a bare wake-up,
    // does not by itself return to the caller.
    for (;;) {
        // -1 stands for a wait without limit. A limited wait is cut to INT32_MAX milliseconds,
        // about 24.8 days; a longer one simply takes further rounds, as the deadline test below
        // sends it round again.
        int timeoutMs = -1;
        if (max_wait_time != nullptr)
            timeoutMs = static_cast<int>(std::min<std::int64_t>(IPC_AceTimers::CeilMs(deadline - now).count(), INT32_MAX));
        // Changes and notifications made outside a round take effect before
        // the wait.
        handlers_.ApplyChanges();
        // Waiting notifications are work already due, so the round must not sleep.
        if (!notifications_.Empty())
            timeoutMs = 0;
        // Read after ApplyChanges(), so the result counts only upcalls begun inside RunOnce(). A
        // difference is used because the counter keeps running from one call to the next.
        const std::uint64_t before = upcalls_.Begun();
        const int events = loop_.RunOnce(timeoutMs);
        // Saved at once, because the calls that follow may overwrite errno before it is tested.
        const int saved = errno;
        const std::uint64_t made = upcalls_.Begun() - before;
        // Upcalls come first in the result: a round that made three of them answers 3, even if
        // RunOnce() also reported events or an error.
        if (made > 0) {
            result = static_cast<int>(std::min<std::uint64_t>(made, INT32_MAX));
            break;
        }
        if (events > 0) {  // plain-loop listeners on the same engine
            result = events;
            break;
        }
        // An interrupted wait with restart_ set is not a failure: it falls through to the tests
        // below and waits again for the time left. With restart_ clear, the caller gets -1 and
        // EINTR.
        if (events < 0 && (saved != EINTR || !restart_)) {
            errno = saved;
            result = -1;
            break;
        }
        // Leaves result at 0, so a deactivation during the wait looks like a timeout here; the
        // next call fails with ESHUTDOWN while the flag stays set.
        if (deactivated_.load())
            break;
        // This reading also serves as now for the next round's timeout. Without a limit the clock
        // is not read here at all.
        if (max_wait_time != nullptr && (now = Clock::now()) >= deadline)
            break;
    }
    // Every way out of the loop passes here, errors included, so the caller's value becomes the
    // time left. With 2,500,000 microseconds left it is set to 2 s and 500,000 us; at or past the
    // deadline it is zero, never negative.
    if (max_wait_time != nullptr) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        *max_wait_time = left.count() > 0 ? ACE_Time_Value(static_cast<time_t>(left.count() / 1000000),
                                                           static_cast<suseconds_t>(left.count() % 1000000))
                                          : ACE_Time_Value::zero;
    }
    return result;
}

// There is no separate alertable wait; this is handle_events() under another name.
int IPC_AceReactorImpl::alertable_handle_events(ACE_Time_Value* max_wait_time)
{
    return handle_events(max_wait_time);
}

int IPC_AceReactorImpl::handle_events(ACE_Time_Value& max_wait_time)
{
    return handle_events(&max_wait_time);
}

int IPC_AceReactorImpl::alertable_handle_events(ACE_Time_Value& max_wait_time)
{
    return handle_events(&max_wait_time);
}

int IPC_AceReactorImpl::deactivated()
{
    return deactivated_.load();
}

void IPC_AceReactorImpl::deactivate(int do_stop)
{
    // Stored before the wake-up, so that the round it ends finds the flag set. A do_stop of 0
    // clears the flag and lets handle_events() run again; it wakes the loop just the same.
    deactivated_.store(do_stop);
    wake();
}

void IPC_AceReactorImpl::wake()
{
    // Any round ends its wait once posted work arrives.
    loop_.Post([] {});
}

void IPC_AceReactorImpl::wakeup_all_threads()
{
    // One posted task is enough, since handle_events() turns away every thread but the owner.
    wake();
}

int IPC_AceReactorImpl::owner(ACE_thread_t new_owner, ACE_thread_t* old_owner)
{
    // The new owner counts from the next check: handle_events() tests it only on entry, and
    // notify() uses it to choose between the ring and the locked path. A round already running is
    // not stopped.
    const ACE_thread_t previous = owner_.exchange(new_owner);
    if (old_owner != nullptr)
        *old_owner = previous;
    return 0;
}

int IPC_AceReactorImpl::owner(ACE_thread_t* owner)
{
    *owner = owner_.load();
    return 0;
}

// ---------------------------------------------------------------------------
// Handlers

int IPC_AceReactorImpl::register_handler(ACE_Event_Handler* event_handler, ACE_Reactor_Mask mask)
{
    return by_handler(event_handler, [&](ACE_HANDLE h) { return handlers_.Register(h, event_handler, mask); });
}

int IPC_AceReactorImpl::register_handler(ACE_HANDLE io_handle, ACE_Event_Handler* event_handler,
                                         ACE_Reactor_Mask mask)
{
    return handlers_.Register(io_handle, event_handler, mask);
}

int IPC_AceReactorImpl::register_handler(ACE_HANDLE, ACE_HANDLE, ACE_Event_Handler*, ACE_Reactor_Mask)
{
    return not_supported();
}

int IPC_AceReactorImpl::register_handler(const ACE_Handle_Set& handles, ACE_Event_Handler* event_handler,
                                         ACE_Reactor_Mask mask)
{
    // Stops at the first refusal and leaves the earlier handles registered, unlike the signal set
    // version below, which tries every member.
    return each_handle(handles, [&](ACE_HANDLE h) { return handlers_.Register(h, event_handler, mask); });
}

int IPC_AceReactorImpl::register_handler(int signum, ACE_Event_Handler* new_sh, ACE_Sig_Action*,
                                         ACE_Event_Handler** old_sh, ACE_Sig_Action*)
{
    // Only the handler is passed on; the two ACE_Sig_Action arguments are ignored, and the old
    // action is not filled in.
    return signals_.Register(signum, new_sh, old_sh);
}

int IPC_AceReactorImpl::register_handler(const ACE_Sig_Set& sigset, ACE_Event_Handler* new_sh, ACE_Sig_Action*)
{
    // As ACE: every member is tried, and a refusal of any answers -1.
    int result = 0;
    // Signal numbers start at 1, and ACE_NSIG is one past the highest. A refusal is remembered
    // while the loop goes on, so a result of -1 can still mean that some signals were registered.
    for (int s = 1; s < ACE_NSIG; ++s)
        if (sigset.is_member(s) && signals_.Register(s, new_sh, nullptr) == -1)
            result = -1;
    return result;
}

int IPC_AceReactorImpl::remove_handler(ACE_Event_Handler* event_handler, ACE_Reactor_Mask mask)
{
    return by_handler(event_handler, [&](ACE_HANDLE h) { return handlers_.Remove(h, mask); });
}

int IPC_AceReactorImpl::remove_handler(ACE_HANDLE handle, ACE_Reactor_Mask mask)
{
    return handlers_.Remove(handle, mask);
}

int IPC_AceReactorImpl::remove_handler(const ACE_Handle_Set& handle_set, ACE_Reactor_Mask mask)
{
    return each_handle(handle_set, [&](ACE_HANDLE h) { return handlers_.Remove(h, mask); });
}

int IPC_AceReactorImpl::remove_handler(int signum, ACE_Sig_Action*, ACE_Sig_Action*, int)
{
    // The signal number alone selects what is removed; the actions and the last int are ignored.
    return signals_.Remove(signum);
}

int IPC_AceReactorImpl::remove_handler(const ACE_Sig_Set& sigset)
{
    int result = 0;
    // As in registration, one failed removal does not keep the remaining signals from being tried.
    for (int s = 1; s < ACE_NSIG; ++s)
        if (sigset.is_member(s) && signals_.Remove(s) == -1)
            result = -1;
    return result;
}

int IPC_AceReactorImpl::suspend_handler(ACE_Event_Handler* event_handler)
{
    return by_handler(event_handler, [&](ACE_HANDLE h) { return handlers_.Suspend(h, true); });
}

int IPC_AceReactorImpl::suspend_handler(ACE_HANDLE handle)
{
    return handlers_.Suspend(handle, true);
}

int IPC_AceReactorImpl::suspend_handler(const ACE_Handle_Set& handles)
{
    return each_handle(handles, [&](ACE_HANDLE h) { return handlers_.Suspend(h, true); });
}

int IPC_AceReactorImpl::suspend_handlers()
{
    // Works on the handlers' part alone: timers, signals and notifications are not suspended by
    // it.
    handlers_.SuspendAll(true);
    return 0;
}

int IPC_AceReactorImpl::resume_handler(ACE_Event_Handler* event_handler)
{
    return by_handler(event_handler, [&](ACE_HANDLE h) { return handlers_.Suspend(h, false); });
}

int IPC_AceReactorImpl::resume_handler(ACE_HANDLE handle)
{
    return handlers_.Suspend(handle, false);
}

int IPC_AceReactorImpl::resume_handler(const ACE_Handle_Set& handles)
{
    return each_handle(handles, [&](ACE_HANDLE h) { return handlers_.Suspend(h, false); });
}

int IPC_AceReactorImpl::resume_handlers()
{
    handlers_.SuspendAll(false);
    return 0;
}

int IPC_AceReactorImpl::resumable_handler()
{
    return 0;
}

bool IPC_AceReactorImpl::uses_event_associations()
{
    return false;
}

ACE_Event_Handler* IPC_AceReactorImpl::find_handler(ACE_HANDLE handle)
{
    return handlers_.Find(handle);
}

int IPC_AceReactorImpl::handler(ACE_HANDLE handle, ACE_Reactor_Mask mask, ACE_Event_Handler** event_handler)
{
    return handlers_.Handler(handle, mask, event_handler);
}

int IPC_AceReactorImpl::handler(int signum, ACE_Event_Handler** event_handler)
{
    return signals_.Handler(signum, event_handler);
}

int IPC_AceReactorImpl::mask_ops(ACE_Event_Handler* event_handler, ACE_Reactor_Mask mask, int ops)
{
    return by_handler(event_handler, [&](ACE_HANDLE h) { return handlers_.MaskOps(h, mask, ops); });
}

int IPC_AceReactorImpl::mask_ops(ACE_HANDLE handle, ACE_Reactor_Mask mask, int ops)
{
    return handlers_.MaskOps(handle, mask, ops);
}

int IPC_AceReactorImpl::ready_ops(ACE_Event_Handler*, ACE_Reactor_Mask, int)
{
    return not_supported();
}

int IPC_AceReactorImpl::ready_ops(ACE_HANDLE, ACE_Reactor_Mask, int)
{
    return not_supported();
}

int IPC_AceReactorImpl::schedule_wakeup(ACE_Event_Handler* event_handler, ACE_Reactor_Mask masks_to_be_added)
{
    // mask_ops() may answer a mask on success, so whatever is not -1 is turned into 0. ADD_MASK
    // adds the bits to those already set rather than replacing them.
    return mask_ops(event_handler, masks_to_be_added, ACE_Reactor::ADD_MASK) == -1 ? -1 : 0;
}

int IPC_AceReactorImpl::schedule_wakeup(ACE_HANDLE handle, ACE_Reactor_Mask masks_to_be_added)
{
    return mask_ops(handle, masks_to_be_added, ACE_Reactor::ADD_MASK) == -1 ? -1 : 0;
}

int IPC_AceReactorImpl::cancel_wakeup(ACE_Event_Handler* event_handler, ACE_Reactor_Mask masks_to_be_cleared)
{
    // The counterpart of schedule_wakeup(): clears just the given bits, with the same reduction of
    // the result to 0 or -1.
    return mask_ops(event_handler, masks_to_be_cleared, ACE_Reactor::CLR_MASK) == -1 ? -1 : 0;
}

int IPC_AceReactorImpl::cancel_wakeup(ACE_HANDLE handle, ACE_Reactor_Mask masks_to_be_cleared)
{
    return mask_ops(handle, masks_to_be_cleared, ACE_Reactor::CLR_MASK) == -1 ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Notifications

int IPC_AceReactorImpl::notify(ACE_Event_Handler* event_handler, ACE_Reactor_Mask mask, ACE_Time_Value*)
{
    // The timeout argument is ignored because the queue grows when full instead of making the
    // caller wait. The owner check picks the path: the ring for the owner thread, the locked
    // vector and a posted task for others.
    notifications_.Notify(event_handler, mask, in_owner_thread());
    return 0;
}

// Runs as the engine's pre-wait hook. Changes that the upcalls made to handlers are applied after
// the batch, so they are in place before the wait. It answers true while entries remain, either
// because an upcall queued them or because the iteration limit cut the batch short.
bool IPC_AceReactorImpl::dispatch_notifications()
{
    notifications_.DispatchBatch();
    handlers_.ApplyChanges();
    return !notifications_.Empty();
}

void IPC_AceReactorImpl::max_notify_iterations(int iterations)
{
    // The queue stores 0 as 1, so max_notify_iterations() can answer a different number from the
    // one given here.
    notifications_.SetMaxIterations(iterations);
}

int IPC_AceReactorImpl::max_notify_iterations()
{
    return notifications_.MaxIterations();
}

int IPC_AceReactorImpl::purge_pending_notifications(ACE_Event_Handler* eh, ACE_Reactor_Mask mask)
{
    // A null eh purges for all handlers. The result counts the notifications dropped whole, not
    // those that only lost some bits.
    return notifications_.Purge(eh, mask);
}

// ---------------------------------------------------------------------------
// Timers

long IPC_AceReactorImpl::schedule_timer(ACE_Event_Handler* event_handler, const void* arg,
                                        const ACE_Time_Value& delay, const ACE_Time_Value& interval)
{
    return timers_.Schedule(event_handler, arg, delay, interval);
}

int IPC_AceReactorImpl::reset_timer_interval(long timer_id, const ACE_Time_Value& interval)
{
    return timers_.ResetInterval(timer_id, interval);
}

int IPC_AceReactorImpl::cancel_timer(ACE_Event_Handler* event_handler, int dont_call_handle_close)
{
    // Cancels by handler, so one call may concern several timers; the overload below picks a
    // single one by its id.
    return timers_.Cancel(event_handler, dont_call_handle_close);
}

int IPC_AceReactorImpl::cancel_timer(long timer_id, const void** arg, int dont_call_handle_close)
{
    return timers_.Cancel(timer_id, arg, dont_call_handle_close);
}

// ---------------------------------------------------------------------------
// The rest

bool IPC_AceReactorImpl::initialized()
{
    return initialized_;
}

size_t IPC_AceReactorImpl::size() const
{
    // The process's soft limit on open descriptors serves as the size. If it cannot be read or is
    // unlimited, the number of handler slots is answered instead, so this value can change when
    // the limit does.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return static_cast<size_t>(limit.rlim_cur);
    return handlers_.Slots();
}

ACE_Lock& IPC_AceReactorImpl::lock()
{
    return lock_;
}

bool IPC_AceReactorImpl::restart()
{
    return restart_;
}

bool IPC_AceReactorImpl::restart(bool r)
{
    // Answers the old setting so that a caller can put it back later. handle_events() reads
    // restart_ when a wait fails, so a change made by an upcall already counts for the next
    // interrupted wait.
    const bool previous = restart_;
    restart_ = r;
    return previous;
}

// Accepted without effect: the position is not stored, and the getter below answers 0 whatever was
// set.
void IPC_AceReactorImpl::requeue_position(int) {}

int IPC_AceReactorImpl::requeue_position()
{
    return 0;
}

void IPC_AceReactorImpl::dump() const {}

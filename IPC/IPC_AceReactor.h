// IPC_AceReactor: an ACE reactor that runs on the framework's event engine
// (Vsk_EventLoop: epoll, timers, posted work), so that reactor objects and
// plain-loop objects can share one thread and the reactor is not bound to
// 1,024 handles.
//
//   IPC_AceReactor reactor;           // pass &reactor wherever an ACE_Reactor* goes
//   reactor.run_reactor_event_loop();
//
// What it does, in ACE's terms:
// - register_handler / remove_handler (by handle, handler or handle set):
//   READ_MASK and ACCEPT_MASK watch input, WRITE_MASK output, CONNECT_MASK
//   both. A registration or removal only changes the engine's recorded
//   interest, applied as its net difference before the next wait; a handle
//   the kernel does not hold yet is added at once, so a refused one answers
//   -1 (errno from the kernel) at once. One handler per handle: another
//   handler for a registered handle answers -1, errno EEXIST. A removal
//   without DONT_CALL calls handle_close(handle, mask) with the mask given;
//   the handler is forgotten once no mask is left. handle_input /
//   handle_output answering -1 remove the handler for READ_MASK /
//   WRITE_MASK (handle_close follows); answering more than 0 calls again.
//   handle_output comes only while the handle is writable (the kernel is
//   asked; while a write notification for the handler still waits, the
//   asking waits for it). With CONNECT_MASK input and output are dispatched
//   as the engine reports them.
// - Reused numbers: a handler registered again for its handle within the
//   upcall that removed it is taken to name the same socket (no kernel
//   call); any other registration after a removal is watched afresh, so a
//   handle closed with ::close and reused by a new socket is served. A
//   handler that removes itself, closes its handle with ::close and
//   registers itself for a new socket under the same number within one
//   upcall must close through closesocket() (or Vsk_EventLoop::Closing)
//   instead.
// - notify(handler, mask): READ_MASK or ACCEPT_MASK calls handle_input,
//   WRITE_MASK or CONNECT_MASK handle_output, EXCEPT_MASK handle_exception,
//   QOS_MASK / GROUP_QOS_MASK handle_qos / handle_group_qos (a combined mask
//   calls each in that order until one answers -1); -1 calls
//   handle_close(ACE_INVALID_HANDLE, mask). A null handler only wakes the
//   reactor. From the reactor's own thread (owner()) a notification goes to
//   an in-memory queue, dispatched in the same round before the next wait;
//   from another thread it wakes the wait. Notifications made while the
//   queue is being dispatched wait for the next round, which starts with a
//   wait of zero time-out, so sockets are served between them.
//   max_notify_iterations (default -1: the whole batch) caps a round's batch.
//   The time-out argument is ignored: notify never blocks.
// - purge_pending_notifications(handler, mask): clears mask from the waiting
//   notifications of handler (of every handler when null); answers how many
//   were dropped because no mask was left.
// - schedule_timer / cancel_timer (by id or handler) / reset_timer_interval,
//   with handle_timeout(now, arg); -1 from handle_timeout cancels every timer
//   of that handler and calls handle_close(ACE_INVALID_HANDLE, TIMER_MASK).
//   Never early; millisecond resolution, rounded up.
// - handle_events with and without a time limit (answers the number of
//   upcalls, 0 when the time ran out, -1 with errno ESHUTDOWN once
//   deactivated or EACCES from a thread that is not the owner);
//   run_reactor_event_loop, end_reactor_event_loop (any thread),
//   reactor_event_loop_done, owner, find_handler / handler (with
//   add_reference, as ACE does), mask_ops (GET/SET/ADD/CLR), schedule_wakeup /
//   cancel_wakeup, suspend_handler(s) / resume_handler(s), restart.
// - Reference counting: a handler whose Reference_Counting_Policy is ENABLED
//   gets add_reference when registered (also for a signal), notified or
//   given a timer, and around every upcall, and remove_reference when
//   forgotten (a signal handler also when another replaces it), when the
//   notification is dispatched or purged, and when its timer ends.
// - Signal handlers: register_handler(signum, handler, ...) and with an
//   ACE_Sig_Set, remove_handler(signum, ...) and with a set, handler(signum,
//   &eh) (no reference added). Each signal is taken through the engine's Vsk_EventLoop::OnSignal
//   (see there why it must be blocked, and Vsk_BlockSignals), so
//   handle_signal(signum, 0, 0) runs on the reactor's thread in a round of
//   handle_events, which counts it as an upcall, never in a signal handler.
//   One handler per signal, replaced by a second registration (the previous
//   one goes to old_sh); a signal that another reactor or loop of the
//   process takes answers -1 with errno EBUSY, one the engine cannot read
//   (SIGKILL, SIGSTOP, out of range) EINVAL, and a set answers -1 when any
//   member is refused. remove_handler, and -1 from handle_signal, remove
//   the handler and call handle_close(ACE_INVALID_HANDLE, SIGNAL_MASK);
//   remove_handler answers 0 for any signal number in range, held or not,
//   as ACE does. The ACE_Sig_Action dispositions are neither installed nor
//   read: the signal stays blocked, also after its removal, and a signal
//   that arrives while no handler takes it stays pending.
// - close (also from the destructor): handle_close for every registered
//   handler with its mask, for the handler of every pending timer
//   (TIMER_MASK) and for every signal handler (SIGNAL_MASK), whose signals
//   go back to the process; waiting notifications are dropped.
//
// Not supported, answering -1 with errno ENOTSUP: EXCEPT_MASK interest
// (priority data), register_handler with an event handle, open with a
// signal handler, timer queue or notifier of its own, set_sig_handler,
// timer_queue(ACE_Timer_Queue*), current_info, work_pending, ready_ops.
// timer_queue() answers null; requeue_position is ignored.
//
// Owns its engine. Does not own the handlers. The thread that constructs
// the reactor owns it (owner() changes that). Call only from the owner
// thread, except notify, end_reactor_event_loop, deactivate and
// wakeup_all_threads, which any thread may call.
#pragma once

#include "IPC/IPC_Export.h"

#include <ace/Reactor.h>

class IPC_AceReactorImpl;
class Vsk_EventLoop;

class IPC_EXPORT IPC_AceReactor : public ACE_Reactor {
public:
    IPC_AceReactor();
    ~IPC_AceReactor() override;
    IPC_AceReactor(const IPC_AceReactor&) = delete;
    IPC_AceReactor& operator=(const IPC_AceReactor&) = delete;

    // The engine the reactor runs on: plain-loop objects may watch their
    // sockets on it and are served by the same handle_events calls.
    Vsk_EventLoop& Loop();

private:
    IPC_AceReactorImpl* impl_;  // owned by the ACE_Reactor base
};

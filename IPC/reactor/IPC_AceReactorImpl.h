// IPC_AceReactorImpl: the ACE_Reactor_Impl behind IPC_AceReactor (see that
// header for the contract). Internal; not installed.
//
// Runs handle_events on its own engine and hands the rest to its parts: the
// handler repository (handles, masks, the engine's listeners), the
// notification queue, dispatched by a pre-wait hook, the timers and the
// signal handlers.
//
// Owns its engine and its parts. Does not own the handlers. Thread rule as
// IPC_AceReactor's.
#pragma once

#include "IPC/reactor/IPC_AceHandlerRepository.h"
#include "IPC/reactor/IPC_AceNotificationQueue.h"
#include "IPC/reactor/IPC_AceSignals.h"
#include "IPC/reactor/IPC_AceTimers.h"
#include "IPC/reactor/IPC_AceUpcalls.h"
#include "IPC/IPC_Export.h"
#include "framework/Vsk_EventLoop.h"

#include <ace/Lock_Adapter_T.h>
#include <ace/Null_Mutex.h>
#include <ace/OS_NS_Thread.h>
#include <ace/Reactor_Impl.h>

#include <atomic>

// Exported, though its header is not installed, so that the tests can run
// the binding on it as on ACE's own implementations.
class IPC_EXPORT IPC_AceReactorImpl : public ACE_Reactor_Impl {
public:
    IPC_AceReactorImpl();
    ~IPC_AceReactorImpl() override;
    IPC_AceReactorImpl(const IPC_AceReactorImpl&) = delete;
    IPC_AceReactorImpl& operator=(const IPC_AceReactorImpl&) = delete;

    Vsk_EventLoop& Loop() { return loop_; }

    // What `front`, an ACE_Reactor on this implementation that overrides
    // none of its calls, does for remove_handler(handle, mask),
    // register_handler(handle, handler, mask) and notify(handler, mask),
    // without the two virtual calls in between and given the handle's record
    // (Record(handle), kept by the caller): for the reactor binding, which
    // makes them on every Select().
    using Record = IPC_AceHandlerRepository::Slot;
    Record* RecordOf(ACE_HANDLE handle) const { return handlers_.Existing(handle); }
    int RemoveThrough(Record* record, ACE_HANDLE handle, ACE_Reactor_Mask mask)
    {
        return handlers_.RemoveAt(record, handle, mask);
    }
    // The handler is told its reactor as ACE_Reactor tells it, except when it
    // already holds that one.
    int RegisterThrough(ACE_Reactor* front, Record* record, ACE_HANDLE handle, ACE_Event_Handler* handler,
                        ACE_Reactor_Mask mask)
    {
        if (handler->ACE_Event_Handler::reactor() == front)
            return handlers_.RegisterAt(record, handle, handler, mask);
        // As ACE_Reactor: the handler knows its reactor from now on, and
        // keeps the one it had when refused.
        ACE_Reactor* const before = handler->reactor();
        handler->reactor(front);
        const int result = handlers_.RegisterAt(record, handle, handler, mask);
        if (result == -1)
            handler->reactor(before);
        return result;
    }
    // RemoveThrough(record, handle, ALL_EVENTS_MASK) followed by
    // RegisterThrough(front, record, handle, handler, mask) for the handler
    // bound at `record`, which holds `front` and whose handle_close does
    // nothing (the caller knows): see IPC_AceHandlerRepository::ReplaceAt().
    bool ReplaceThrough(Record* record, ACE_Event_Handler* handler, ACE_Reactor_Mask mask, int& result)
    {
        return handlers_.ReplaceAt(record, handler, mask, result);
    }
    // NotifyThrough() right after a RegisterThrough() of `record` that
    // succeeded for a handler that does not count references: the handler
    // holds `front` already, and nothing ran since that could change either.
    int NotifyRegisteredThrough(Record* record, ACE_Reactor_Mask mask)
    {
        notifications_.NotifyUncounted(record->handler, mask, in_owner_thread());
        return 0;
    }
    int NotifyThrough(ACE_Reactor* front, ACE_Event_Handler* handler, ACE_Reactor_Mask mask)
    {
        if (handler != nullptr && handler->ACE_Event_Handler::reactor() != front && handler->reactor() == nullptr)
            handler->reactor(front);
        notifications_.Notify(handler, mask, in_owner_thread());
        return 0;
    }

    int open(size_t size, bool restart, ACE_Sig_Handler* sh, ACE_Timer_Queue* tq, int disable_notify_pipe,
             ACE_Reactor_Notify* notify) override;
    int current_info(ACE_HANDLE, size_t&) override;
    int set_sig_handler(ACE_Sig_Handler* signal_handler) override;
    int timer_queue(ACE_Timer_Queue* tq) override;
    ACE_Timer_Queue* timer_queue() const override;
    int close() override;
    int work_pending(const ACE_Time_Value& max_wait_time) override;
    int handle_events(ACE_Time_Value* max_wait_time) override;
    int alertable_handle_events(ACE_Time_Value* max_wait_time) override;
    int handle_events(ACE_Time_Value& max_wait_time) override;
    int alertable_handle_events(ACE_Time_Value& max_wait_time) override;
    int deactivated() override;
    void deactivate(int do_stop) override;

    int register_handler(ACE_Event_Handler* event_handler, ACE_Reactor_Mask mask) override;
    int register_handler(ACE_HANDLE io_handle, ACE_Event_Handler* event_handler, ACE_Reactor_Mask mask) override;
    int register_handler(ACE_HANDLE event_handle, ACE_HANDLE io_handle, ACE_Event_Handler* event_handler,
                         ACE_Reactor_Mask mask) override;
    int register_handler(const ACE_Handle_Set& handles, ACE_Event_Handler* event_handler,
                         ACE_Reactor_Mask mask) override;
    int register_handler(int signum, ACE_Event_Handler* new_sh, ACE_Sig_Action* new_disp,
                         ACE_Event_Handler** old_sh, ACE_Sig_Action* old_disp) override;
    int register_handler(const ACE_Sig_Set& sigset, ACE_Event_Handler* new_sh, ACE_Sig_Action* new_disp) override;
    int remove_handler(ACE_Event_Handler* event_handler, ACE_Reactor_Mask mask) override;
    int remove_handler(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;
    int remove_handler(const ACE_Handle_Set& handle_set, ACE_Reactor_Mask mask) override;
    int remove_handler(int signum, ACE_Sig_Action* new_disp, ACE_Sig_Action* old_disp, int sigkey) override;
    int remove_handler(const ACE_Sig_Set& sigset) override;

    int suspend_handler(ACE_Event_Handler* event_handler) override;
    int suspend_handler(ACE_HANDLE handle) override;
    int suspend_handler(const ACE_Handle_Set& handles) override;
    int suspend_handlers() override;
    int resume_handler(ACE_Event_Handler* event_handler) override;
    int resume_handler(ACE_HANDLE handle) override;
    int resume_handler(const ACE_Handle_Set& handles) override;
    int resume_handlers() override;
    int resumable_handler() override;
    bool uses_event_associations() override;

    long schedule_timer(ACE_Event_Handler* event_handler, const void* arg, const ACE_Time_Value& delay,
                        const ACE_Time_Value& interval) override;
    int reset_timer_interval(long timer_id, const ACE_Time_Value& interval) override;
    int cancel_timer(ACE_Event_Handler* event_handler, int dont_call_handle_close) override;
    int cancel_timer(long timer_id, const void** arg, int dont_call_handle_close) override;

    int schedule_wakeup(ACE_Event_Handler* event_handler, ACE_Reactor_Mask masks_to_be_added) override;
    int schedule_wakeup(ACE_HANDLE handle, ACE_Reactor_Mask masks_to_be_added) override;
    int cancel_wakeup(ACE_Event_Handler* event_handler, ACE_Reactor_Mask masks_to_be_cleared) override;
    int cancel_wakeup(ACE_HANDLE handle, ACE_Reactor_Mask masks_to_be_cleared) override;

    int notify(ACE_Event_Handler* event_handler, ACE_Reactor_Mask mask, ACE_Time_Value* timeout) override;
    void max_notify_iterations(int iterations) override;
    int max_notify_iterations() override;
    int purge_pending_notifications(ACE_Event_Handler* eh, ACE_Reactor_Mask mask) override;

    ACE_Event_Handler* find_handler(ACE_HANDLE handle) override;
    int handler(ACE_HANDLE handle, ACE_Reactor_Mask mask, ACE_Event_Handler** event_handler) override;
    int handler(int signum, ACE_Event_Handler** event_handler) override;
    bool initialized() override;
    size_t size() const override;
    ACE_Lock& lock() override;
    void wakeup_all_threads() override;
    int owner(ACE_thread_t new_owner, ACE_thread_t* old_owner) override;
    int owner(ACE_thread_t* owner) override;
    bool restart() override;
    bool restart(bool r) override;
    void requeue_position(int position) override;
    int requeue_position() override;
    int mask_ops(ACE_Event_Handler* event_handler, ACE_Reactor_Mask mask, int ops) override;
    int mask_ops(ACE_HANDLE handle, ACE_Reactor_Mask mask, int ops) override;
    int ready_ops(ACE_Event_Handler* event_handler, ACE_Reactor_Mask mask, int ops) override;
    int ready_ops(ACE_HANDLE handle, ACE_Reactor_Mask mask, int ops) override;
    void dump() const override;

private:
    bool in_owner_thread() const
    {
        return ACE_OS::thr_equal(ACE_OS::thr_self(), owner_.load(std::memory_order_relaxed)) != 0;
    }
    bool dispatch_notifications();
    void wake();

    // Declared first, so that it outlives the parts that hold it.
    Vsk_EventLoop loop_;
    IPC_AceUpcalls upcalls_;
    IPC_AceNotificationQueue notifications_;
    IPC_AceHandlerRepository handlers_;
    IPC_AceTimers timers_;
    IPC_AceSignals signals_;
    Vsk_EventLoop::HookId preWait_ = 0;

    std::atomic<ACE_thread_t> owner_;
    std::atomic<int> deactivated_{0};
    bool restart_ = false;
    bool initialized_ = true;
    ACE_Lock_Adapter<ACE_Null_Mutex> lock_;
};

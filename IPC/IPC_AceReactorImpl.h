// IPC_AceReactorImpl: the ACE_Reactor_Impl behind IPC_AceReactor (see that
// header for the contract). Internal; not installed.
//
// One Slot per handle number holds the handler, its interest and the
// listener through which the engine reports the handle; slots are made once
// per number and reused. Own-thread notifications wait in a ring dispatched
// by a pre-wait hook; other threads' notifications wait in a locked vector
// that one posted task moves into the ring.
#pragma once

#include "IPC/IPC_Export.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_Listener.h"

#include <ace/Lock_Adapter_T.h>
#include <ace/Null_Mutex.h>
#include <ace/Reactor_Impl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Exported, though its header is not installed, so that the tests can run
// the binding on it as on ACE's own implementations.
class IPC_EXPORT IPC_AceReactorImpl : public ACE_Reactor_Impl {
public:
    // The constructing thread becomes the owner. Another thread must take over through owner()
    // before it calls handle_events.
    IPC_AceReactorImpl();
    // Closes the reactor, so a handler whose timer is still pending must be alive to get its
    // handle_close.
    ~IPC_AceReactorImpl() override;
    IPC_AceReactorImpl(const IPC_AceReactorImpl&) = delete;
    IPC_AceReactorImpl& operator=(const IPC_AceReactorImpl&) = delete;

    // The loop stays owned by this object and dies with it. Events of listeners added to it
    // directly also end handle_events, which answers their count if the round made no handler
    // upcall.
    Vsk_EventLoop& Loop() { return loop_; }

    // Not needed on a new reactor, which already counts as initialized. sh, tq and notify must be
    // null.
    int open(size_t size, bool restart, ACE_Sig_Handler* sh, ACE_Timer_Queue* tq, int disable_notify_pipe,
             ACE_Reactor_Notify* notify) override;
    int current_info(ACE_HANDLE, size_t&) override;
    int set_sig_handler(ACE_Sig_Handler* signal_handler) override;
    int timer_queue(ACE_Timer_Queue* tq) override;
    ACE_Timer_Queue* timer_queue() const override;
    // Does not stop the event loop: handle_events tests deactivated_, not initialized_.
    int close() override;
    int work_pending(const ACE_Time_Value& max_wait_time) override;
    // Answers the number of upcalls, 0 when the time ran out or the reactor was deactivated during
    // the wait, or -1 with errno: ESHUTDOWN if already deactivated, EACCES off the owner thread. A
    // null pointer waits without limit; otherwise the time is updated to what is left.
    int handle_events(ACE_Time_Value* max_wait_time) override;
    int alertable_handle_events(ACE_Time_Value* max_wait_time) override;
    int handle_events(ACE_Time_Value& max_wait_time) override;
    int alertable_handle_events(ACE_Time_Value& max_wait_time) override;
    int deactivated() override;
    // A nonzero value stops handle_events until a call with 0 clears it.
    void deactivate(int do_stop) override;

    int register_handler(ACE_Event_Handler* event_handler, ACE_Reactor_Mask mask) override;
    int register_handler(ACE_HANDLE io_handle, ACE_Event_Handler* event_handler, ACE_Reactor_Mask mask) override;
    int register_handler(ACE_HANDLE event_handle, ACE_HANDLE io_handle, ACE_Event_Handler* event_handler,
                         ACE_Reactor_Mask mask) override;
    // Registers handle by handle, so after a -1 some of the set may be registered.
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

    // An interval of zero makes the timer fire once. A null handler or a negative time gives -1
    // with EINVAL.
    long schedule_timer(ACE_Event_Handler* event_handler, const void* arg, const ACE_Time_Value& delay,
                        const ACE_Time_Value& interval) override;
    int reset_timer_interval(long timer_id, const ACE_Time_Value& interval) override;
    // Answers how many timers were ended. With dont_call_handle_close at 0, a non-null handler
    // gets one handle_close, even if it had no timer.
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
    // Built on a null mutex, so holding it keeps no other thread out.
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
    struct Slot;

    // What the engine reports a handle's events to. Each slot has two; a
    // watch that must be made afresh (output newly wanted, or what may be a
    // new socket under the same number) takes the other one, so that the
    // engine sees a new watcher and asks the kernel.
    struct Port : Vsk_Listener {
        int NetEvent(SOCKET fd, unsigned short condition) override;
        Slot* slot = nullptr;
        int index = 0;
    };

    // One handle number: made once per number and reused.
    struct Slot {
        Slot(IPC_AceReactorImpl& r, ACE_HANDLE h);

        IPC_AceReactorImpl& reactor;
        const ACE_HANDLE handle;
        Port ports[2];
        int active = 0;                        // the port in use
        ACE_Event_Handler* handler = nullptr;  // null while unbound
        ACE_Event_Handler* last = nullptr;     // handler of the latest binding
        unsigned interest = 0;                 // Vsk_Listener IN / OUT
        unsigned watched = 0;                  // what the engine was last told
        bool suspended = false;
        bool dirty = false;         // a change waits for the pre-wait hook
        std::uint64_t binding = 0;    // changes with every new handler bound
        std::uint64_t unboundAt = 0;  // upcallSeq_ when the latest binding ended
    };

    struct Notification {
        ACE_Event_Handler* handler;
        ACE_Reactor_Mask mask;
        std::uint64_t seq;
    };

    // A first-in-first-out ring that keeps its storage.
    class NotificationRing {
    public:
        bool empty() const { return count_ == 0; }
        Notification& front() { return items_[head_]; }
        void push(const Notification& n);
        Notification pop();
        template <typename Visit>
        void each(Visit visit) const;
        // Keeps the entries for which keep() answers true, in order.
        template <typename Keep>
        void filter(Keep keep);

    private:
        std::vector<Notification> items_;
        std::size_t head_ = 0;
        std::size_t count_ = 0;
    };

    struct Timer {
        ACE_Event_Handler* handler = nullptr;  // null while the entry is free
        const void* arg = nullptr;
        std::chrono::steady_clock::time_point due;
        std::chrono::microseconds interval{0};
        Vsk_EventLoop::TimerId engineTimer = 0;
        std::uint32_t generation = 0;
    };

    bool in_owner_thread() const;
    Slot* slot_of(ACE_HANDLE handle, bool create);
    int register_i(ACE_HANDLE handle, ACE_Event_Handler* eh, ACE_Reactor_Mask mask);
    int remove_i(ACE_HANDLE handle, ACE_Reactor_Mask mask);
    int apply(Slot& slot, bool rebound = false);
    void apply_changes();
    void unbind(Slot& slot, bool refcounted);
    int suspend_i(ACE_HANDLE handle, bool suspend);
    int dispatch_io(Slot& slot, unsigned short condition);
    bool dispatch_notifications();
    void dispatch_notification(const Notification& n);
    void take_remote_notifications();
    Timer* timer_of(long id);
    void start_timer(long id, std::chrono::steady_clock::time_point due);
    void fire_timer(long id);
    void release_timer(Timer& t);
    void wake();

    Vsk_EventLoop loop_;
    std::vector<std::unique_ptr<Slot>> slots_;  // by handle number
    std::size_t bound_ = 0;
    std::vector<ACE_HANDLE> dirty_;      // slots whose change waits for the hook
    std::vector<ACE_HANDLE> postponed_;  // apply_changes(): still waiting
    std::vector<ACE_Event_Handler*> notified_;  // apply_changes(): handlers awaiting a write notification

    NotificationRing notifications_;
    std::uint64_t notificationSeq_ = 0;
    int maxNotifyIterations_ = -1;
    std::mutex remoteLock_;
    std::vector<Notification> remote_;   // guarded by remoteLock_
    std::vector<Notification> arrived_;  // loop thread: swapped with remote_
    // Set in the constructor body; the destructor needs it to take the hook out again.
    Vsk_EventLoop::HookId preWait_ = 0;

    std::vector<Timer> timers_;
    std::vector<std::uint32_t> freeTimers_;

    std::atomic<ACE_thread_t> owner_;
    std::atomic<int> deactivated_{0};
    bool restart_ = false;
    bool initialized_ = true;
    // Upcalls begun so far, and those in progress.
    std::uint64_t upcallSeq_ = 1;
    int inUpcall_ = 0;
    struct UpcallScope {
        explicit UpcallScope(IPC_AceReactorImpl& r) : reactor(r)
        {
            ++reactor.upcallSeq_;
            ++reactor.inUpcall_;
        }
        ~UpcallScope() { --reactor.inUpcall_; }
        UpcallScope(const UpcallScope&) = delete;
        UpcallScope& operator=(const UpcallScope&) = delete;
        IPC_AceReactorImpl& reactor;
    };
    unsigned long upcalls_ = 0;  // handler callbacks made, for handle_events' answer
    ACE_Lock_Adapter<ACE_Null_Mutex> lock_;
};

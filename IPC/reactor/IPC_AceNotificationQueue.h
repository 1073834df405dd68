// IPC_AceNotificationQueue: IPC_AceReactorImpl's notifications (see
// IPC_AceReactor.h for the contract). Internal; not installed.
//
// A notification made on the owner thread goes to a ring that keeps its
// storage; one made on another thread goes to a locked vector, and one task
// posted to the engine moves all that arrived before it runs into the ring,
// in arrival order. A batch dispatches only what was queued when it began,
// so that an upcall that notifies again waits for the next round.
//
// Holds a reference for each waiting notification of a handler that counts
// references. Does not own the handlers or the engine. Call only from the
// owner thread, except Notify(..., false), which any thread may call.
#pragma once

#include "IPC/reactor/IPC_AceUpcalls.h"
#include "framework/Vsk_EventLoop.h"

#include <ace/Event_Handler.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class IPC_AceNotificationQueue {
public:
    IPC_AceNotificationQueue(Vsk_EventLoop& loop, IPC_AceUpcalls& upcalls);
    IPC_AceNotificationQueue(const IPC_AceNotificationQueue&) = delete;
    IPC_AceNotificationQueue& operator=(const IPC_AceNotificationQueue&) = delete;

    // Queues a call of handler for mask (a null handler only wakes the
    // engine); ownThread tells whether the caller is the owner thread.
    void Notify(ACE_Event_Handler* handler, ACE_Reactor_Mask mask, bool ownThread);
    // Notify() for a handler known not to count references.
    void NotifyUncounted(ACE_Event_Handler* handler, ACE_Reactor_Mask mask, bool ownThread)
    {
        if (ownThread)
            ring_.push(Notification{handler, mask, seq_++, false});
        else
            notify_remote(Notification{handler, mask, 0, false});
    }

    // Nothing waits in the ring (another thread's notifications not yet
    // moved into it do not count: their task wakes the engine).
    bool Empty() const { return ring_.empty(); }

    // Dispatches the ring's entries queued before this call, at most
    // MaxIterations() handlers when that is not negative.
    void DispatchBatch();

    void SetMaxIterations(int iterations);
    int MaxIterations() const { return maxIterations_; }

    // Clears mask from the waiting notifications of handler (of every
    // handler when null) and drops those left without a mask; answers how
    // many were dropped.
    int Purge(ACE_Event_Handler* handler, ACE_Reactor_Mask mask);

    // Drops every waiting notification, another thread's included.
    void DropAll();

    // Fills handlers, sorted, with those whose waiting notification in the
    // ring calls handle_output.
    void AwaitingOutput(std::vector<ACE_Event_Handler*>& handlers) const;

private:
    struct Notification {
        ACE_Event_Handler* handler;
        ACE_Reactor_Mask mask;
        std::uint64_t seq;
        bool counted;  // the handler counted references when notified: it holds one
    };

    // A first-in-first-out ring that keeps its storage; its capacity is a
    // power of two, so that a position wraps with a mask.
    class Ring {
    public:
        bool empty() const { return count_ == 0; }
        Notification& front() { return items_[head_]; }
        void push(const Notification& n)
        {
            if (count_ == items_.size())
                grow();
            items_[(head_ + count_) & (items_.size() - 1)] = n;
            ++count_;
        }
        Notification pop()
        {
            const Notification n = items_[head_];
            head_ = (head_ + 1) & (items_.size() - 1);
            --count_;
            return n;
        }
        template <typename Visit>
        void each(Visit visit) const;
        // Keeps the entries for which keep() answers true, in order.
        template <typename Keep>
        void filter(Keep keep);

    private:
        void grow();

        std::vector<Notification> items_;
        std::size_t head_ = 0;
        std::size_t count_ = 0;
    };

    void notify_remote(const Notification& n);
    void take_remote();
    void dispatch(const Notification& n);

    Vsk_EventLoop& loop_;
    IPC_AceUpcalls& upcalls_;
    Ring ring_;
    std::uint64_t seq_ = 0;
    int maxIterations_ = -1;
    std::mutex remoteLock_;
    std::vector<Notification> remote_;   // guarded by remoteLock_
    std::vector<Notification> arrived_;  // owner thread: swapped with remote_
};

/*
 * Queues notifications and turns them into upcalls on the owner thread. Notify() puts an entry
 * straight into the ring or, for another thread, into remote_, from which take_remote() numbers it
 * and moves it over. The numbers from seq_ rise in ring order, which is how DispatchBatch() tells
 * this round's entries from later ones. A counted entry carries one reference, given back by
 * whichever of dispatch(), Purge() or DropAll() takes the entry out, so any new way of removing
 * entries must release it too.
 */
#include "IPC/reactor/IPC_AceNotificationQueue.h"

#include <algorithm>

void IPC_AceNotificationQueue::Ring::grow()
{
    // Starting at 16 and doubling keeps the size a power of two, which every `& (items_.size() -
    // 1)` relies on.
    std::vector<Notification> grown(items_.empty() ? 16 : items_.size() * 2);
    // Unwraps the entries so that the oldest lands at 0. With 16 full slots and head_ 5, entry 11
    // comes from (5 + 11) & 15 = 0.
    for (std::size_t i = 0; i < count_; ++i)
        grown[i] = items_[(head_ + i) & (items_.size() - 1)];
    items_.swap(grown);
    head_ = 0;
}

template <typename Visit>
void IPC_AceNotificationQueue::Ring::each(Visit visit) const
{
    for (std::size_t i = 0; i < count_; ++i)
        visit(items_[(head_ + i) & (items_.size() - 1)]);
}

// Compacts in place: kept never passes i, so a write lands only on a slot already read. keep()
// gets a reference and may change the entry, and the changed entry is what is stored.
template <typename Keep>
void IPC_AceNotificationQueue::Ring::filter(Keep keep)
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        Notification& n = items_[(head_ + i) & (items_.size() - 1)];
        if (keep(n))
            items_[(head_ + kept++) & (items_.size() - 1)] = n;
    }
    count_ = kept;
}

IPC_AceNotificationQueue::IPC_AceNotificationQueue(Vsk_EventLoop& loop, IPC_AceUpcalls& upcalls)
    : loop_(loop), upcalls_(upcalls)
{
}

void IPC_AceNotificationQueue::Notify(ACE_Event_Handler* handler, ACE_Reactor_Mask mask, bool ownThread)
{
    // The reference is taken before the entry is queued, so the handler cannot lose its last one
    // while the entry waits. The answer is stored in the entry, so that the release matches what
    // was done here.
    const bool counted = handler != nullptr && IPC_AceUpcalls::CountsReferences(handler);
    if (counted)
        handler->add_reference();
    if (ownThread)
        ring_.push(Notification{handler, mask, seq_++, counted});
    else
        notify_remote(Notification{handler, mask, 0, counted});
}

void IPC_AceNotificationQueue::notify_remote(const Notification& n)
{
    bool first;
    {
        std::lock_guard<std::mutex> guard(remoteLock_);
        // Read under the lock, before the push: only the thread that finds the vector empty posts
        // the task, so later arrivals share it.
        first = remote_.empty();
        remote_.push_back(n);
    }
    // One task carries every notification that arrives before it runs.
    if (first)
        loop_.Post([this] { take_remote(); });
}

void IPC_AceNotificationQueue::take_remote()
{
    {
        std::lock_guard<std::mutex> guard(remoteLock_);
        // The lock covers only the swap. Clearing arrived_ afterwards leaves an empty vector with
        // its storage for the next swap.
        arrived_.swap(remote_);
    }
    for (Notification& n : arrived_) {
        // Numbered here rather than in Notify(), so seq_ is touched by the owner thread alone and
        // needs no lock.
        n.seq = seq_++;
        ring_.push(n);
    }
    arrived_.clear();
}

void IPC_AceNotificationQueue::DispatchBatch()
{
    // Only what was queued before this batch started: a notification made by
    // one of its upcalls waits for the next round.
    const std::uint64_t batchEnd = seq_;
    int dispatched = 0;
    while (!ring_.empty() && ring_.front().seq < batchEnd &&
           (maxIterations_ < 0 || dispatched < maxIterations_)) {
        const Notification n = ring_.pop();
        // A null handler was only a wake-up; it is dropped without using up one of the
        // maxIterations_ dispatches.
        if (n.handler == nullptr)
            continue;
        ++dispatched;
        dispatch(n);
    }
}

inline void IPC_AceNotificationQueue::dispatch(const Notification& n)
{
    ACE_Event_Handler* eh = n.handler;
    const IPC_AceUpcalls::Scope scope(upcalls_);
    // The reference taken at Notify() is released after the upcall.
    const bool counted = n.counted;
    int result = 0;
    // The write notification alone (the reactor binding's, every message),
    // ahead of the tests of each mask.
    if (n.mask == ACE_Event_Handler::WRITE_MASK) {
        if (eh->handle_output(ACE_INVALID_HANDLE) == -1)
            eh->handle_close(ACE_INVALID_HANDLE, n.mask);
        if (counted)
            eh->remove_reference();
        return;
    }
    // The upcalls run in a fixed order and stop at the first -1. For READ_MASK | EXCEPT_MASK, a -1
    // from handle_input() skips handle_exception() and goes to handle_close() with the whole mask.
    if (n.mask & (ACE_Event_Handler::READ_MASK | ACE_Event_Handler::ACCEPT_MASK))
        result = eh->handle_input(ACE_INVALID_HANDLE);
    if (result != -1 && (n.mask & (ACE_Event_Handler::WRITE_MASK | ACE_Event_Handler::CONNECT_MASK)))
        result = eh->handle_output(ACE_INVALID_HANDLE);
    if (result != -1 && (n.mask & ACE_Event_Handler::EXCEPT_MASK))
        result = eh->handle_exception(ACE_INVALID_HANDLE);
    if (result != -1 && (n.mask & ACE_Event_Handler::QOS_MASK))
        result = eh->handle_qos(ACE_INVALID_HANDLE);
    if (result != -1 && (n.mask & ACE_Event_Handler::GROUP_QOS_MASK))
        result = eh->handle_group_qos(ACE_INVALID_HANDLE);
    if (result == -1)
        eh->handle_close(ACE_INVALID_HANDLE, n.mask);
    if (counted)
        eh->remove_reference();
}

void IPC_AceNotificationQueue::SetMaxIterations(int iterations)
{
    // Zero would stop DispatchBatch() before its first entry, so the ring would never drain; it
    // becomes 1. A negative value means no limit.
    maxIterations_ = iterations == 0 ? 1 : iterations;
}

int IPC_AceNotificationQueue::Purge(ACE_Event_Handler* handler, ACE_Reactor_Mask mask)
{
    int purged = 0;
    auto keep = [&](Notification& n) {
        if (n.handler == nullptr || (handler != nullptr && n.handler != handler))
            return true;
        // Only the named bits go. An entry for READ_MASK | WRITE_MASK purged of READ_MASK stays
        // queued for WRITE_MASK and is not counted in the result.
        n.mask &= ~mask;
        if (n.mask != 0)
            return true;
        if (n.counted)
            n.handler->remove_reference();
        ++purged;
        return false;
    };
    ring_.filter(keep);
    {
        std::lock_guard<std::mutex> guard(remoteLock_);
        remote_.erase(std::remove_if(remote_.begin(), remote_.end(), [&](Notification& n) { return !keep(n); }),
                      remote_.end());
    }
    return purged;
}

void IPC_AceNotificationQueue::DropAll()
{
    // Moves the other threads' entries into the ring first, so one loop releases them all. The
    // task already posted for them later finds only what has arrived since.
    take_remote();
    while (!ring_.empty()) {
        const Notification n = ring_.pop();
        if (n.counted)
            n.handler->remove_reference();
    }
}

void IPC_AceNotificationQueue::AwaitingOutput(std::vector<ACE_Event_Handler*>& handlers) const
{
    handlers.clear();
    // A handler with several such notifications is listed once for each.
    ring_.each([&](const Notification& n) {
        if (n.handler != nullptr && (n.mask & (ACE_Event_Handler::WRITE_MASK | ACE_Event_Handler::CONNECT_MASK)))
            handlers.push_back(n.handler);
    });
    std::sort(handlers.begin(), handlers.end());
}

// Internal (not installed): the links that one loop serves.
//
// IPC_ConnectionHome owns them and is shared with the work posted to that
// loop, so that work arriving after the owner has gone finds it dead and
// does nothing.
//
// Call only from the thread that runs its loop, except Alive().
#pragma once

#include "framework/Vsk_EventLoop.h"

#include <atomic>
#include <unordered_set>

class IPC_ConnectionLink;

class IPC_ConnectionHome {
public:
    explicit IPC_ConnectionHome(Vsk_EventLoop& loop) : loop_(loop) {}
    ~IPC_ConnectionHome();
    IPC_ConnectionHome(const IPC_ConnectionHome&) = delete;
    IPC_ConnectionHome& operator=(const IPC_ConnectionHome&) = delete;

    Vsk_EventLoop& Loop() const { return loop_; }
    bool Alive() const { return alive_.load(std::memory_order_acquire); }

    void Add(IPC_ConnectionLink* link) { links_.insert(link); }
    // Removes and deletes the link.
    void Destroy(IPC_ConnectionLink* link);
    // Close() on every link.
    void CloseAll();
    // Closes the open link silent longest without ever completing a
    // message, to make room; false when there is none.
    bool EvictSilent();
    // Closes the link with the least progress among those that hold body
    // budget and wait for more; false when there is none.
    bool CloseLeastProgress();
    // The owner is going: every link deleted without callbacks, and work
    // still posted for this home does nothing.
    void Shutdown();

private:
    Vsk_EventLoop& loop_;
    std::atomic<bool> alive_{true};
    std::unordered_set<IPC_ConnectionLink*> links_;  // owned
};

// Internal (not installed): the links that one loop serves.
//
// IPC_ConnectionHome owns them and is shared with the work posted to that
// loop, so that work arriving after the owner has gone finds it dead and
// does nothing. A server's home also holds its loop's share of the body
// budget, and the traffic of the links that have closed on it.
//
// Call only from the thread that runs its loop, except Alive() and
// AskShareBack().
#pragma once

#include "IPC/IPC_AdmissionPolicy.h"
#include "IPC/IPC_Service.h"
#include "framework/Vsk_EventLoop.h"

#include <atomic>
#include <memory>
#include <unordered_set>
#include <vector>

class IPC_ConnectionLink;

class IPC_ConnectionHome {
public:
    // With `policy`, its links take body budget through a share of this
    // loop's; without, straight from their own policy.
    explicit IPC_ConnectionHome(Vsk_EventLoop& loop, IPC_AdmissionPolicy* policy = nullptr);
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
    // The owner is going: every link deleted without callbacks, the share
    // given back, and work still posted for this home does nothing.
    void Shutdown();

    // This loop's share of the body budget; null without a policy.
    IPC_AdmissionPolicy::LoopShare* Share() const { return share_ ? &share_->share : nullptr; }
    // The homes of the same server, asked for their unused shares when a
    // body here finds the budget spent.
    void SetSiblings(std::vector<std::weak_ptr<IPC_ConnectionHome>> siblings) { siblings_ = std::move(siblings); }
    // A body here waits for budget: every sibling gives back what its share
    // holds unused, by work posted to its loop (at most one pending each).
    void AskSharesBack();
    // Gives back the large-body buffers its links keep; true when some
    // budget came back.
    bool DropKeptBodies();

    // Traffic of the links closed here, and of those still open.
    void AddClosed(const IPC_Traffic& traffic);
    IPC_Traffic Traffic() const;

private:
    void return_share();

    // On a cache line of its own: the server makes every loop's home and
    // share on its thread, one after the other, and a share's counters
    // change every body, on that loop's CPU.
    struct alignas(64) LineShare {
        explicit LineShare(IPC_AdmissionPolicy& policy) : share(policy) {}
        IPC_AdmissionPolicy::LoopShare share;
    };

    Vsk_EventLoop& loop_;
    std::atomic<bool> alive_{true};
    std::unique_ptr<LineShare> share_;
    std::vector<std::weak_ptr<IPC_ConnectionHome>> siblings_;
    std::atomic<bool> returnAsked_{false};
    IPC_Traffic closed_;
    std::unordered_set<IPC_ConnectionLink*> links_;  // owned
};

// IPC_AdmissionPolicy: what a server lets its peers make it hold, and for
// how long. One object per server (or client), shared by all its
// connections; IPC_Server and IPC_Client apply it through IPC_Options, and a
// server built on the plain classes (IPC_QTransmission, IPC_AceInterface)
// asks it the same questions.
//
// Owns nothing but its counters. Any thread may call it: the budget and the
// counters are atomics, the limits are fixed at construction.
//
// Every limit, its default, and the worst case it guarantees:
//
//   maxMessage      16 MiB   A header announcing more is refused before
//                            anything is allocated for it (counted Oversize).
//   bodyBudget     256 MiB   Body bytes that have ARRIVED in bodies still
//                            being received, all connections together. An
//                            announcement takes nothing: the body's buffer is
//                            address space (IPC_BodyBuffer) whose pages are
//                            committed only as bytes arrive, and each read is
//                            granted at most kReadGrant bytes of budget first
//                            and settled to what came. A body that finds the
//                            budget spent waits with its reception paused
//                            (counted Budget) until bytes are given back; it
//                            is never refused for it. A server's loops each
//                            take a share of it in chunks (LoopShare, at most
//                            1 MiB each) and keep at most two chunks unused;
//                            everything the shares hold counts here, so the
//                            total never exceeds bodyBudget, and a loop that
//                            finds it spent asks the others for their unused
//                            shares back. The buffer of a body of more than
//                            kSmallBody bytes stays, resident, for the
//                            connection's next large body, and keeps its
//                            budget meanwhile; a body that would wait for
//                            budget first makes every such buffer go.
//   bodyReserve     16 MiB   Kept apart for bodies of at most kSmallBody
//                            bytes, once bodyBudget is spent: small honest
//                            messages go on while large bodies hold it.
//   queueLimit      32 MiB   Everything one connection holds for sending:
//                            queued and in-flight bodies, each counted as the
//                            heap block it takes (BlockCost: body rounded up
//                            plus the allocator's header, 32 bytes for an
//                            empty or 1-byte body), the queue's slots, and the
//                            buffers kept for re-use. Reception pauses while
//                            more than half is held; Send() is refused at it
//                            (counted QueueFull). A message sent while
//                            nothing is queued or in flight is never refused.
//   kept for re-use  min(64 KiB, queueLimit / 8) of send buffers always,
//                            and while the queue is deep as many as its
//                            deepest run needed, within queueLimit / 4 (given
//                            back when a shallower run drains); the same
//                            min(64 KiB, queueLimit / 8) of a received-body
//                            buffer; all inside queueLimit.
//   headerDeadline  10 s     A header whose first byte has arrived must be
//                            complete within it.
//   bodyDeadline    30 s     A body that has started must be complete.
//   closeDeadline   10 s     A close or stop whose queue the peer does not
//                            take: then the connection is reset.
//   idleTimeout      0       (off) A connection quiet between messages.
//                            Each deadline closes with 120000 + ETIMEDOUT.
//   evicted                  At the descriptor limit, a new connection makes
//                            room by closing the connection silent longest
//                            without ever completing a message.
//
// Worst case per connection with the defaults: 32 MiB held for sending (or
// one larger message sent while nothing else was held), plus at most 16 MiB
// of a body being received, counted against the shared budget and resident
// only as far as it has arrived (plus one partly filled page) or as its
// kept buffer already was (counted the same way), plus its
// fixed part (two message blocks and about 1 KiB). Per server: connections
// x (32 MiB + 1 KiB + 4 KiB) + bodyBudget + bodyReserve (272 MiB), the
// connections bounded by the descriptor limit. 500 peers that each announce
// 16 MiB and send 11 bytes hold 500 x 4 KiB of pages, about 2 MiB.
#pragma once

#include "IPC/IPC_Export.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// Refusals and closes the policy made, by reason. A plain copy: read it
// from any thread with IPC_Server::Stats().
struct IPC_ServerStats {
    std::uint64_t oversize = 0;        // header beyond maxMessage; closed
    std::uint64_t budget = 0;          // body paused: the body budget was spent
    std::uint64_t queueFull = 0;       // Send() refused at queueLimit
    std::uint64_t headerDeadline = 0;  // closed: a started header stalled
    std::uint64_t bodyDeadline = 0;    // closed: a started body stalled
    std::uint64_t closeDeadline = 0;   // reset: a close the peer did not take
    std::uint64_t idleTimeout = 0;     // closed: quiet for idleTimeout
    std::uint64_t evicted = 0;         // closed to make room at the descriptor limit
    std::uint64_t bodyBudgetInUse = 0;  // now: body bytes arrived, reserve included
    std::uint64_t bodyBudgetKept = 0;   // now: held by large-body buffers kept for the next body
    // Traffic of the server's connections: whole messages and their body
    // bytes (headers not counted). Stats() counts the connections that have
    // closed; IPC_Server::GatherStats() the open ones too.
    std::uint64_t messagesReceived = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t messagesSent = 0;
    std::uint64_t bytesSent = 0;
};

class IPC_EXPORT IPC_AdmissionPolicy {
public:
    static constexpr std::size_t kSmallBody = std::size_t(64) << 10;
    static constexpr std::size_t kReadGrant = std::size_t(256) << 10;
    static constexpr std::size_t kMostKept = std::size_t(64) << 10;

    struct Limits {
        std::size_t maxMessage = std::size_t(16) << 20;
        std::size_t bodyBudget = std::size_t(256) << 20;
        std::size_t bodyReserve = std::size_t(16) << 20;
        std::size_t queueLimit = std::size_t(32) << 20;  // 0: no limit, no pausing
        std::chrono::milliseconds headerDeadline{10000};  // 0: none, for each
        std::chrono::milliseconds bodyDeadline{30000};
        std::chrono::milliseconds closeDeadline{10000};
        std::chrono::milliseconds idleTimeout{0};
    };

    enum class Refusal { Oversize, Budget, QueueFull, HeaderDeadline, BodyDeadline, CloseDeadline, IdleTimeout, Evicted };

    // The budget one body holds: what has arrived, plus a grant not yet
    // settled. Give it back with Release() before it goes.
    class Claim {
    public:
        std::size_t Bytes() const { return main_ + reserve_; }
        // Hands all it holds over to `to`; the policy's counts do not change.
        void MoveTo(Claim& to)
        {
            to.main_ += main_;
            to.reserve_ += reserve_;
            main_ = reserve_ = 0;
        }

    private:
        friend class IPC_AdmissionPolicy;
        friend class LoopShare;
        std::size_t main_ = 0;
        std::size_t reserve_ = 0;
    };

    // One loop's share of the body budget: Grant() and Settle() as the
    // policy's, touching only the share while what it holds covers them, so
    // that loops on several cores do not contend for one counter. It takes
    // from the policy in chunks (Chunk()) and keeps at most two unused; what
    // it holds counts in the policy's total. Call only from the loop's
    // thread. Must go before its policy, its claims released.
    class IPC_EXPORT LoopShare {
    public:
        explicit LoopShare(IPC_AdmissionPolicy& policy);
        ~LoopShare();
        LoopShare(const LoopShare&) = delete;
        LoopShare& operator=(const LoopShare&) = delete;

        std::size_t Grant(Claim& claim, std::size_t wanted, unsigned long long bodyLength);
        void Settle(Claim& claim, std::size_t bytes);
        void Release(Claim& claim) { Settle(claim, 0); }
        // Grant() of all `wanted` and Settle(), without a call, when what the
        // share holds covers them and the policy has no part in them: true
        // when done so (exactly as the call would have), false when nothing
        // was done and the call is needed. Every small body asks both.
        bool GrantHeld(Claim& claim, std::size_t wanted)
        {
            const std::size_t held = held_.load(std::memory_order_relaxed);
            const std::size_t used = used_.load(std::memory_order_relaxed);
            if (held - used < wanted)
                return false;
            claim.main_ += wanted;
            used_.store(used + wanted, std::memory_order_relaxed);
            return true;
        }
        bool SettleHeld(Claim& claim, std::size_t bytes)
        {
            if (claim.reserve_ != 0)
                return false;
            if (claim.main_ <= bytes)
                return true;
            const std::size_t used = used_.load(std::memory_order_relaxed) - (claim.main_ - bytes);
            if (held_.load(std::memory_order_relaxed) - used > 2 * chunk_)
                return false;
            claim.main_ = bytes;
            used_.store(used, std::memory_order_relaxed);
            return true;
        }
        // Gives what no claim uses back to the policy, for another loop
        // that waits for budget.
        void ReturnUnused();
        // Held from the policy, and of it granted to claims (any thread:
        // a value that was true a moment ago).
        std::size_t Held() const { return held_.load(std::memory_order_relaxed); }
        std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

    private:
        friend class IPC_AdmissionPolicy;
        void give_back(std::size_t bytes);

        IPC_AdmissionPolicy& policy_;
        const std::size_t chunk_;
        // Written only by the loop's thread; atomics so that Stats() may read.
        std::atomic<std::size_t> held_{0};
        std::atomic<std::size_t> used_{0};
    };

    explicit IPC_AdmissionPolicy(const Limits& limits) : limits_(limits) {}
    IPC_AdmissionPolicy(const IPC_AdmissionPolicy&) = delete;
    IPC_AdmissionPolicy& operator=(const IPC_AdmissionPolicy&) = delete;

    const Limits& Get() const { return limits_; }

    // A header announcing `length` body bytes may be received.
    bool AdmitsLength(unsigned long long length) const { return length <= limits_.maxMessage; }

    // Takes budget so that `claim` covers `wanted` more bytes of a body of
    // `bodyLength`; answers the bytes granted (0: spent, pause and ask
    // again later). Small bodies fall back on the reserve.
    std::size_t Grant(Claim& claim, std::size_t wanted, unsigned long long bodyLength);
    // Shrinks `claim` to `bytes` (what has arrived); the rest goes back.
    void Settle(Claim& claim, std::size_t bytes);
    void Release(Claim& claim) { Settle(claim, 0); }
    // Budget in use by bodies being received, the reserve's included (what
    // loop shares hold unused and kept buffers hold is not).
    std::size_t BudgetInUse() const;
    // A body's buffer kept resident for the next body keeps its claim; it
    // is noted here so that BudgetInUse() leaves it out.
    void NoteKept(std::size_t bytes) { kept_.fetch_add(bytes, std::memory_order_relaxed); }
    void NoteUnkept(std::size_t bytes) { kept_.fetch_sub(bytes, std::memory_order_relaxed); }
    std::size_t KeptBytes() const { return kept_.load(std::memory_order_relaxed); }
    // Budget taken from bodyBudget, unused shares included: never more than
    // bodyBudget.
    std::size_t BudgetTaken() const { return main_.load(std::memory_order_relaxed); }
    // The most a loop share takes at once: min(1 MiB, bodyBudget / 64).
    std::size_t Chunk() const;

    // The heap block a buffer of `capacity` bytes takes: 0 for none,
    // otherwise the bytes rounded up to 16 with an 8-byte header, at least 32.
    static std::size_t BlockCost(std::size_t capacity)
    {
        if (capacity == 0)
            return 0;
        const std::size_t block = (capacity + 8 + 15) & ~std::size_t(15);
        return block < 32 ? 32 : block;
    }

    // The eviction rule: of the connections offered one by one, the one
    // silent longest without ever completing a message (Silent(since)
    // answers whether a connection qualifies, and since when).
    template <class Connection>
    class SilentLongest {
    public:
        void Offer(Connection* c)
        {
            std::chrono::steady_clock::time_point since;
            if (c->Silent(since) && (chosen_ == nullptr || since < since_))
                chosen_ = c, since_ = since;
        }
        Connection* Chosen() const { return chosen_; }

    private:
        Connection* chosen_ = nullptr;
        std::chrono::steady_clock::time_point since_{};
    };

    // A message costing `cost` more may join what a connection holds;
    // `idle`: nothing is queued or in flight.
    bool QueueAdmits(std::size_t held, std::size_t cost, bool idle) const
    {
        return idle || limits_.queueLimit == 0 || (held <= limits_.queueLimit && cost <= limits_.queueLimit - held);
    }
    // Reception waits while a connection holds this much.
    bool PausesReception(std::size_t held) const
    {
        return limits_.queueLimit != 0 && held > limits_.queueLimit / 2;
    }
    // Bytes of buffers a connection keeps for re-use, of each kind.
    std::size_t KeptLimit() const
    {
        const std::size_t eighth = limits_.queueLimit / 8;
        return limits_.queueLimit == 0 || eighth > kMostKept ? kMostKept : eighth;
    }

    void Count(Refusal reason);
    IPC_ServerStats Stats() const;

private:
    static constexpr int kReasons = 8;

    const Limits limits_;
    std::atomic<std::size_t> main_{0};
    std::atomic<std::size_t> reserve_{0};
    std::atomic<std::size_t> inShares_{0};  // of main_, held by loop shares
    std::atomic<std::size_t> kept_{0};      // claimed by kept body buffers
    mutable std::mutex sharesMutex_;
    std::vector<const LoopShare*> shares_;  // for BudgetInUse()
    std::atomic<std::uint64_t> counts_[kReasons] = {};
};

/*
 * Hands out a byte budget for message bodies from two atomic pools, main and reserve, and counts
 * refusals by reason. A claim records what it took from each pool, so that settling it returns
 * bytes to where they came from. Claims are served by the policy directly or by a loop's share,
 * which draws chunks from the main pool in advance and grants out of them. Settle a claim through
 * the object that granted it, since a share keeps a used count of its own. The list of shares is
 * guarded by sharesMutex_; the counters are relaxed atomics.
 */
#include "IPC/IPC_AdmissionPolicy.h"

namespace {

// Takes up to `wanted` of `limit` from `pool`; answers what was taken.
std::size_t take(std::atomic<std::size_t>& pool, std::size_t limit, std::size_t wanted)
{
    std::size_t used = pool.load(std::memory_order_relaxed);
    std::size_t granted = 0;
    do {
        // Compared first, so that the unsigned subtraction cannot wrap. With limit 100, used 90
        // and wanted 30, room is 10 and 10 is granted. A failed exchange reloads `used`, and room
        // is worked out again.
        const std::size_t room = used < limit ? limit - used : 0;
        granted = wanted < room ? wanted : room;
        if (granted == 0)
            return 0;
    } while (!pool.compare_exchange_weak(used, used + granted, std::memory_order_relaxed));
    return granted;
}

}  // namespace

// May answer less than wanted, even 0. The reserve is open only to a body whose announced length
// is at most kSmallBody, so large bodies cannot drain it.
std::size_t IPC_AdmissionPolicy::Grant(Claim& claim, std::size_t wanted, unsigned long long bodyLength)
{
    std::size_t granted = take(main_, limits_.bodyBudget, wanted);
    claim.main_ += granted;
    if (granted < wanted && bodyLength <= kSmallBody) {
        const std::size_t more = take(reserve_, limits_.bodyReserve, wanted - granted);
        claim.reserve_ += more;
        granted += more;
    }
    return granted;
}

// `bytes` is what the claim keeps, not what it returns: 0 gives everything back, and a claim
// already at or below it is left alone.
void IPC_AdmissionPolicy::Settle(Claim& claim, std::size_t bytes)
{
    std::size_t excess = claim.Bytes() > bytes ? claim.Bytes() - bytes : 0;
    if (excess == 0)
        return;
    // The reserve is given back first, so that it is free for the next
    // small body.
    const std::size_t fromReserve = excess < claim.reserve_ ? excess : claim.reserve_;
    claim.reserve_ -= fromReserve;
    reserve_.fetch_sub(fromReserve, std::memory_order_relaxed);
    excess -= fromReserve;
    // A claim of 70 main and 30 reserve settled to 60 has an excess of 40: 30 leave the reserve
    // and 10 the main pool.
    claim.main_ -= excess;
    main_.fetch_sub(excess, std::memory_order_relaxed);
}

void IPC_AdmissionPolicy::Count(Refusal reason)
{
    counts_[static_cast<int>(reason)].fetch_add(1, std::memory_order_relaxed);
}

// A budget of 32 MiB gives chunks of 512 KiB; from 64 MiB on they stay at 1 MiB. Below 64 bytes
// the chunk is 0, and a share draws just what it is short by.
std::size_t IPC_AdmissionPolicy::Chunk() const
{
    const std::size_t most = std::size_t(1) << 20;
    const std::size_t part = limits_.bodyBudget / 64;
    return part < most ? part : most;
}

std::size_t IPC_AdmissionPolicy::BudgetInUse() const
{
    // Read apart from the shares' own changes: a gauge of a moment ago.
    const std::size_t main = main_.load(std::memory_order_relaxed);
    const std::size_t inShares = inShares_.load(std::memory_order_relaxed);
    // main_ includes all that the shares hold, so their holdings are taken out and only what each
    // has granted is added back.
    std::size_t used = (main > inShares ? main - inShares : 0) + reserve_.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(sharesMutex_);
    for (const LoopShare* share : shares_)
        used += share->Used();
    const std::size_t kept = kept_.load(std::memory_order_relaxed);
    return used > kept ? used - kept : 0;
}

IPC_AdmissionPolicy::LoopShare::LoopShare(IPC_AdmissionPolicy& policy) : policy_(policy), chunk_(policy.Chunk())
{
    std::lock_guard<std::mutex> lock(policy_.sharesMutex_);
    policy_.shares_.push_back(this);
}

IPC_AdmissionPolicy::LoopShare::~LoopShare()
{
    {
        std::lock_guard<std::mutex> lock(policy_.sharesMutex_);
        for (auto it = policy_.shares_.begin(); it != policy_.shares_.end(); ++it) {
            if (*it == this) {
                policy_.shares_.erase(it);
                break;
            }
        }
    }
    // The used part goes back too, so no claim may be settled through this share afterwards.
    give_back(held_.load(std::memory_order_relaxed));
}

std::size_t IPC_AdmissionPolicy::LoopShare::Grant(Claim& claim, std::size_t wanted, unsigned long long bodyLength)
{
    // Loads and stores without an exchange loop: Grant, Settle and ReturnUnused of one share must
    // run on one thread.
    std::size_t held = held_.load(std::memory_order_relaxed);
    const std::size_t used = used_.load(std::memory_order_relaxed);
    if (held - used < wanted) {
        // The policy is asked only when the share runs short, for a chunk
        // at least: a stream of small bodies then never touches it.
        const std::size_t short_by = wanted - (held - used);
        const std::size_t more = take(policy_.main_, policy_.limits_.bodyBudget, short_by > chunk_ ? short_by : chunk_);
        if (more != 0) {
            policy_.inShares_.fetch_add(more, std::memory_order_relaxed);
            held_.store(held += more, std::memory_order_relaxed);
        }
    }
    const std::size_t free = held - used;
    const std::size_t granted = wanted < free ? wanted : free;
    claim.main_ += granted;
    used_.store(used + granted, std::memory_order_relaxed);
    if (granted < wanted && bodyLength <= kSmallBody) {
        const std::size_t more = take(policy_.reserve_, policy_.limits_.bodyReserve, wanted - granted);
        claim.reserve_ += more;
        return granted + more;
    }
    return granted;
}

void IPC_AdmissionPolicy::LoopShare::Settle(Claim& claim, std::size_t bytes)
{
    std::size_t excess = claim.Bytes() > bytes ? claim.Bytes() - bytes : 0;
    if (excess == 0)
        return;
    const std::size_t fromReserve = excess < claim.reserve_ ? excess : claim.reserve_;
    if (fromReserve != 0) {
        claim.reserve_ -= fromReserve;
        policy_.reserve_.fetch_sub(fromReserve, std::memory_order_relaxed);
        excess -= fromReserve;
    }
    claim.main_ -= excess;
    const std::size_t used = used_.load(std::memory_order_relaxed) - excess;
    used_.store(used, std::memory_order_relaxed);
    // Two chunks unused are kept: a body that ends and the next that starts
    // do not go to the policy each time.
    const std::size_t held = held_.load(std::memory_order_relaxed);
    // With chunks of 1 MiB, 5 MiB held and 2 MiB used, 3 MiB are unused: 2 MiB go back and one
    // chunk stays.
    if (held - used > 2 * chunk_)
        give_back(held - used - chunk_);
}

void IPC_AdmissionPolicy::LoopShare::ReturnUnused()
{
    give_back(held_.load(std::memory_order_relaxed) - used_.load(std::memory_order_relaxed));
}

void IPC_AdmissionPolicy::LoopShare::give_back(std::size_t bytes)
{
    if (bytes == 0)
        return;
    held_.store(held_.load(std::memory_order_relaxed) - bytes, std::memory_order_relaxed);
    policy_.inShares_.fetch_sub(bytes, std::memory_order_relaxed);
    policy_.main_.fetch_sub(bytes, std::memory_order_relaxed);
}

IPC_ServerStats IPC_AdmissionPolicy::Stats() const
{
    auto get = [this](Refusal r) { return counts_[static_cast<int>(r)].load(std::memory_order_relaxed); };
    IPC_ServerStats s;
    s.oversize = get(Refusal::Oversize);
    s.budget = get(Refusal::Budget);
    s.queueFull = get(Refusal::QueueFull);
    s.headerDeadline = get(Refusal::HeaderDeadline);
    s.bodyDeadline = get(Refusal::BodyDeadline);
    s.closeDeadline = get(Refusal::CloseDeadline);
    s.idleTimeout = get(Refusal::IdleTimeout);
    s.evicted = get(Refusal::Evicted);
    s.bodyBudgetInUse = BudgetInUse();
    s.bodyBudgetKept = KeptBytes();
    return s;
}

#include "IPC/IPC_AdmissionPolicy.h"

namespace {

// Takes up to `wanted` of `limit` from `pool`; answers what was taken.
std::size_t take(std::atomic<std::size_t>& pool, std::size_t limit, std::size_t wanted)
{
    std::size_t used = pool.load(std::memory_order_relaxed);
    std::size_t granted = 0;
    do {
        const std::size_t room = used < limit ? limit - used : 0;
        granted = wanted < room ? wanted : room;
        if (granted == 0)
            return 0;
    } while (!pool.compare_exchange_weak(used, used + granted, std::memory_order_relaxed));
    return granted;
}

}  // namespace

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

void IPC_AdmissionPolicy::Settle(Claim& claim, std::size_t bytes)
{
    std::size_t excess = claim.Bytes() > bytes ? claim.Bytes() - bytes : 0;
    // The reserve is given back first, so that it is free for the next
    // small body.
    const std::size_t fromReserve = excess < claim.reserve_ ? excess : claim.reserve_;
    claim.reserve_ -= fromReserve;
    reserve_.fetch_sub(fromReserve, std::memory_order_relaxed);
    excess -= fromReserve;
    claim.main_ -= excess;
    main_.fetch_sub(excess, std::memory_order_relaxed);
}

void IPC_AdmissionPolicy::Count(Refusal reason)
{
    counts_[static_cast<int>(reason)].fetch_add(1, std::memory_order_relaxed);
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
    return s;
}

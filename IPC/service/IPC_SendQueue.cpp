#include "IPC/service/IPC_SendQueue.h"

#include "IPC/IPC_AdmissionPolicy.h"

namespace {

// Emptied buffers kept at most (their bytes are bounded by keptLimit_).
constexpr std::size_t kSpares = 64;
// A drained ring larger than this is given back.
constexpr std::size_t kKeptSlots = 16;

std::size_t cost(const std::vector<char>& body)
{
    return IPC_AdmissionPolicy::BlockCost(body.capacity());
}

}  // namespace

std::size_t IPC_SendQueue::GrowthCost() const
{
    if (count_ < ring_.size())
        return 0;
    return (ring_.empty() ? 8 : ring_.size()) * sizeof(Slot);
}

std::vector<char> IPC_SendQueue::Copy(const char* data, std::size_t length)
{
    std::vector<char> body;
    if (!spares_.empty()) {
        body = std::move(spares_.back());
        spares_.pop_back();
        spareCost_ -= cost(body);
    }
    const std::size_t before = cost(body);
    body.assign(data, data + length);
    held_ = held_ + cost(body) - before;
    return body;
}

void IPC_SendQueue::Push(int type, std::vector<char>&& body)
{
    if (count_ == ring_.size()) {
        std::vector<Slot> larger(ring_.empty() ? 8 : 2 * ring_.size());
        for (std::size_t i = 0; i < count_; ++i)
            larger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
        held_ += (larger.size() - ring_.size()) * sizeof(Slot);
        ring_ = std::move(larger);
        head_ = 0;
    }
    bytes_ += body.size();
    ring_[(head_ + count_) % ring_.size()] = {type, std::move(body)};
    ++count_;
}

const std::vector<char>& IPC_SendQueue::Fly(std::vector<char>&& body)
{
    give_back(std::move(inFlight_));
    inFlight_ = std::move(body);
    return inFlight_;
}

int IPC_SendQueue::FlyNext()
{
    Slot& next = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    bytes_ -= next.body.size();
    Fly(std::move(next.body));
    return next.type;
}

void IPC_SendQueue::Landed()
{
    give_back(std::move(inFlight_));
    if (count_ == 0 && ring_.size() > kKeptSlots) {
        held_ -= ring_.size() * sizeof(Slot);
        std::vector<Slot>().swap(ring_);
        head_ = 0;
    }
}

void IPC_SendQueue::Clear()
{
    for (; count_ != 0; --count_, head_ = (head_ + 1) % ring_.size())
        give_back(std::move(ring_[head_].body));
    bytes_ = 0;
    Landed();
}

// Keeps an emptied buffer for re-use within the bound, or frees it.
void IPC_SendQueue::give_back(std::vector<char>&& body)
{
    const std::size_t c = cost(body);
    std::vector<char> taken = std::move(body);
    if (c == 0)
        return;
    if (spares_.size() < kSpares && spareCost_ + c <= keptLimit_) {
        const std::size_t slots = spares_.capacity();
        taken.clear();
        spares_.push_back(std::move(taken));
        held_ += (spares_.capacity() - slots) * sizeof(std::vector<char>);
        spareCost_ += c;
        return;
    }
    held_ -= c;
}

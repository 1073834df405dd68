#include "IPC/service/IPC_SendQueue.h"

#include "IPC/IPC_AdmissionPolicy.h"

namespace {

// A drained ring up to this size is always kept.
constexpr std::size_t kKeptSlots = 16;

std::size_t cost(const std::vector<char>& buffer)
{
    return IPC_AdmissionPolicy::BlockCost(buffer.capacity());
}

}  // namespace

std::size_t IPC_SendQueue::Cost(std::size_t length)
{
    return IPC_AdmissionPolicy::BlockCost(length);
}

std::size_t IPC_SendQueue::GrowthCost() const
{
    if (count_ < ring_.size())
        return 0;
    return (ring_.empty() ? 8 : ring_.size()) * sizeof(Slot);
}

IPC_SendQueue::Body IPC_SendQueue::Copy(const char* data, std::size_t length)
{
    Body body;
    if (!spares_.empty()) {
        body.copy = std::move(spares_.back());
        spares_.pop_back();
        spareCost_ -= cost(body.copy);
    }
    const std::size_t before = cost(body.copy);
    body.copy.assign(data, data + length);
    body.length = length;
    held_ = held_ + cost(body.copy) - before;
    return body;
}

IPC_SendQueue::Body IPC_SendQueue::Own(std::unique_ptr<char[]> data, std::size_t length)
{
    Body body;
    body.owned = std::move(data);
    body.length = length;
    return body;
}

IPC_SendQueue::Body IPC_SendQueue::Share(std::shared_ptr<const IPC_Body> shared)
{
    Body body;
    body.length = shared ? shared->Length() : 0;
    body.shared = std::move(shared);
    return body;
}

// A body handed over is counted from the moment the queue holds it.
void IPC_SendQueue::adopt(Body& body)
{
    if (body.owned || body.shared)
        held_ += Cost(body.length);
}

void IPC_SendQueue::Push(int type, Body&& body)
{
    if (count_ == ring_.size()) {
        std::vector<Slot> larger(ring_.empty() ? 8 : 2 * ring_.size());
        for (std::size_t i = 0; i < count_; ++i)
            larger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
        held_ += (larger.size() - ring_.size()) * sizeof(Slot);
        ring_ = std::move(larger);
        head_ = 0;
    }
    adopt(body);
    bytes_ += body.length;
    ring_[(head_ + count_) % ring_.size()] = {type, std::move(body)};
    ++count_;
    if (count_ + 1 > deepest_)
        deepest_ = count_ + 1;
}

const IPC_SendQueue::Body& IPC_SendQueue::Fly(Body&& body)
{
    give_back(std::move(inFlight_));
    adopt(body);
    inFlight_ = std::move(body);
    if (deepest_ == 0)
        deepest_ = 1;
    return inFlight_;
}

int IPC_SendQueue::FlyNext()
{
    Slot& next = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    bytes_ -= next.body.length;
    // Already counted while queued.
    give_back(std::move(inFlight_));
    inFlight_ = std::move(next.body);
    return next.type;
}

void IPC_SendQueue::Landed()
{
    give_back(std::move(inFlight_));
    if (count_ != 0)
        return;
    // A ring the last run did not need half of goes; one it needed stays
    // for the next, so that a steady depth allocates nothing.
    if (ring_.size() > kKeptSlots && ring_.size() / 2 >= deepest_) {
        held_ -= ring_.size() * sizeof(Slot);
        std::vector<Slot>().swap(ring_);
        head_ = 0;
    }
    trim();
}

void IPC_SendQueue::Clear()
{
    for (; count_ != 0; --count_, head_ = (head_ + 1) % ring_.size())
        give_back(std::move(ring_[head_].body));
    bytes_ = 0;
    Landed();
}

// Keeps an emptied copy buffer while the queue's depth may need it, within
// the pool's bound; frees anything else.
void IPC_SendQueue::give_back(Body&& done)
{
    Body body = std::move(done);
    if (body.owned || body.shared) {
        held_ -= Cost(body.length);
        return;
    }
    const std::size_t c = cost(body.copy);
    if (c == 0)
        return;
    const bool wanted = spareCost_ + c <= keptLimit_ ||
                        (spares_.size() + count_ < deepest_ && held_ <= poolLimit_);
    if (wanted) {
        const std::size_t slots = spares_.capacity();
        body.copy.clear();
        spares_.push_back(std::move(body.copy));
        held_ += (spares_.capacity() - slots) * sizeof(std::vector<char>);
        spareCost_ += c;
        return;
    }
    held_ -= c;
}

// The queue has drained: the buffers beyond what its deepest run needed,
// and beyond what is always kept, go back.
void IPC_SendQueue::trim()
{
    while (!spares_.empty() && spares_.size() > deepest_ && spareCost_ > keptLimit_) {
        const std::size_t c = cost(spares_.back());
        spares_.pop_back();
        spareCost_ -= c;
        held_ -= c;
    }
    // The list of kept buffers gives back its own room too, once far larger
    // than what it holds.
    if (spares_.capacity() > 2 * spares_.size() + 64) {
        const std::size_t slots = spares_.capacity();
        spares_.shrink_to_fit();
        held_ -= (slots - spares_.capacity()) * sizeof(std::vector<char>);
    }
    deepest_ = 0;
}

#include "IPC/service/IPC_SendQueue.h"

#include "IPC/IPC_AdmissionPolicy.h"

#include <cstring>

namespace {

// A drained ring up to this size is always kept.
constexpr std::size_t kKeptSlots = 16;

std::size_t cost(const std::vector<char>& buffer)
{
    return IPC_AdmissionPolicy::BlockCost(buffer.capacity());
}

}  // namespace

// Into `buffer`, empty: written in place, since a buffer handed back by
// value costs a stall on the way (its words are stored one by one and read
// back two at a time).
void IPC_SendQueue::copy_into(std::vector<char>& buffer, const char* data, std::size_t length)
{
    if (!spares_.empty()) {
        buffer.swap(spares_.back());
        spares_.pop_back();
        spareCost_ -= cost(buffer);
    }
    // A buffer's size is kept at its capacity (a body goes over the old
    // one): a copy that fits is one memcpy, and one that does not takes a
    // buffer of exactly its length, as assigning to an emptied one would.
    if (length <= buffer.size()) {
        if (length != 0)
            std::memcpy(buffer.data(), data, length);
        return;
    }
    const std::size_t before = cost(buffer);
    buffer.assign(data, data + length);
    held_ = held_ + cost(buffer) - before;
}

void IPC_SendQueue::PushCopy(int type, const char* data, std::size_t length)
{
    Slot& slot = tail();
    copy_into(slot.body.copy, data, length);
    slot.type = type;
    slot.body.length = length;
    bytes_ += length;
    ++count_;
    if (count_ + 1 > deepest_)
        deepest_ = count_ + 1;
}

const IPC_SendQueue::Body& IPC_SendQueue::FlyCopy(const char* data, std::size_t length)
{
    // The kept buffer is taken before the one in flight is given back.
    std::vector<char> buffer;
    copy_into(buffer, data, length);
    give_back(inFlight_);
    inFlight_.copy.swap(buffer);
    inFlight_.length = length;
    if (deepest_ == 0)
        deepest_ = 1;
    return inFlight_;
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

// The free slot behind the queued ones, the ring grown first when full.
IPC_SendQueue::Slot& IPC_SendQueue::tail()
{
    if (count_ == ring_.size())
        grow();
    return ring_[(head_ + count_) & (ring_.size() - 1)];
}

void IPC_SendQueue::grow()
{
    std::vector<Slot> larger(ring_.empty() ? 8 : 2 * ring_.size());
    for (std::size_t i = 0; i < count_; ++i) {
        Slot& queued = ring_[(head_ + i) & (ring_.size() - 1)];
        larger[i].type = queued.type;
        take(larger[i].body, queued.body);
    }
    held_ += (larger.size() - ring_.size()) * sizeof(Slot);
    ring_ = std::move(larger);
    head_ = 0;
}

// `to` is empty (new, or given back); `from` is left as a moved-from body.
void IPC_SendQueue::take(Body& to, Body& from)
{
    to.copy = std::move(from.copy);
    if (from.owned)
        to.owned = std::move(from.owned);
    if (from.shared)
        to.shared = std::move(from.shared);
    to.length = from.length;
}

void IPC_SendQueue::Push(int type, Body&& body)
{
    Slot& slot = tail();
    adopt(body);
    bytes_ += body.length;
    slot.type = type;
    take(slot.body, body);
    ++count_;
    if (count_ + 1 > deepest_)
        deepest_ = count_ + 1;
}

const IPC_SendQueue::Body& IPC_SendQueue::Fly(Body&& body)
{
    give_back(inFlight_);
    adopt(body);
    take(inFlight_, body);
    if (deepest_ == 0)
        deepest_ = 1;
    return inFlight_;
}

int IPC_SendQueue::FlyNext()
{
    Slot& next = ring_[head_];
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
    bytes_ -= next.body.length;
    // Already counted while queued.
    give_back(inFlight_);
    take(inFlight_, next.body);
    return next.type;
}

void IPC_SendQueue::Landed()
{
    give_back(inFlight_);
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
    for (; count_ != 0; --count_, head_ = (head_ + 1) & (ring_.size() - 1))
        give_back(ring_[head_].body);
    bytes_ = 0;
    Landed();
}

// Keeps an emptied copy buffer while the queue's depth may need it, within
// the pool's bound; frees anything else. `body` is left empty but for its
// length, as a body moved from.
void IPC_SendQueue::give_back(Body& body)
{
    if (body.owned || body.shared) {
        held_ -= Cost(body.length);
        body.owned.reset();
        body.shared.reset();
        return;
    }
    const std::size_t c = cost(body.copy);
    if (c == 0)
        return;
    const bool wanted = spareCost_ + c <= keptLimit_ ||
                        (spares_.size() + count_ < deepest_ && held_ <= poolLimit_);
    if (wanted) {
        const std::size_t slots = spares_.capacity();
        spares_.push_back(std::move(body.copy));
        held_ += (spares_.capacity() - slots) * sizeof(std::vector<char>);
        spareCost_ += c;
        return;
    }
    held_ -= c;
    std::vector<char>().swap(body.copy);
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

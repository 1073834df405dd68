/*
 * Runs callbacks at their due times from two structures that refer to each other: a binary heap of
 * small entries, earliest first, and a pool of slots that hold the callbacks. An entry carries its
 * slot's index, and the slot carries the entry's heap position, which must be updated whenever an
 * entry moves. Start fills a slot and pushes its entry, Cancel finds the entry through the slot,
 * and RunDue takes entries off the front, then frees the slot or pushes a new entry for it.
 */
#include "framework/engine/Vsk_TimerQueue.h"

#include <utility>

namespace {

constexpr std::uint64_t kIndexMask = 0xffffffffu;

}  // namespace

Vsk_TimerQueue::Vsk_TimerQueue() = default;

Vsk_TimerQueue::~Vsk_TimerQueue() = default;

bool Vsk_TimerQueue::before(const Entry& a, const Entry& b)
{
    if (a.due != b.due)
        return a.due < b.due;
    return a.sequence < b.sequence;
}

Vsk_TimerQueue::TimerId Vsk_TimerQueue::Start(Clock::time_point due, Clock::duration period,
                                              std::function<void()> fn)
{
    const std::uint32_t index = timers_.Acquire();
    Timer& t = timers_[index];
    t.fn = std::move(fn);
    // A negative period becomes zero, which marks a one-shot timer.
    t.period = period > Clock::duration::zero() ? period : Clock::duration::zero();
    t.state = State::Pending;
    push(Entry{due, nextSequence_++, index});
    // Generation in the high half, index plus one in the low half, so that no id is 0: index 4 in
    // generation 2 gives 0x200000005.
    return (static_cast<std::uint64_t>(timers_.Generation(index)) << 32) | (static_cast<std::uint64_t>(index) + 1);
}

bool Vsk_TimerQueue::Cancel(TimerId id)
{
    const std::uint64_t slot = id & kIndexMask;
    if (slot == 0 || slot > timers_.Size())
        return false;
    const auto index = static_cast<std::uint32_t>(slot - 1);
    Timer& t = timers_[index];
    // A slot reused since the id was given out has another generation, so a stale id cannot cancel
    // the new timer.
    if (timers_.Generation(index) != static_cast<std::uint32_t>(id >> 32))
        return false;
    switch (t.state) {
    case State::Pending:
        remove_at(t.heapIndex);
        release(index);
        return true;
    case State::Running:
        // A periodic timer inside its own callback: RunDue frees it after.
        t.state = State::Cancelled;
        return true;
    case State::Free:
    case State::Cancelled:
        break;
    }
    return false;
}

void Vsk_TimerQueue::RunDue(Clock::time_point now)
{
    // Entries pushed during this call get this number or a higher one and fail the loop's last
    // test.
    const std::uint64_t startedBefore = nextSequence_;
    while (!heap_.empty() && heap_.front().due <= now && heap_.front().sequence < startedBefore) {
        const Entry e = heap_.front();
        remove_at(0);
        // The callback may start timers and so move timers_: it runs from a
        // local, and its slot is looked up again afterwards.
        std::function<void()> fn = std::move(timers_[e.timer].fn);
        if (timers_[e.timer].period == Clock::duration::zero()) {
            // Released first: the timer is finished, and a Cancel from its
            // own callback answers false.
            release(e.timer);
            fn();
            continue;
        }
        timers_[e.timer].state = State::Running;
        fn();
        Timer& t = timers_[e.timer];
        if (t.state == State::Cancelled) {
            release(e.timer);
            continue;
        }
        t.fn = std::move(fn);
        t.state = State::Pending;
        // Counted from the due time, so that small delays do not add up: with period 10 and due
        // 100, a run at 103 gives 110. At 125, 110 has passed already, and the next is 135.
        Clock::time_point next = e.due + t.period;
        if (next <= now)
            next = now + t.period;
        push(Entry{next, nextSequence_++, e.timer});
    }
}

void Vsk_TimerQueue::release(std::uint32_t timer)
{
    Timer& t = timers_[timer];
    t.fn = nullptr;
    t.state = State::Free;
    timers_.Release(timer);
}

void Vsk_TimerQueue::place(std::size_t index, const Entry& e)
{
    heap_[index] = e;
    timers_[e.timer].heapIndex = static_cast<std::uint32_t>(index);
}

void Vsk_TimerQueue::push(const Entry& e)
{
    heap_.push_back(e);
    timers_[e.timer].heapIndex = static_cast<std::uint32_t>(heap_.size() - 1);
    sift_up(heap_.size() - 1);
}

void Vsk_TimerQueue::remove_at(std::size_t index)
{
    const std::size_t last = heap_.size() - 1;
    if (index != last) {
        // The last entry may come from another branch, so it can belong below this place or above
        // it: both sifts are tried, and at most one moves it.
        place(index, heap_[last]);
        heap_.pop_back();
        sift_down(index);
        sift_up(index);
    } else {
        heap_.pop_back();
    }
}

void Vsk_TimerQueue::sift_up(std::size_t index)
{
    // Held aside while later parents move down into the gap; the closing place writes it once and
    // records its final position.
    const Entry e = heap_[index];
    while (index > 0) {
        const std::size_t parent = (index - 1) / 2;
        if (!before(e, heap_[parent]))
            break;
        place(index, heap_[parent]);
        index = parent;
    }
    place(index, e);
}

void Vsk_TimerQueue::sift_down(std::size_t index)
{
    const Entry e = heap_[index];
    const std::size_t n = heap_.size();
    for (;;) {
        std::size_t child = 2 * index + 1;
        if (child >= n)
            break;
        if (child + 1 < n && before(heap_[child + 1], heap_[child]))
            ++child;
        if (!before(heap_[child], e))
            break;
        place(index, heap_[child]);
        index = child;
    }
    place(index, e);
}

// Vsk_SlotPool: entries in a vector, reused through a free list. Each entry
// has a generation that advances when the entry is released, so that an id
// made of an index and its generation goes stale once the entry is freed.
// Generations run from 1 to GenerationMask (a power of two less one), then
// start again at 1 (never 0), so an id repeats only after that many uses of
// its entry.
//
// Owns the entries. Acquire may grow the vector and so move them: hold an
// index across it, not a reference. Call only from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

template <typename T, std::uint32_t GenerationMask = 0xffffffffu>
class Vsk_SlotPool {
public:
    Vsk_SlotPool() = default;
    Vsk_SlotPool(const Vsk_SlotPool&) = delete;
    Vsk_SlotPool& operator=(const Vsk_SlotPool&) = delete;

    // The index of a free entry (the one freed last), or of a new entry.
    std::uint32_t Acquire()
    {
        if (!free_.empty()) {
            const std::uint32_t index = free_.back();
            free_.pop_back();
            return index;
        }
        entries_.emplace_back();
        generations_.push_back(1);
        return static_cast<std::uint32_t>(entries_.size() - 1);
    }

    // The caller has reset the entry; its current id goes stale.
    void Release(std::uint32_t index)
    {
        std::uint32_t& g = generations_[index];
        g = (g + 1) & GenerationMask;
        if (g == 0)
            g = 1;
        free_.push_back(index);
    }

    std::uint32_t Generation(std::uint32_t index) const { return generations_[index]; }
    T& operator[](std::size_t index) { return entries_[index]; }
    const T& operator[](std::size_t index) const { return entries_[index]; }
    // Entries made so far, free ones included.
    std::size_t Size() const { return entries_.size(); }

private:
    std::vector<T> entries_;
    std::vector<std::uint32_t> generations_;  // by index
    std::vector<std::uint32_t> free_;
};

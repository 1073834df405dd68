// Replaces the global operator new and delete for the test program that
// includes this header, and counts allocations made while counting is on
// (the default): every form in `allocations`, the array forms also in
// `arrayAllocations`. Include it in exactly one source file of a program.
#pragma once

#include "support/ReplacedNew.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace ipctest {

inline std::atomic<bool> countAllocations{true};
inline std::atomic<long> allocations{0};
inline std::atomic<long> arrayAllocations{0};

inline void* counted_malloc(std::size_t n) noexcept
{
    if (countAllocations.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}

inline void* counted_array_malloc(std::size_t n) noexcept
{
    if (countAllocations.load(std::memory_order_relaxed))
        arrayAllocations.fetch_add(1, std::memory_order_relaxed);
    return counted_malloc(n);
}

// The program includes this header once, so the definition is its only one.
void* ReplacedAllocate(std::size_t n, bool array) noexcept
{
    return array ? counted_array_malloc(n) : counted_malloc(n);
}

}  // namespace ipctest

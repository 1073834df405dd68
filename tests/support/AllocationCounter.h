// Replaces the global operator new and delete for the test program that
// includes this header, and counts allocations made while counting is on
// (the default): every form in `allocations`, the array forms also in
// `arrayAllocations`. Include it in exactly one source file of a program.
#pragma once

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

inline void* counted_new(std::size_t n)
{
    if (void* p = counted_malloc(n))
        return p;
    throw std::bad_alloc();
}

inline void* counted_array_malloc(std::size_t n) noexcept
{
    if (countAllocations.load(std::memory_order_relaxed))
        arrayAllocations.fetch_add(1, std::memory_order_relaxed);
    return counted_malloc(n);
}

inline void* counted_array_new(std::size_t n)
{
    if (void* p = counted_array_malloc(n))
        return p;
    throw std::bad_alloc();
}

}  // namespace ipctest

// Every unaligned form is replaced, so that no block is released by an
// operator of the other family. The compiler cannot see that the pairs
// match once it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return ipctest::counted_new(n); }
void* operator new[](std::size_t n) { return ipctest::counted_array_new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return ipctest::counted_malloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return ipctest::counted_array_malloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

// Replaces the array forms of operator new and delete for the test program
// that includes this header, and counts array allocations, to show which
// calls allocate nothing. Include it in exactly one source file of a program.
#pragma once

#include <cstdlib>
#include <new>

namespace ipctest {
inline int arrayNews = 0;
}

void* operator new[](std::size_t n)
{
    ++ipctest::arrayNews;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

// Every array form is replaced, so that no array allocated here is released
// by the runtime's own operator (or the other way round).
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    ++ipctest::arrayNews;
    return std::malloc(n ? n : 1);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

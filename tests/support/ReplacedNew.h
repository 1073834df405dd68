// Replaces every unaligned form of the global operator new and delete for the
// test program that includes this header: the new forms take their memory
// from ipctest::ReplacedAllocate, which that program defines, and the delete
// forms give it back to std::free, so that no block is released by an
// operator of the other family. Include it in exactly one source file of a
// program.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace ipctest {

// Memory for one operator new (`array` for the array forms); nullptr when
// there is none.
void* ReplacedAllocate(std::size_t n, bool array) noexcept;

inline void* ReplacedAllocateOrThrow(std::size_t n, bool array)
{
    if (void* p = ReplacedAllocate(n, array))
        return p;
    throw std::bad_alloc();
}

}  // namespace ipctest

// The compiler cannot see that the pairs match once it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return ipctest::ReplacedAllocateOrThrow(n, false); }
void* operator new[](std::size_t n) { return ipctest::ReplacedAllocateOrThrow(n, true); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return ipctest::ReplacedAllocate(n, false); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return ipctest::ReplacedAllocate(n, true); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

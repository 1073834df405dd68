/*
 * Keeps up to four mapped blocks for reuse: Take() answers the one given back last or maps a new
 * one, and Give() unmaps a block once four are kept.
 */
#include "framework/device/Vsk_BufferPool.h"

#include <new>
#include <sys/mman.h>

namespace {

char* map_block()
{
    void* p = ::mmap(nullptr, Vsk_BufferPool::kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    return static_cast<char*>(p);
}

void unmap_block(char* block)
{
    ::munmap(block, Vsk_BufferPool::kBlockSize);
}

}  // namespace

Vsk_BufferPool::Vsk_BufferPool()
{
    // Giving a block back never allocates.
    free_.reserve(kKept);
}

// Unmaps the kept blocks only; a block still handed out has to be given back before this.
Vsk_BufferPool::~Vsk_BufferPool()
{
    for (char* block : free_)
        unmap_block(block);
}

char* Vsk_BufferPool::Take()
{
    ++inUse_;
    if (free_.empty())
        return map_block();
    char* block = free_.back();
    free_.pop_back();
    return block;
}

void Vsk_BufferPool::Give(char* block)
{
    --inUse_;
    if (free_.size() >= kKept) {
        unmap_block(block);
        return;
    }
    free_.push_back(block);
}

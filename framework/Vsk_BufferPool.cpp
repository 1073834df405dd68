/*
 * Lends blocks of kBlockSize bytes and keeps up to kKept returned ones, reusing the latest first,
 * so that steady use needs no new allocation.
 */
#include "framework/Vsk_BufferPool.h"

Vsk_BufferPool::Vsk_BufferPool()
{
    // Giving a block back never allocates.
    free_.reserve(kKept);
}

Vsk_BufferPool::~Vsk_BufferPool()
{
    // Blocks still lent out are not in this list and are not freed here.
    for (char* block : free_)
        delete[] block;
}

char* Vsk_BufferPool::Take()
{
    ++inUse_;
    if (free_.empty())
        return new char[kBlockSize];
    char* block = free_.back();
    free_.pop_back();
    return block;
}

void Vsk_BufferPool::Give(char* block)
{
    --inUse_;
    if (free_.size() >= kKept) {
        delete[] block;
        return;
    }
    free_.push_back(block);
}

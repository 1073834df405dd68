// Vsk_BufferPool: the fixed-size blocks that the gathering devices of one
// event loop read ahead into and gather output in.
//
// A device holds a block only while it has bytes in it, so an idle
// connection holds none; blocks given back are kept for the next taker, up
// to kKept of them, and beyond that returned to the system (blocks are
// mapped pages of their own, so that a burst of busy connections does not
// leave its memory in the process once they are idle).
//
// Call only from the thread that runs the owning loop.
#pragma once

#include "framework/Vsk_Export.h"

#include <cstddef>
#include <vector>

class VSK_EXPORT Vsk_BufferPool {
public:
    static constexpr std::size_t kBlockSize = 64 * 1024;
    static constexpr std::size_t kKept = 4;

    Vsk_BufferPool();
    ~Vsk_BufferPool();
    Vsk_BufferPool(const Vsk_BufferPool&) = delete;
    Vsk_BufferPool& operator=(const Vsk_BufferPool&) = delete;

    // A block of kBlockSize bytes, uninitialised.
    char* Take();
    // Gives back a block that Take() answered.
    void Give(char* block);

    // Blocks handed out and not given back.
    std::size_t InUse() const { return inUse_; }

private:
    std::vector<char*> free_;
    std::size_t inUse_ = 0;
};

// IPC_BodyBuffer: the one buffer a connection receives a body into, sized
// to the announced length but resident only as far as bytes have arrived.
//
// A body of at most kHeapBody bytes goes into a heap buffer that is kept for
// the next message while it is within the keep limit given at construction.
// A larger one gets address space of its own, reserved without swap
// (MAP_NORESERVE) and never written by this class, so its pages are
// committed only as the peer's bytes land in them; it is given back when the
// message is done, unless the owner keeps it for the next large body
// (DoneKeepingMapping: its pages stay resident, and the owner counts them).
// An announcement therefore costs address space, not memory.
//
// Owns its buffer. Call only from the thread of the connection it serves.
#pragma once

#include "IPC/IPC_Export.h"

#include <cstddef>

class IPC_EXPORT IPC_BodyBuffer {
public:
    static constexpr std::size_t kHeapBody = std::size_t(64) << 10;

    explicit IPC_BodyBuffer(std::size_t keep = kHeapBody) : keep_(keep) {}
    ~IPC_BodyBuffer();
    IPC_BodyBuffer(const IPC_BodyBuffer&) = delete;
    IPC_BodyBuffer& operator=(const IPC_BodyBuffer&) = delete;

    // A buffer of at least `length` bytes (at least 1), valid until Done()
    // or Clear(); null when neither memory nor address space can be had.
    char* Prepare(std::size_t length);
    // What Prepare(length) answers when the heap buffer kept from the last
    // body holds it, without a call; null otherwise (then ask Prepare).
    char* Kept(std::size_t length) const { return data_ != nullptr && !mapped_ && length <= capacity_ ? data_ : nullptr; }
    // The message is done: a mapping is given back, a heap buffer beyond the
    // keep limit too.
    void Done();
    // The same, but a mapping is kept: the next body of more than kHeapBody
    // bytes that fits goes into it, its pages already resident.
    void DoneKeepingMapping();
    // Pages of a mapping from byte `from` on given back to the system
    // (their contents are lost).
    void Discard(std::size_t from);
    // Everything given back.
    void Clear();
    // A mapping is held, and a body of `length` bytes would go into it.
    bool Mapped() const { return mapped_; }
    bool FitsMapping(std::size_t length) const { return mapped_ && length > kHeapBody && length <= capacity_; }
    // Heap bytes held between messages.
    std::size_t KeptCapacity() const { return mapped_ ? 0 : capacity_; }

private:
    void release();

    const std::size_t keep_;
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
};

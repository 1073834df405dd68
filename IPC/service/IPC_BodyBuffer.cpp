/*
 * Provides one reusable receive buffer, from the heap up to kHeapBody bytes and from an anonymous
 * mapping above that. Prepare may replace the buffer, and pointers to the old one are then dead.
 * The Done calls decide what stays for the next body.
 */
#include "IPC/IPC_BodyBuffer.h"

#include <sys/mman.h>

#include <new>

IPC_BodyBuffer::~IPC_BodyBuffer()
{
    release();
}

char* IPC_BodyBuffer::Prepare(std::size_t length)
{
    if (length == 0)
        length = 1;
    if (data_ != nullptr && !mapped_ && length <= capacity_)
        return data_;
    if (FitsMapping(length))
        return data_;
    release();
    if (length <= kHeapBody) {
        data_ = new (std::nothrow) char[length];
        capacity_ = data_ != nullptr ? length : 0;
        return data_;
    }
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    data_ = static_cast<char*>(p);
    capacity_ = length;
    mapped_ = true;
    return data_;
}

void IPC_BodyBuffer::Done()
{
    if (mapped_ || capacity_ > keep_)
        release();
}

void IPC_BodyBuffer::DoneKeepingMapping()
{
    if (!mapped_ && capacity_ > keep_)
        release();
}

void IPC_BodyBuffer::Discard(std::size_t from)
{
    const std::size_t page = 4096;
    // Rounded up to a page, so that bytes below `from` survive: 5000 becomes 8192.
    from = (from + page - 1) & ~(page - 1);
    if (mapped_ && from < capacity_)
        ::madvise(data_ + from, capacity_ - from, MADV_DONTNEED);
}

void IPC_BodyBuffer::Clear()
{
    release();
}

void IPC_BodyBuffer::release()
{
    if (data_ == nullptr)
        return;
    // munmap needs the mapped length, so capacity_ must be exact until here.
    if (mapped_)
        ::munmap(data_, capacity_);
    else
        delete[] data_;
    data_ = nullptr;
    capacity_ = 0;
    mapped_ = false;
}

// Internal (not installed): the one queue of a front-door connection.
//
// Copied bodies wait in a ring of slots that grows by doubling and is given
// back once drained; emptied buffers are kept for re-use within a bound, so
// that a warmed-up connection allocates nothing per message. Held() counts
// every byte the queue takes as the allocator gives it (IPC_AdmissionPolicy::
// BlockCost): the ring, the queued bodies, the body in flight and the kept
// buffers.
//
// Owns its buffers. Call only from the thread of its connection.
#pragma once

#include <cstddef>
#include <vector>

class IPC_SendQueue {
public:
    explicit IPC_SendQueue(std::size_t keptLimit) : keptLimit_(keptLimit) {}
    IPC_SendQueue(const IPC_SendQueue&) = delete;
    IPC_SendQueue& operator=(const IPC_SendQueue&) = delete;

    // A buffer holding a copy of the body, a kept one when there is one.
    std::vector<char> Copy(const char* data, std::size_t length);
    void Push(int type, std::vector<char>&& body);
    // Makes `body` the one in flight; the previous one is kept or freed.
    const std::vector<char>& Fly(std::vector<char>&& body);
    // Makes the oldest queued message the one in flight; answers its type.
    int FlyNext();
    const std::vector<char>& InFlight() const { return inFlight_; }
    // The message in flight is done (sent or lost); a drained ring goes.
    void Landed();
    // Everything queued and in flight dropped.
    void Clear();

    std::size_t Count() const { return count_; }
    // Body bytes queued behind the message in flight.
    std::size_t Bytes() const { return bytes_; }
    std::size_t Held() const { return held_; }
    // What the next Push() adds to Held() besides its body.
    std::size_t GrowthCost() const;

private:
    struct Slot {
        int type = 0;
        std::vector<char> body;
    };

    void give_back(std::vector<char>&& body);

    const std::size_t keptLimit_;
    std::vector<Slot> ring_;  // slots [head_, head_ + count_) modulo its size
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
    std::vector<char> inFlight_;
    std::vector<std::vector<char>> spares_;
    std::size_t spareCost_ = 0;
    std::size_t held_ = 0;
};

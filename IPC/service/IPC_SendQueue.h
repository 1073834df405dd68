// Internal (not installed): the one queue of a front-door connection.
//
// A queued body is a copy in a buffer the queue re-uses, a buffer handed
// over by the caller, or a shared IPC_Body; each is sent straight from where
// it is. Messages wait in a ring of slots that grows by doubling and is
// given back once drained when the last run needed less than half of it.
// Emptied copy buffers are kept for re-use: as
// many as the deepest queue since the last drain needed, so that a
// warmed-up connection allocates nothing per message at any depth, within a
// quarter of the queue limit; when the queue drains, those beyond what that
// depth needed (and beyond the small always-kept amount) are given back.
// Held() counts every byte the queue takes as the allocator gives it
// (IPC_AdmissionPolicy::BlockCost), a shared body whole.
//
// Owns its buffers and its references. Call only from the thread of its
// connection.
#pragma once

#include "IPC/IPC_AdmissionPolicy.h"
#include "IPC/IPC_Body.h"

#include <cstddef>
#include <memory>
#include <vector>

class IPC_SendQueue {
public:
    struct Body {
        std::vector<char> copy;
        std::unique_ptr<char[]> owned;
        std::shared_ptr<const IPC_Body> shared;
        std::size_t length = 0;

        const char* Data() const { return shared ? shared->Data() : owned ? owned.get() : copy.data(); }
    };

    // `keptLimit`: bytes of copy buffers always kept; `poolLimit`: bytes they
    // may take while a deep queue needs them.
    IPC_SendQueue(std::size_t keptLimit, std::size_t poolLimit) : keptLimit_(keptLimit), poolLimit_(poolLimit) {}
    IPC_SendQueue(const IPC_SendQueue&) = delete;
    IPC_SendQueue& operator=(const IPC_SendQueue&) = delete;

    // A copy of the body, in a kept buffer when there is one; counted.
    // Queued behind the others, or made the one in flight as Fly() does.
    void PushCopy(int type, const char* data, std::size_t length);
    const Body& FlyCopy(const char* data, std::size_t length);
    // Bodies handed over, counted once queued or in flight.
    static Body Own(std::unique_ptr<char[]> data, std::size_t length);
    static Body Share(std::shared_ptr<const IPC_Body> body);
    // What a body handed over adds to Held().
    static std::size_t Cost(std::size_t length) { return IPC_AdmissionPolicy::BlockCost(length); }

    void Push(int type, Body&& body);
    // Makes `body` the one in flight; the previous one is kept or freed.
    const Body& Fly(Body&& body);
    // Makes the oldest queued message the one in flight; answers its type.
    int FlyNext();
    const Body& InFlight() const { return inFlight_; }
    // The message in flight is done (sent or lost); a drained queue gives
    // back its ring and the buffers its depth no longer needs.
    void Landed();
    // Everything queued and in flight dropped.
    void Clear();

    std::size_t Count() const { return count_; }
    // Body bytes queued behind the message in flight.
    std::size_t Bytes() const { return bytes_; }
    std::size_t Held() const { return held_; }
    // What the next Push() adds to Held() besides its body.
    std::size_t GrowthCost() const
    {
        if (count_ < ring_.size())
            return 0;
        return (ring_.empty() ? 8 : ring_.size()) * sizeof(Slot);
    }

private:
    struct Slot {
        int type = 0;
        Body body;
    };

    void copy_into(std::vector<char>& buffer, const char* data, std::size_t length);
    Slot& tail();
    [[gnu::noinline]] void grow();
    void adopt(Body& body);
    // Bodies are handed on member by member and given back where they
    // are: a message costs no moves of whole bodies.
    static void take(Body& to, Body& from);
    void give_back(Body& body);
    void trim();

    const std::size_t keptLimit_;
    const std::size_t poolLimit_;
    std::vector<Slot> ring_;  // slots [head_, head_ + count_) modulo its size, a power of two
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
    std::size_t deepest_ = 0;  // messages held at once since the last drain
    Body inFlight_;
    std::vector<std::vector<char>> spares_;
    std::size_t spareCost_ = 0;
    std::size_t held_ = 0;
};

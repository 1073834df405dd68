// Vsk_HandedOutput: the output that gathering devices handed over to their
// loop when they let go of a socket, in the order it was accepted, sent by
// the loop without blocking. Once the socket is closed with closesocket(),
// the loop closes it after the last byte, or resets the connection when the
// peer has not taken the bytes within Vsk_EventLoop::kOrphanLimit.
//
// Owns the blocks it holds (of the loop's pool) until they are sent or
// released; does not own the socket. Call only from the thread that runs
// the owning loop.
#pragma once

#include <cstdint>
#include <vector>

class Vsk_BufferPool;

class Vsk_HandedOutput {
public:
    Vsk_HandedOutput();
    ~Vsk_HandedOutput();
    Vsk_HandedOutput(const Vsk_HandedOutput&) = delete;
    Vsk_HandedOutput& operator=(const Vsk_HandedOutput&) = delete;

    // Appends bytes [begin, end) of `block`, which it now owns.
    void Add(char* block, int begin, int end);

    // Sends what the socket takes without blocking, giving emptied blocks
    // back to `pool`: 1 when all is sent, 0 when the socket is full, -1 when
    // the peer is gone.
    int Send(int fd, Vsk_BufferPool& pool);

    // Gives every block still held back to `pool`.
    void Release(Vsk_BufferPool& pool);

    // The socket was closed: the loop closes it after the last byte.
    bool Closes() const { return closes_; }
    void SetCloses() { closes_ = true; }

    // The loop's timer for the reset after kOrphanLimit; 0 when none.
    std::uint64_t Timer() const { return timer_; }
    void SetTimer(std::uint64_t timer) { timer_ = timer; }

private:
    struct Piece {
        char* block;
        int begin;
        int end;
    };
    std::vector<Piece> pieces_;
    bool closes_ = false;
    std::uint64_t timer_ = 0;
};

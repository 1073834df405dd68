// FaultProxy: a TCP proxy on 127.0.0.1 that a test steers while traffic
// flows through it. Each accepted connection is joined to a new connection
// to the target port; bytes are pumped both ways by one thread of its own.
//
// Faults, for one direction or both, applied to every joined connection from
// the next byte on:
//   latency + jitter  each chunk read is held that long (order is kept)
//   bandwidth cap     at most so many bytes a second are written
//   slicing           written in segments of at most N bytes, with pauses
//   blackhole         bytes read are dropped; the connection stays open,
//                     and once it has lost bytes it loses all that follow
//                     (a stream with a hole in it is no TCP stream: the
//                     ends must find out by their own deadlines)
//   cut after N       after N more bytes in that direction both ends reset
// and actions on every joined connection:
//   Reset(side)       that end gets a reset, the other an end of stream
//   SlowClose(ms)     nothing more is forwarded; both ends get an end of
//                     stream after `ms`, and are closed once they have
//                     closed too (or 2 s later)
//
// Owns its listening socket, its thread and every socket it made or
// accepted; all are closed by Stop() or the destructor. Any thread may call
// it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace ipctest {

class FaultProxy {
public:
    // ToServer: what the client writes; ToClient: what the server writes.
    enum Direction { ToServer = 1, ToClient = 2, Both = 3 };
    enum Side { ClientSide, ServerSide };

    struct Faults {
        std::chrono::milliseconds latency{0};
        std::chrono::milliseconds jitter{0};  // 0 to this much on top
        std::size_t bytesPerSecond = 0;       // 0: no cap
        std::size_t sliceBytes = 0;           // 0: no slicing
        std::chrono::milliseconds slicePause{0};
        bool blackhole = false;
        long long cutAfter = -1;  // bytes; -1: no cut
    };

    explicit FaultProxy(int targetPort, std::uint32_t seed = 1);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    // The port to connect to instead of the target's.
    int Port() const { return port_; }

    void SetFaults(Direction d, const Faults& f);
    void Clear() { SetFaults(Both, Faults{}); }
    void Reset(Side s);
    void SlowClose(std::chrono::milliseconds delay);

    // Joined connections open now, and accepted in all.
    std::size_t Open() const;
    std::size_t Accepted() const;
    // Bytes forwarded in one direction (ToServer or ToClient) in all.
    std::uint64_t Forwarded(Direction d) const;

    // Closes everything and joins the thread; the destructor calls it.
    void Stop();

private:
    struct State;
    void run();

    int port_ = 0;
    int wake_[2] = {-1, -1};
    State* state_;
    std::thread thread_;
    mutable std::mutex mutex_;
};

}  // namespace ipctest

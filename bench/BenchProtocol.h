// What a run of the benchmark counts (RunState), its timing and its
// deadline; the message sequence itself is BenchPeer.h's.
#pragma once

#include "BenchOptions.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// What a run shares between its connections (one process side). Each loop
// thread of a run has its own, made on the main thread beside the others':
// aligned to a cache line so that one thread's counters, written every
// message, never share a line with another thread's state.
struct alignas(64) RunState {
    RunState() = default;
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;
    ~RunState();

    const Options* o = nullptr;
    std::vector<char> body;  // the client's body, a byte pattern, sent from every connection
    // client
    int connected = 0;
    int warmed = 0;
    int done = 0;
    std::vector<double> rtts;
    std::vector<int> held;  // idle and accept-mode sockets, closed with the state
    // server
    int finished = 0;
    std::uint64_t received = 0;
    std::uint64_t bytes = 0;
    std::uint64_t bad = 0;
    int accepted = 0;
    Clock::time_point firstTimedAccept, lastTimedAccept;  // accept mode
    // both
    int failures = 0;
    unsigned long lastError = 0;

    // Counts a failure with the error register's code.
    void Failed();
    // Adds what one thread's state counted: its counters, its round trips and
    // its last error, if any. The other side's fields stay zero there.
    void Add(const RunState& from);
    // Server: counts an accepted connection; in accept mode stamps the
    // first and the last timed one (those after the idle ones).
    void Accepted();
    // Server on one loop: every connection has finished, or in accept mode
    // every connection is accepted.
    bool ServerDone() const;
};

// A run's deadline as its loops ask it once a round: the clock is read every
// 64th round only, since a read per round would be the benchmark's own cost
// in nearly every message (a stream's server turns about once a message).
// A round waits at most 100 ms, so the answer comes at most 6.4 s late; the
// watchdog bounds the rest.
class RoundDeadline {
public:
    explicit RoundDeadline(Clock::time_point at) : at_(at) {}
    bool Passed()
    {
        if ((++rounds_ & 63) != 0)
            return false;
        return Clock::now() > at_;
    }

private:
    Clock::time_point at_;
    unsigned rounds_ = 0;
};

// The timed phase of a client run.
struct Timing {
    Clock::time_point t0, t1;
};

// Starting a connection's message sequence (BenchPeer.h), whatever its
// transmission class: called once per phase, never per message.
class PeerStart {
public:
    virtual void Start() = 0;
    virtual void StartTimed() = 0;

protected:
    ~PeerStart() = default;
};

}  // namespace bench

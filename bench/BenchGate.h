// A meeting point of the threads of one run: the timed phases of loop
// threads start together, and the main thread waits for them to be ready.
#pragma once

#include "BenchProtocol.h"

#include <condition_variable>
#include <mutex>

namespace bench {

// Counts threads in and lets the waiters go when all have arrived (or the
// deadline passes, so that a thread that failed early cannot hold the rest).
class Gate {
public:
    explicit Gate(int n) : left_(n) {}

    void Arrive()
    {
        std::lock_guard<std::mutex> lock(m_);
        if (--left_ == 0)
            cv_.notify_all();
    }
    // False when the deadline passed first.
    bool ArriveAndWait(Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(m_);
        if (--left_ == 0)
            cv_.notify_all();
        return cv_.wait_until(lock, deadline, [&] { return left_ <= 0; });
    }
    bool Wait(Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_until(lock, deadline, [&] { return left_ <= 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int left_;
};

}  // namespace bench

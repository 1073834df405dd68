// Vsk_PostedWork: work handed to an event loop from any thread, and the
// eventfd that wakes the loop's wait for it. The work runs in batches on
// the loop's thread, in posting order; the batch is swapped out under the
// mutex and run outside it, so work posted while it runs waits for the
// next batch.
//
// Owns the eventfd and the callables until they have run. Post, Wake and
// Pending may be called from any thread; the rest only from the thread
// that runs the owning loop.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

class Vsk_PostedWork {
public:
    Vsk_PostedWork();
    ~Vsk_PostedWork();
    Vsk_PostedWork(const Vsk_PostedWork&) = delete;
    Vsk_PostedWork& operator=(const Vsk_PostedWork&) = delete;

    // The eventfd the loop waits on for input, -1 when none could be made.
    int WakeFd() const { return wakeFd_; }

    // Queues fn; with `wake`, also signals the eventfd unless it is
    // signalled already.
    void Post(std::function<void()> fn, bool wake);
    // Signals the eventfd unless it is signalled already.
    void Wake();
    // Work is waiting for the next batch.
    bool Pending() const { return pending_.load(); }

    // The eventfd was reported readable: reads it.
    void Drain();
    // Runs the work posted so far.
    void RunBatch();

private:
    int wakeFd_ = -1;
    std::mutex mutex_;
    std::vector<std::function<void()>> posted_;   // guarded by mutex_
    bool signalled_ = false;                      // guarded by mutex_
    std::atomic<bool> pending_{false};
    std::vector<std::function<void()>> running_;  // the batch being run
};

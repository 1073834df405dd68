/*
 * Keeps the counts of one side of a run, merges the states of several loop threads into one, and
 * tells a server loop when its work is over.
 */
#include "BenchProtocol.h"

#include "framework/Vsk_GError.h"

#include <unistd.h>

namespace bench {

RunState::~RunState()
{
    for (int fd : held)
        ::close(fd);
}

void RunState::Failed()
{
    ++failures;
    lastError = VskGError.Get();
}

void RunState::Add(const RunState& from)
{
    connected += from.connected;
    warmed += from.warmed;
    done += from.done;
    rtts.insert(rtts.end(), from.rtts.begin(), from.rtts.end());
    finished += from.finished;
    received += from.received;
    bytes += from.bytes;
    bad += from.bad;
    failures += from.failures;
    // A thread without an error must not wipe out the code an earlier one left.
    if (from.lastError != 0)
        lastError = from.lastError;
}

void RunState::Accepted()
{
    const int n = ++accepted;
    if (!o->accept())
        return;
    // With 10 idle connections and a count of 100, accept 11 is the first timed one and accept 110
    // the last.
    if (n == o->idle + 1)
        firstTimedAccept = Clock::now();
    if (n == o->idle + static_cast<int>(o->count))
        lastTimedAccept = Clock::now();
}

bool RunState::ServerDone() const
{
    if (o->accept())
        return accepted == o->idle + static_cast<int>(o->count);
    return finished == o->connections;
}

}  // namespace bench

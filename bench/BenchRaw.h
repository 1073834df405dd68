// The raw baselines: the same wire format and message sequence written by
// hand without the library, in three ways of waiting for the socket. They
// bound what a loop of this format can reach: poll is what an event-driven
// design does, blocking is the least latency with the thread asleep, busy is
// the least latency at the cost of a core spinning on each side.
#pragma once

#include "BenchProcess.h"

namespace bench {

enum class RawWait {
    kPoll,      // non-blocking sockets, poll() when a call would block (kind raw)
    kBlocking,  // blocking reads and writes (raw-blocking)
    kBusy,      // non-blocking sockets, the call retried in a spin (raw-busy)
};

template <RawWait W>
int ServeRaw(const Options& o, ServerLink& link);
template <RawWait W>
bool ClientRaw(const Options& o, int port, RunState& s, Timing& t);

extern template int ServeRaw<RawWait::kPoll>(const Options&, ServerLink&);
extern template int ServeRaw<RawWait::kBlocking>(const Options&, ServerLink&);
extern template int ServeRaw<RawWait::kBusy>(const Options&, ServerLink&);
extern template bool ClientRaw<RawWait::kPoll>(const Options&, int, RunState&, Timing&);
extern template bool ClientRaw<RawWait::kBlocking>(const Options&, int, RunState&, Timing&);
extern template bool ClientRaw<RawWait::kBusy>(const Options&, int, RunState&, Timing&);

}  // namespace bench

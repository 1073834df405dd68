// The raw baseline: the same wire format and message sequence written by
// hand on non-blocking sockets, without the library.
#pragma once

#include "BenchProcess.h"

namespace bench {

int ServeRaw(const Options& o, ServerLink& link);
bool ClientRaw(const Options& o, int port, RunState& s, Timing& t);

}  // namespace bench

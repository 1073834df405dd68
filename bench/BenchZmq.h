// A peer for comparison, not the library: the same sizes and counts moved
// by ZeroMQ PUSH/PULL sockets over loopback TCP. Built only when libzmq's
// development files are present.
#pragma once

#include "BenchProcess.h"

namespace bench {

int ServeZmq(const Options& o, ServerLink& link);
bool ClientZmq(const Options& o, int port, RunState& s, Timing& t);

}  // namespace bench

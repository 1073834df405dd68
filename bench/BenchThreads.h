// The plain kind with --threads N: N client/server pairs, each client and
// each server on a loop thread of its own. With --pin, client thread i runs
// on CPU 2i and server thread i on CPU 2i+1 (of the CPUs allowed), the
// main threads on CPU 2N.
#pragma once

#include "BenchProcess.h"

namespace bench {

// The server child: one listener on the main thread hands each accepted
// socket, in turn, to one of N loop threads (posted to the loop that will
// own it), which serves it.
int ServeThreads(const Options& o, ServerLink& link);
// The client: N loop threads, each with o.connections connections; their
// timed phases start together. s and t receive the sum of what the threads
// counted, every round trip, and the span from the first start to the last
// end.
bool ClientThreads(const Options& o, int port, RunState& s, Timing& t);

}  // namespace bench

// The plain kind with --threads N: N client/server pairs, each client and
// each server on a loop thread of its own. With --pin, client thread i runs
// on CPU 2i and server thread i on CPU 2i+1 (of the CPUs allowed), the
// main threads on CPU 2N, and the connection of the client on CPU 2i is
// served by server thread i: a pair sits on neighbouring CPUs in every run,
// whatever order the connections arrive in.
#pragma once

#include "BenchProcess.h"

#include <functional>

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

// One client thread's run on a state and timing of its own; it calls
// warmed() between its warm-up and its timed phase (at most once).
using ClientBody = std::function<bool(RunState& s, Timing& t, const std::function<void()>& warmed)>;
// Runs `body` on n threads (with --pin, thread i on CPU 2i) whose timed
// phases start together, and adds what they counted into s; t spans the
// first start to the last end. False when any thread failed. Prints a
// "pairs" line with each thread's timed span: the aggregate is set by the
// slowest, and the spread tells a pair held up (by a neighbour on its CPU,
// say) from all of them slower.
//
// Server side, with --pin: the index of the pair whose client sent the
// connection's packets (SO_INCOMING_CPU), -1 when none of the n pairs' CPUs.
int PairOfConnection(int fd, int n);
bool RunClientThreads(const Options& o, int n, RunState& s, Timing& t, const ClientBody& body);

}  // namespace bench

// raw-gather: the library-free pair. The same wire format and message
// sequence as the plain kind, written by hand with the system calls the
// plain kind's loop makes: the client gathers kGatherBatch messages into one
// send and polls its epoll set once a batch, the server waits in epoll_wait
// and reads up to 64 KiB a call. In ping-pong each message is one send and
// each wake-up one read. With --threads N it runs N such pairs, each side on
// a thread of its own, laid out on the CPUs as the plain kind's loop pairs
// (client i on CPU 2i, server i on 2i+1, the main threads on 2N), so that
// its N-pair figure against one pair is what this machine's kernel and CPUs
// allow any design of this traffic.
#pragma once

#include "BenchProcess.h"

namespace bench {

// Messages per send in a stream: about what the plain kind's loop gathers
// into one sendmsg on 64-byte messages (500,000 messages went in 3,917).
constexpr unsigned kGatherBatch = 128;

int ServeRawGather(const Options& o, ServerLink& link);
bool ClientRawGather(const Options& o, int port, RunState& s, Timing& t);

}  // namespace bench

// The kinds of transport the benchmark measures. Each kind is one row of
// kKinds: its name for --impl, what options apply to it, and the two sides
// of a run. A new kind is a new row and its serve and client functions.
#pragma once

#include "BenchOptions.h"
#include "BenchProtocol.h"

#include <cstddef>

namespace bench {

class ServerLink;

struct Kind {
    const char* name;
    bool fixedBlock;       // frames with 12-byte blocks whatever --block says
    bool manyConnections;  // --connections applies
    bool bufferSend;       // --send buffer applies
    bool engine;           // --threads, --idle and --mode accept apply
    // The server child: listens on o.port, reports the port and, when every
    // connection has finished, what it received. Returns the exit status.
    int (*serve)(const Options& o, ServerLink& link);
    // The client: connects to `port` on loopback, runs the warm-up and the
    // timed phase and records the latter in `t`; false on a failure.
    bool (*client)(const Options& o, int port, RunState& s, Timing& t);
};

extern const Kind kKinds[];
extern const std::size_t kKindCount;

// The row named `name`, or nullptr.
const Kind* FindKind(const std::string& name);

}  // namespace bench

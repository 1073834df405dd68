/*
 * Ties each --impl name to the functions that run it, in one constant table. The option parser
 * offers the names as choices and checks other options against the flags of the chosen row, whose
 * serve and client pointers give the two sides of a run. The ace rows share one pair of templates,
 * instantiated with different reactor makers; only the queued row has a client function of its
 * own.
 */
#include "BenchKinds.h"

#include "BenchLibrary.h"
#include "BenchRaw.h"
#include "BenchRawGather.h"
#include "BenchService.h"
#ifdef IPC_BENCH_ZMQ
#include "BenchZmq.h"
#endif

namespace bench {

// name, fixedBlock, manyConnections, bufferSend, engine, serve, client
const Kind kKinds[] = {
    {"plain",      false, true,  true,  true,  ServePlain,                    ClientPlain},
    {"ace-select", true,  true,  false, false, ServeAce<MakeSelectReactor>,   ClientAce<MakeSelectReactor>},
    {"ace-epoll",  true,  true,  false, false, ServeAce<MakeDevPollReactor>,  ClientAce<MakeDevPollReactor>},
    {"ace-engine", true,  true,  false, false, ServeAce<MakeEngineReactor>,   ClientAce<MakeEngineReactor>},
    {"ace-engine-queued", true, true, false, false, ServeAce<MakeEngineReactor>, ClientAceQueued},
    {"service",    false, true,  false, false, ServeService,                  ClientService},
    {"raw",        false, false, false, false, ServeRaw<RawWait::kPoll>,      ClientRaw<RawWait::kPoll>},
    {"raw-blocking", false, false, false, false, ServeRaw<RawWait::kBlocking>, ClientRaw<RawWait::kBlocking>},
    {"raw-busy",   false, false, false, false, ServeRaw<RawWait::kBusy>,      ClientRaw<RawWait::kBusy>},
    // The library-free pair: gathered writes, --threads N pairs (BenchRawGather.h).
    {"raw-gather", false, false, false, false, ServeRawGather,                ClientRawGather},
#ifdef IPC_BENCH_ZMQ
    // A peer for comparison: ZeroMQ PUSH/PULL, not the library.
    {"zmq-peer",   false, false, false, false, ServeZmq,                      ClientZmq},
#endif
};
// Taken here because the header declares the table without a size, where sizeof cannot work. It is
// 10 rows, or 11 when IPC_BENCH_ZMQ is defined.
const std::size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

const Kind* FindKind(const std::string& name)
{
    // Whole names are compared, so "ace-engine" does not stop at "ace-engine-queued".
    for (const Kind& k : kKinds)
        if (name == k.name)
            return &k;
    return nullptr;
}

}  // namespace bench

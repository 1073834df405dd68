// The service front door (IPC_Server, IPC_Client) under the benchmark's
// protocol, on the framework's event loop.
#pragma once

#include "BenchProcess.h"

namespace bench {

int ServeService(const Options& o, ServerLink& link);
bool ClientService(const Options& o, int port, RunState& s, Timing& t);

}  // namespace bench

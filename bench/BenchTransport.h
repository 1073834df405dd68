// --transport: where a run's server listens and where its client connects.
//
//   tcp   every local IPv4 address, reached on 127.0.0.1 (the default; the
//         kinds' own calls, unchanged)
//   tcp6  ::1
//   unix  a Unix-domain socket, /tmp/ipc_bench_PID.sock of the benchmark's
//         process (made afresh by each run's server)
//
// The kinds that can take it: plain (also with --threads), service and raw;
// the reactor kinds reach their server through the ports file, over TCP.
#pragma once

#include "BenchOptions.h"

#include "IPC/IPC_Address.h"
#include "IPC/IPC_InetListener.h"

#include <string>

namespace bench {

bool TakesTransport(const std::string& impl);

// Listens as --transport says: 0, or -1.
int ListenOn(IPC_InetListener& listener, const Options& o);
// The port the server reports: the bound one, 0 for a Unix socket.
int ReportedPort(const IPC_InetListener& listener, const Options& o);
// Where the server listens and the client connects, as IPC_Address text.
std::string ListenText(const Options& o);
std::string TargetText(const Options& o, int port);
IPC_Address Target(const Options& o, int port);

// The raw baseline's sockets: listening (backlog 16) or connected, -1 on a
// failure.
int RawListen(const Options& o);
int RawConnect(const Options& o, int port);

}  // namespace bench

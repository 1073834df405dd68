// The process harness of one benchmark run: the server child and its pipes
// to the parent, the watchdog, the temporary ports file, and the process
// and socket settings both sides share.
#pragma once

#include "BenchOptions.h"
#include "BenchProtocol.h"

#include <string>

namespace bench {

// The server child's end of its two pipes to the parent.
class ServerLink {
public:
    ServerLink(int up, int down) : up_(up), down_(down) {}

    // Tells the parent the port to connect to.
    void ReportPort(int port);
    // Tells the parent what arrived; rssBefore is the resident size in KiB
    // taken before the first connection.
    void ReportDone(const RunState& s, long rssBefore);
    // Waits until the parent closes its end: the connections stay open until
    // the client has closed its side.
    void AwaitParent();

private:
    int up_;    // child -> parent: "port P", then the report
    int down_;  // parent -> child: closed by the parent when the run is over
};

// What one run measured.
struct Result {
    double seconds = 0;
    double msgsPerS = 0;
    double mbPerS = 0;
    double p50 = 0;
    double p99 = 0;
    double cpuUs = 0;  // CPU time of both processes per timed message, set-up and warm-up included
};

// Forks the server child of o.kind, runs the client against it, reaps the
// child and checks that every message arrived; false (with a message on
// standard error) when anything failed.
bool RunOnce(const Options& o, Result& r);

// Before the first run: the descriptor limit for o.connections, the log
// sink, CPU pinning of the parent, the watchdog and SIGPIPE ignored.
void SetUpProcess(const Options& o);
// Arms the watchdog for one run (seconds from now); 0 disarms it.
void ArmWatchdog(unsigned seconds);

// The CPUs the program was started with.
int AllowedCpus();
// The `which`-th CPU of that set (the last one when there are fewer), -1
// when unknown.
int AllowedCpu(int which);
// Pins the calling thread to AllowedCpu(which).
void PinThread(int which);

// Resident memory of this process in KiB, -1 when unknown.
long ResidentKiB();

// A ports file naming the service "bench" at `port` under a temporary
// VOSKE_ROOT; RemovePortsFile deletes it again (the watchdog does too).
bool WritePortsFile(int port);
void RemovePortsFile();

void SetNoDelay(int fd);
void SetNonBlocking(int fd);
// The local port of a bound socket, -1 on failure.
int BoundPort(int fd);

}  // namespace bench

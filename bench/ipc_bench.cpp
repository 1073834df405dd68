// ipc_bench: message throughput and round-trip time of the library's
// transmissions over loopback TCP, next to a hand-written baseline that
// speaks the same wire format.
//
// One run forks a server child; the child listens (port 0 picks a free one),
// reports its port through a pipe, serves the connections and reports what
// it received and its resident memory. The parent is the client and prints
// one result line per run. Both processes are bounded by a watchdog alarm,
// and the parent reaps the child on every path.
//
//   ipc_bench --impl plain|service|ace-select|ace-epoll|ace-engine|ace-engine-queued
//                    |raw|raw-blocking|raw-busy|raw-gather|zmq-peer
//             --mode stream|pingpong
//             [--size N] [--count N] [--block N] [--port P] [--repeat K]
//             [--connections N] [--send direct|buffer] [--timeout S] [--pin]
//             [--threads N] [--idle K] [--transport tcp|unix|tcp6]
//   ipc_bench --impl service --workers N [--pin] ...
//   ipc_bench --impl plain --mode accept --count N [--idle K]
//
// --threads N (plain) runs N client/server pairs, each client and each
// server on a loop thread of its own; the line gives the aggregate msgs/s
// and the p50 over every round trip. --idle K (plain) opens K connections
// before the measured ones and leaves them idle: the server's loop watches
// them all along. --mode accept times the server accepting --count
// connections, after the K idle ones. raw-gather takes --threads N too: N
// library-free pairs in the same layout, the machine's bound for the loop
// pairs' scaling.
//
// --pin puts the client on the first CPU this process may use and the server
// on the second, so that runs do not differ by where the scheduler puts them.
// With --threads N or --workers N (the front door with N worker loops and a
// client thread of one connection per worker) every loop thread gets a CPU
// of its own; with fewer than 2N+1 CPUs the run prints "not measurable here"
// instead of a figure.
//
// The files: BenchOptions (the command line), BenchKinds (the table of
// transports), BenchProtocol (the message sequence), BenchLibrary (the
// library's transports), BenchPlain (the plain kind's pieces), BenchThreads
// (the runs with a loop thread per side), BenchService (the front door),
// BenchRaw (the baselines), BenchRawGather (the library-free pairs), BenchGate (threads starting together),
// BenchProcess (fork, pipes, watchdog, reaping), BenchWire (the format's
// constants and pattern), BenchTransport (--transport: TCP, IPv6 or a Unix
// socket under the plain, service and raw kinds).
#include "BenchOptions.h"
#include "BenchProcess.h"
#include "BenchTls.h"

#include <ace/Init_ACE.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using bench::Options;
using bench::Result;

void print(const char* tag, const Options& o, const Result& r)
{
    std::printf("%s impl=%s mode=%s size=%lu count=%lu seconds=%.6f msgs_per_s=%.1f mb_per_s=%.3f", tag,
                o.label().c_str(), o.mode.c_str(), o.size, o.count, r.seconds, r.msgsPerS, r.mbPerS);
    if (o.pingpong())
        std::printf(" rtt_us_p50=%.2f rtt_us_p99=%.2f", r.p50, r.p99);
    if (!o.accept())
        std::printf(" cpu_us_per_msg=%.3f", r.cpuUs);
    if (o.accept())
        std::printf(" accepts_per_s=%.1f", r.msgsPerS);
    if (o.threads > 0)
        std::printf(" threads=%d", o.threads);
    if (o.workers > 0)
        std::printf(" workers=%d", o.workers);
    if (o.pin)
        std::printf(" pinned=1");
    if (o.busyPoll > 0)
        std::printf(" busy_poll_us=%d", o.busyPoll);
    if (o.idle > 0)
        std::printf(" idle=%d", o.idle);
    if (o.transport != "tcp")
        std::printf(" transport=%s", o.transport.c_str());
    std::printf("\n");
    std::fflush(stdout);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options o = bench::Parse(argc, argv);
    if (o.mode == "handshake") {
        const bool ok = bench::RunHandshakes(o.count, o.connections) &&
                        bench::RunServerHandshakes(o.count, o.connections);
        bench::TearDownTls();
        return ok ? 0 : 1;
    }
    bench::SetUpProcess(o);
    // Pinned loop threads that would share a CPU measure the sharing, not
    // the library: N pairs need 2N CPUs and the main threads one more.
    if (o.pin && o.loops() > 0 && bench::AllowedCpus() < 2 * o.loops() + 1) {
        std::printf("bench impl=%s mode=%s size=%lu count=%lu loops=%d not measurable here: %d CPUs, %d needed\n",
                    o.label().c_str(), o.mode.c_str(), o.size, o.count, o.loops(), bench::AllowedCpus(),
                    2 * o.loops() + 1);
        return 0;
    }
    ACE::init();

    std::vector<Result> results;
    int rc = 0;
    for (int i = 0; i < o.repeat; ++i) {
        bench::ArmWatchdog(static_cast<unsigned>(o.timeout) + 10);
        Result r;
        if (!bench::RunOnce(o, r)) {
            rc = 1;
            break;
        }
        bench::ArmWatchdog(0);
        print("bench", o, r);
        results.push_back(r);
    }
    if (rc == 0 && o.repeat > 1) {
        Result m;
        auto pick = [&](double Result::*f) {
            std::vector<double> v;
            for (const Result& r : results)
                v.push_back(r.*f);
            return median(v);
        };
        m.seconds = pick(&Result::seconds);
        m.msgsPerS = pick(&Result::msgsPerS);
        m.mbPerS = pick(&Result::mbPerS);
        m.p50 = pick(&Result::p50);
        m.p99 = pick(&Result::p99);
        m.cpuUs = pick(&Result::cpuUs);
        print("median", o, m);
    }
    ACE::fini();
    if (o.tls)
        bench::TearDownTls();
    return rc;
}

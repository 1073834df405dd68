/*
 * Turns the command line into one Options value that the rest of a run reads. The choices for
 * --impl come from kKinds, and the row found there supplies the flags that most later checks ask
 * about. Parsing comes first, then the derived fields, then the checks of options against each
 * other, because those checks read both the parsed and the derived values. TLS set-up comes last,
 * once the combination of options has been accepted.
 */
#include "BenchOptions.h"

#include "BenchKinds.h"
#include "BenchTransport.h"
#include "BenchTls.h"
#include "BenchWire.h"
#include "ProgramOptions.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <cstdlib>
#include <vector>

namespace bench {

Options Parse(int argc, char** argv)
{
    Options o;
    std::vector<std::string> kinds;
    // The names come from the table, so a new row there becomes a valid --impl value without a
    // change here.
    for (std::size_t i = 0; i < kKindCount; ++i)
        kinds.push_back(kKinds[i].name);
    ProgramOptions::Parser p("ipc_bench", "--impl KIND --mode stream|pingpong|accept [options]");
    p.Choice("impl", o.impl, kinds, "the transport measured; raw is the hand-written baseline")
        .Choice("mode", o.mode, {"stream", "pingpong", "accept", "handshake"},
                "messages back to back, round trips, --count connections accepted (--impl plain), or "
                "--count TLS handshakes on one loop, --connections at a time (--tls)")
        .Number("size", o.size, 0, 1ul << 30, "body bytes per message (default 64)")
        .Number("count", o.count, 1, 1ul << 32, "timed messages per connection (default 10000)")
        .Number("block", o.block, kHeaderLength, 1ul << 20, "message block size (default 12)")
        .Number("port", o.port, 0, 65535, "the server's port; 0 (default) picks a free one")
        .Number("repeat", o.repeat, 1, 1000, "runs; more than one also prints the medians")
        .Number("connections", o.connections, 1, 100000, "connections at once; also prints the server's memory")
        .Choice("send", o.send, {"direct", "buffer"}, "the client's send call (buffer: queued, --impl plain)")
        .Choice("device", o.device, {"direct", "gathering"},
                "the network device of the plain loop and the library's reactor (default gathering; --impl plain, ace-engine, ace-engine-queued)")
        .Number("timeout", o.timeout, 1, 86400, "seconds before the watchdog ends a run (default 300)")
        .Number("threads", o.threads, 1, 64, "pairs of loop threads, one connection set each (--impl plain; raw-gather: library-free pairs)")
        .Number("workers", o.workers, 1, 64,
                "worker loops of the server, one client thread and connection each (--impl service)")
        .Number("idle", o.idle, 0, 100000, "idle connections watched by the server's loop (--impl plain)")
        .Number("busy-poll", o.busyPoll, 0, 1000000,
                "microseconds each loop polls without blocking before it waits (the loop's SetBusyPoll; default 0: off; plain, service, ace-engine kinds)")
        .Flag("pin", o.pin,
              "client on the first allowed CPU, server on the second; with --threads or --workers N, "
              "every loop thread on a CPU of its own")
        .Choice("transport", o.transport, {"tcp", "unix", "tcp6"},
                "the sockets (default tcp; --impl plain, service, raw)")
        .Flag("tls", o.tls, "TLS 1.3 with P-256 certificates made for the run (--impl plain, service)")
        .Text("tls-groups", o.tlsGroups, "LIST", "key-exchange groups for --tls, e.g. X25519 (OpenSSL's defaults)");
    p.Parse(argc, argv);
    // Set before the checks below: accept() returns isAccept, and with the flag still false none
    // of the accept rules would apply.
    o.isPingpong = o.mode == "pingpong";
    o.isAccept = o.mode == "accept";
    // Integer division, then the cap: a count of 500 warms up with 50 messages, 20000 with 1000,
    // and a count below 10 with none.
    o.warmCount = std::min<unsigned long>(o.count / 10, 1000);
    // The value alone cannot tell an explicit --connections 1 from the default of 1, and two
    // checks below refuse the option even then.
    o.connectionsGiven = p.Given("connections");
    o.kind = FindKind(o.impl);
    // The process id keeps benchmarks running at the same time on separate socket files.
    o.socketPath = "/tmp/ipc_bench_" + std::to_string(::getpid()) + ".sock";
    if (o.transport != "tcp" && !TakesTransport(o.impl))
        p.Fail("--transport " + o.transport + " does not apply to --impl " + o.impl);
    if (o.transport != "tcp" && o.isAccept)
        p.Fail("--mode accept runs over tcp only");
    if (o.send == "buffer" && !o.kind->bufferSend)
        p.Fail("--send buffer does not apply to --impl " + o.impl);
    // A notice, not a failure: --impl ace-select --block 4096 still runs, with kHeaderLength as
    // its block. The message is printed before the assignment so that it shows the value asked
    // for.
    if (o.kind->fixedBlock && o.block != kHeaderLength) {
        std::fprintf(stderr, "ipc_bench: the reactor binding frames with 12-byte blocks; --block %lu not applied\n",
                     o.block);
        o.block = kHeaderLength;
    }
    // Asks whether the option was given, because its default, "gathering", is set for every kind.
    if (p.Given("device") && o.impl != "plain" && o.impl != "ace-engine" && o.impl != "ace-engine-queued")
        p.Fail("--device does not apply to --impl " + o.impl);
    // An explicit --connections 1 passes for any kind, since it changes nothing.
    if (o.connections > 1 && !o.kind->manyConnections)
        p.Fail("--connections does not apply to --impl " + o.impl);
    // raw-gather runs its library-free pairs with --threads too.
    if (((o.threads > 0 && o.impl != "raw-gather") || o.idle > 0 || o.accept()) && !o.kind->engine)
        p.Fail("--threads, --idle and --mode accept apply to --impl plain only (--threads also to raw-gather)");
    // With threads set, ClientPlain hands over to ClientThreads before it reaches the code for
    // idle connections, accept mode and queued sends.
    if (o.threads > 0 && (o.accept() || o.idle > 0 || o.send == "buffer"))
        p.Fail("--threads does not go with --idle, --mode accept or --send buffer");
    // The rfind from position 0 is a prefix test: it matches ace-engine and ace-engine-queued, but
    // not ace-epoll.
    if (p.Given("busy-poll") && o.impl != "plain" && o.impl != "service" && o.impl.rfind("ace-engine", 0) != 0)
        p.Fail("--busy-poll applies to the kinds on the library's loop: plain, service, ace-engine, ace-engine-queued");
    if (o.workers > 0 && o.impl != "service")
        p.Fail("--workers applies to --impl service only");
    // Each worker has a single connection, so streams() gives 4 for --workers 4 only while
    // connections keeps its default of 1.
    if (o.workers > 0 && (o.connectionsGiven || o.accept()))
        p.Fail("--workers makes one connection per worker: no --connections or --mode accept");
    if (o.accept() && (o.count < 2 || o.connectionsGiven))
        p.Fail("--mode accept takes --count 2 or more and no --connections");
    if (o.mode == "handshake" && !o.tls)
        p.Fail("--mode handshake takes --tls");
    if (o.tls && o.mode != "handshake" && ((o.impl != "plain" && o.impl != "service") || o.threads > 0 || o.send == "buffer" ||
                  o.accept()))
        p.Fail("--tls applies to --impl plain and service, without --threads, --send buffer or --mode accept");
    // Exit status 1 sets a failed TLS set-up apart from a mistake on the command line, which exits
    // with 2.
    if (o.tls && !SetUpTls(o.tlsGroups))
        std::exit(1);
    return o;
}

}  // namespace bench

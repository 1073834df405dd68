// The benchmark's command line and the kinds of transport it can measure.
#pragma once

#include <algorithm>
#include <string>

namespace bench {

struct Kind;

struct Options {
    std::string impl = "plain";
    std::string mode = "stream";
    std::string send = "direct";
    std::string device = "gathering";  // the network device of the loops that drive it
    std::string transport = "tcp";     // tcp, tcp6 or unix (BenchTransport.h)
    std::string socketPath;            // the unix transport's socket file
    unsigned long size = 64;
    unsigned long count = 10000;
    unsigned long block = 12;
    int port = 0;
    int repeat = 1;
    int connections = 1;
    int timeout = 300;
    int threads = 0;  // 0: both sides on the main thread; N: N pairs, each side on a loop thread of its own
    int idle = 0;     // connections opened first and left idle, watched by the server's loop
    int busyPoll = 0;  // Vsk_EventLoop::SetBusyPoll of every loop of the run, microseconds; 0: off
    int workers = 0;  // --impl service: worker loops on the server, one client thread and connection each
    bool connectionsGiven = false;
    bool pin = false;
    bool tls = false;  // TLS 1.3 on every connection (plain, service) and --mode handshake
    std::string tlsGroups;  // key-exchange groups; empty: OpenSSL's defaults
    const Kind* kind = nullptr;  // the entry of kKinds named by impl
    // The mode as flags, set by Parse: the per-message path asks these, not
    // the strings.
    bool isPingpong = false;
    bool isAccept = false;

    bool pingpong() const { return isPingpong; }
    // The kind as result lines name it: a kind that drives the device, with
    // the direct one, gets "-direct" (plain-direct, ace-engine-direct).
    std::string label() const
    {
        const bool drives = impl == "plain" || impl == "ace-engine" || impl == "ace-engine-queued";
        return drives && device == "direct" ? impl + "-direct" : impl;
    }
    bool accept() const { return isAccept; }
    // Loop threads per side: --threads pairs or --workers.
    int loops() const { return std::max(threads, workers); }
    // Connections that carry messages, over every thread.
    int streams() const { return std::max(loops(), 1) * connections; }
    // Untimed warm-up: a tenth of the count, at most 1,000 messages; set by
    // Parse, since the per-message path asks it (a division each time).
    unsigned long warmCount = 0;
    unsigned long warm() const { return warmCount; }
};

// Reads the command line; exits 0 after --help and 2 on a mistake.
Options Parse(int argc, char** argv);

}  // namespace bench

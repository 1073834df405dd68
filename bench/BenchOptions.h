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
    unsigned long size = 64;
    unsigned long count = 10000;
    unsigned long block = 12;
    int port = 0;
    int repeat = 1;
    int connections = 1;
    int timeout = 300;
    int threads = 0;  // 0: both sides on the main thread; N: N pairs, each side on a loop thread of its own
    int idle = 0;     // connections opened first and left idle, watched by the server's loop
    unsigned long busyPollUs = 0;  // Vsk_EventLoop::SetBusyPoll of both plain loops; 0: off
    bool connectionsGiven = false;
    bool pin = false;
    bool tls = false;  // TLS 1.3 on every connection (plain, service) and --mode handshake
    std::string tlsGroups;  // key-exchange groups; empty: OpenSSL's defaults
    const Kind* kind = nullptr;  // the entry of kKinds named by impl

    bool pingpong() const { return mode == "pingpong"; }
    // The kind as result lines name it: a kind that drives the device, with
    // the direct one, gets "-direct" (plain-direct, ace-engine-direct).
    std::string label() const
    {
        const bool drives = impl == "plain" || impl == "ace-engine" || impl == "ace-engine-queued";
        return drives && device == "direct" ? impl + "-direct" : impl;
    }
    bool accept() const { return mode == "accept"; }
    // Connections that carry messages, over every thread.
    int streams() const { return std::max(threads, 1) * connections; }
    // Untimed warm-up: a tenth of the count, at most 1,000 messages.
    unsigned long warm() const { return std::min<unsigned long>(count / 10, 1000); }
};

// Reads the command line; exits 0 after --help and 2 on a mistake.
Options Parse(int argc, char** argv);

}  // namespace bench

// DemoCommon.h: what the demo's service and client agree on: the service's
// name in the ports file, the demo's protocol, the service's limits and the
// reactor both run on.
#pragma once

#include <ace/Dev_Poll_Reactor.h>
#include <ace/Reactor.h>

#include <climits>

namespace demo {

// The entry of the ports file that names the service, on both sides.
constexpr char kServiceName[] = "echo";

// The demo's end of session, with an empty body; reserved by the demo, not
// by the wire format.
constexpr int kEndOfSession = INT_MIN;
// The type of the client's first message (empty): the demo's earlier end of
// session, now an ordinary message that is echoed.
constexpr int kFirstType = -1;

// TCP keepalive on every connection: probes after 60 s without traffic,
// every 10 s, 6 of them.
constexpr int kKeepAliveIdle = 60;
constexpr int kKeepAliveInterval = 10;
constexpr int kKeepAliveProbes = 6;

struct ServiceLimits {
    unsigned long maxMessage = 16ul << 20;
    unsigned long long budget = 256ull << 20;
    unsigned bodyTimeout = 30;  // seconds; 0: none
    unsigned idleTimeout = 0;   // seconds; 0: none
};

// The reactor of each process: epoll, so not limited to 1,024 handles.
class DemoReactor {
public:
    DemoReactor() : reactor_(&impl_) {}
    DemoReactor(const DemoReactor&) = delete;
    DemoReactor& operator=(const DemoReactor&) = delete;

    ACE_Reactor* get() { return &reactor_; }

private:
    ACE_Dev_Poll_Reactor impl_;
    ACE_Reactor reactor_;
};

// An epoll reactor sizes its table from the descriptor limit when it is
// made: raise the soft limit to the hard one before making it.
void RaiseDescriptorLimit();

}  // namespace demo

// DemoCommon.h: what the demo's service and client agree on: the service's
// name in the ports file, the demo's protocol and the service's limits.
//
// Both run on IPC_AceReactor, the library's ACE reactor on the epoll engine
// of the plain loop: not limited to 1,024 handles, a notification from its
// own thread costs no pipe, and one posted from handle_output waits for the
// next round, so the client, whose output comes by notification, does not
// starve the sockets. ACE_Dev_Poll_Reactor (inside an ACE_Reactor) would do
// as well.
#pragma once

#include "IPC/IPC_AdmissionPolicy.h"

#include <chrono>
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

// The service's options; the behaviour is the library's admission policy.
struct ServiceLimits {
    unsigned long maxMessage = 16ul << 20;
    unsigned long long budget = 256ull << 20;
    unsigned headerTimeout = 10;  // seconds; 0: none
    unsigned bodyTimeout = 30;
    unsigned idleTimeout = 0;

    IPC_AdmissionPolicy::Limits Policy() const
    {
        IPC_AdmissionPolicy::Limits p;
        p.maxMessage = maxMessage;
        p.bodyBudget = static_cast<std::size_t>(budget);
        p.headerDeadline = std::chrono::seconds(headerTimeout);
        p.bodyDeadline = std::chrono::seconds(bodyTimeout);
        p.idleTimeout = std::chrono::seconds(idleTimeout);
        return p;
    }
};

// Raises the soft descriptor limit to the hard one, so that the service
// can hold as many connections as the administrator allows (and an ACE
// epoll reactor, which sizes its table when it is made, the same).
void RaiseDescriptorLimit();

}  // namespace demo

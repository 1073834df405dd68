// The fault series' kinds of fault and how one is started through the
// proxy, shared by the front door's series and the reactor interface's.
#pragma once

#include "support/FaultProxy.h"

#include <chrono>
#include <cstddef>
#include <random>

namespace ipctest {

enum FaultKind { Latency, Bandwidth, Slicing, Blackhole, ResetClient, ResetServer, SlowClose, Cut, kFaultKinds };
inline const char* const kFaultKindNames[kFaultKinds] = {
    "latency+jitter", "bandwidth cap",     "slicing",    "blackhole",
    "reset client side", "reset server side", "slow close", "cut after N"};
// The kinds that end the connection (a blackhole through the idle time-out).
inline bool BreaksConnection(FaultKind k) { return k >= Blackhole; }

// Starts fault `k` in a random direction with random figures; the kinds
// that keep the connection are cleared by the caller after a while.
inline void InjectFault(FaultProxy& proxy, FaultKind k, std::mt19937& r)
{
    const auto pick = [&r](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(r); };
    const auto direction = [&] { return static_cast<FaultProxy::Direction>(pick(1, 3)); };
    FaultProxy::Faults f;
    switch (k) {
    case Latency:
        f.latency = std::chrono::milliseconds(pick(5, 80));
        f.jitter = std::chrono::milliseconds(pick(0, 40));
        proxy.SetFaults(direction(), f);
        break;
    case Bandwidth:
        f.bytesPerSecond = static_cast<std::size_t>(pick(2, 16)) << 20;
        proxy.SetFaults(direction(), f);
        break;
    case Slicing:
        f.sliceBytes = static_cast<std::size_t>(pick(1, 4096));
        f.slicePause = std::chrono::milliseconds(pick(0, 1));
        proxy.SetFaults(direction(), f);
        break;
    case Blackhole:
        f.blackhole = true;
        proxy.SetFaults(direction(), f);
        break;
    case ResetClient:
        proxy.Reset(FaultProxy::ClientSide);
        break;
    case ResetServer:
        proxy.Reset(FaultProxy::ServerSide);
        break;
    case SlowClose:
        proxy.SlowClose(std::chrono::milliseconds(pick(0, 300)));
        break;
    case Cut:
        f.cutAfter = pick(0, 65536);
        proxy.SetFaults(direction(), f);
        break;
    default:
        break;
    }
}

}  // namespace ipctest

// DemoService.h: the demo's echo service, run in a process of its own.
#pragma once

#include "DemoCommon.h"

namespace demo {

// Listens on the port that the ports file names for kServiceName (127.0.0.1
// only), writes that port and a newline to `reportFd` (-1 when it cannot
// listen), serves until SIGTERM or `seconds` have passed (SIGTERM drains:
// the listener closes, each session after the echo it is sending, for at
// most 10 s), then writes its failure records, "failures N" and at most ten records one per line, and
// closes `reportFd`. Answers the process's exit status.
int RunService(int reportFd, const ServiceLimits& limits, int seconds);

}  // namespace demo

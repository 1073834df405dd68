// The settings of the command line that every event loop of a run gets: the
// network device (--device) and the spin before waiting (--busy-poll).
#pragma once

#include "BenchOptions.h"

#include "framework/Vsk_EventLoop.h"

#include <chrono>

namespace bench {

// The device setting applies to the loops of the kinds that choose one; the
// front door's loops keep their default.
inline void SetUpLoop(Vsk_EventLoop& loop, const Options& o, bool chooseDevice = true)
{
    if (chooseDevice)
        loop.SetGatheringDevices(o.device == "gathering");
    if (o.busyPoll > 0)
        loop.SetBusyPoll(std::chrono::microseconds(o.busyPoll));
}

}  // namespace bench

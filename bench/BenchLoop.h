// The settings of the command line that every event loop of a run gets: the
// network device (--device) and the spin before sleeping (--busy-poll), the
// latter only where the loop has one.
#pragma once

#include "BenchOptions.h"

#include "framework/Vsk_EventLoop.h"

#include <chrono>
#include <type_traits>
#include <utility>

namespace bench {

template <class Loop, class = void>
struct HasBusyPoll : std::false_type {};
template <class Loop>
struct HasBusyPoll<Loop, std::void_t<decltype(std::declval<Loop&>().SetBusyPoll(std::chrono::microseconds(1)))>>
    : std::true_type {};

// Whether this build's loop can spin before it sleeps.
constexpr bool kLoopBusyPolls = HasBusyPoll<Vsk_EventLoop>::value;

template <class Loop>
void setBusyPoll(Loop& loop, int us)
{
    if constexpr (HasBusyPoll<Loop>::value) {
        if (us > 0)
            loop.SetBusyPoll(std::chrono::microseconds(us));
    } else {
        (void)loop;
        (void)us;
    }
}

// The device setting applies to the loops of the kinds that choose one; the
// front door's loops keep their default.
inline void SetUpLoop(Vsk_EventLoop& loop, const Options& o, bool chooseDevice = true)
{
    if (chooseDevice)
        loop.SetGatheringDevices(o.device == "gathering");
    setBusyPoll(loop, o.busyPoll);
}

}  // namespace bench

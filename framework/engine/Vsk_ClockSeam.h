// Internal (not installed): the time that the event loop's timers and the
// service connections' deadlines read. Unset, it is the steady clock; a test
// or fuzz target installs a virtual clock before any loop runs, so that
// deadlines pass in steps it chooses instead of in real time.
#pragma once

#include "framework/Vsk_Export.h"

#include <chrono>

using Vsk_ClockFunction = std::chrono::steady_clock::time_point (*)();

// Null: the steady clock. Set only while no loop runs.
extern VSK_EXPORT Vsk_ClockFunction VskGClockSeam;

inline std::chrono::steady_clock::time_point Vsk_ClockNow()
{
    const Vsk_ClockFunction f = VskGClockSeam;
    return f != nullptr ? f() : std::chrono::steady_clock::now();
}

// Vsk_EventLoopProbe: what tests and benchmarks read of a Vsk_EventLoop
// beyond its interface: the epoll_ctl calls made, the bytes its gathering
// devices moved and the blocks of their pool. Not installed.
//
// Call only from the thread that runs the loop.
#pragma once

#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_Export.h"
#include "framework/device/Vsk_BufferPool.h"
#include "framework/device/Vsk_DeviceDriver.h"

#include <cstdint>

class VSK_EXPORT Vsk_EventLoopProbe {
public:
    Vsk_EventLoopProbe() = delete;

    using DeviceStatistics = Vsk_DeviceDriver::Statistics;

    // epoll_ctl calls made so far.
    static std::uint64_t ControlCalls(const Vsk_EventLoop& loop);
    // epoll_wait calls made so far, and those that could block (a time-out
    // other than 0).
    static std::uint64_t Waits(const Vsk_EventLoop& loop);
    static std::uint64_t BlockingWaits(const Vsk_EventLoop& loop);
    // Bytes the gathering devices moved while this loop drove them.
    static const DeviceStatistics& DeviceStats(const Vsk_EventLoop& loop);
    // Blocks of the gathering devices this loop drives.
    static const Vsk_BufferPool& Pool(const Vsk_EventLoop& loop);
};

/*
 * Each call reaches through the loop's core to its poller or device driver; counts come back by
 * value, while the statistics and the pool are references, to be read before the loop goes away.
 */
#include "framework/engine/Vsk_EventLoopProbe.h"

#include "framework/engine/Vsk_LoopCore.h"

std::uint64_t Vsk_EventLoopProbe::ControlCalls(const Vsk_EventLoop& loop)
{
    return loop.core_->Poller().ControlCalls();
}

std::uint64_t Vsk_EventLoopProbe::Waits(const Vsk_EventLoop& loop)
{
    return loop.core_->Poller().Waits();
}

std::uint64_t Vsk_EventLoopProbe::BlockingWaits(const Vsk_EventLoop& loop)
{
    return loop.core_->Poller().BlockingWaits();
}

const Vsk_EventLoopProbe::DeviceStatistics& Vsk_EventLoopProbe::DeviceStats(const Vsk_EventLoop& loop)
{
    return loop.core_->Devices().Stats();
}

const Vsk_BufferPool& Vsk_EventLoopProbe::Pool(const Vsk_EventLoop& loop)
{
    return loop.core_->Devices().Pool();
}

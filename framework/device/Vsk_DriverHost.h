// Vsk_DriverHost: what a Vsk_DeviceDriver needs of the engine that owns it,
// as an interface the engine implements, so that the device layer never
// includes or names the engine.
//
// Called only from the thread that runs the engine, by its driver.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

class Vsk_DriverHost {
public:
    // The driver's own writability watch of fd, which Select and WatchCount
    // never show: on while a flush the socket could not take, or output
    // handed over, waits for fd. The engine then calls FlushInternal(fd)
    // when fd is writable or failed, and InternalFailed(fd) when the kernel
    // refuses the watch.
    virtual void WatchOutput(int fd, bool on) = 0;

    // Reports the input a device holds for fd as an input event, when fd's
    // listener wants input: true when it made the call.
    virtual bool ReportHeldInput(int fd) = 0;

    // A one-shot timer; CancelTimer of an id that has run does nothing.
    virtual std::uint64_t StartTimer(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
    virtual void CancelTimer(std::uint64_t id) = 0;

protected:
    Vsk_DriverHost() = default;
    ~Vsk_DriverHost() = default;
    Vsk_DriverHost(const Vsk_DriverHost&) = delete;
    Vsk_DriverHost& operator=(const Vsk_DriverHost&) = delete;
};

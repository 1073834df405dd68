// Vsk_DeviceDriver: the one thing a Com_GatheringDevice talks to. Keeps the
// pool the devices' blocks come from, the devices bound to it, those with
// output gathered in this round (flushed once per round) and those whose
// input held ahead is to be reported; its own writability watch for a flush
// the socket could not take; and the output handed over by a device that
// lets go of its socket (Vsk_HandedOutput), sent without blocking and, once
// closesocket() came, closed after the last byte or reset after the orphan
// limit.
//
// The engine owns it, tells it which numbers are watched (a device is
// driven only while its socket is) and which output event is being
// dispatched, and serves it through Vsk_DriverHost.
//
// Does not own the devices or the sockets; owns the pool and the
// handed-over output. Call only from the thread that runs the owning engine.
#pragma once

#include "framework/Com_GatheringDevice.h"
#include "framework/device/Vsk_BufferPool.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

class Vsk_DriverHost;
class Vsk_HandedOutput;

class Vsk_DeviceDriver {
public:
    // Bytes the devices moved while driven here.
    struct Statistics {
        std::uint64_t copiedIn = 0;   // served from read-ahead blocks
        std::uint64_t directIn = 0;   // read straight into the callers' memory
        std::uint64_t copiedOut = 0;  // gathered into output blocks
        std::uint64_t directOut = 0;  // written straight from the callers' memory
    };

    Vsk_DeviceDriver(Vsk_DriverHost& host, std::chrono::milliseconds orphanLimit);
    ~Vsk_DeviceDriver();
    Vsk_DeviceDriver(const Vsk_DeviceDriver&) = delete;
    Vsk_DeviceDriver& operator=(const Vsk_DeviceDriver&) = delete;

    // The driver of the calling thread that drives fd, or null. The engine
    // installs how it is found (the drivers of its loops on this thread).
    using Finder = Vsk_DeviceDriver* (*)(int fd);
    static void SetFinder(Finder finder);
    static Vsk_DeviceDriver* Find(int fd);

    // Whether devices gather here (on by default).
    void SetGathering(bool on) { gathering_ = on; }
    bool Gathering() const { return gathering_; }
    // The engine's watches: a device is driven while its number is watched.
    void SetWatched(int fd, bool watched)
    {
        const std::size_t n = static_cast<std::size_t>(fd);
        if (n >= watched_.size()) {
            if (!watched)
                return;
            watched_.resize(n + 1);
        }
        watched_[n] = watched;
    }
    bool Drives(int fd) const
    {
        const std::size_t n = static_cast<std::size_t>(fd);
        return gathering_ && n < watched_.size() && watched_[n] != 0;
    }
    // The output event being dispatched (-1 and null: none): a write on its
    // socket gathered without a system call sets *gathered.
    void SetOutputEvent(int fd, bool* gathered)
    {
        eventFd_ = fd;
        eventGathered_ = gathered;
    }

    Vsk_BufferPool& Pool() { return pool_; }
    const Vsk_BufferPool& Pool() const { return pool_; }
    Statistics& Stats() { return stats_; }
    const Statistics& Stats() const { return stats_; }

    // A device takes blocks of the pool / lets go of the driver.
    void Adopt(Com_GatheringDevice* device);
    void Forget(Com_GatheringDevice* device);
    // A device gathered output for fd: flushed before the next wait.
    void Gathered(Com_GatheringDevice* device, int fd)
    {
        if (device->flushAt_ < 0) {
            device->flushAt_ = static_cast<int>(flushing_.size());
            flushing_.push_back(device);
        }
        if (fd == eventFd_)
            *eventGathered_ = true;
    }
    // A device holds input the engine reports as an input event of its own.
    void HoldInput(Com_GatheringDevice* device);
    // Bytes [begin, end) of a block of the pool, handed over for fd (a
    // negative fd: dropped).
    void AdoptOutput(int fd, char* block, int begin, int end);

    bool Flushing() const { return !flushing_.empty(); }
    bool Holding() const { return !holding_.empty(); }
    // Flushes the round's gathered output; a socket that cannot take it gets
    // the driver's own writability watch.
    void FlushDevices();
    // Reports held input through the host; answers the calls made.
    int DeliverHeld();
    // fd was reported writable (or failed) while the driver's watch held.
    void FlushInternal(int fd);
    // The kernel refused the driver's watch of fd.
    void InternalFailed(int fd);
    // Output handed over for fd goes out before any device's.
    bool OutputAhead(int fd) const;

    // fd is about to close: a device still attached hands over what it
    // holds, and the handed-over output keeps the socket open on a number
    // of its own until the last byte.
    void HandOver(int fd);
    // True when the driver closes fd itself after its handed-over output.
    bool TakesClose(int fd) const;

    // The engine goes away: devices go on as direct ones, handed-over
    // output gets a last chance.
    void EngineGone();

private:
    // What the driver holds for one number.
    struct Held {
        Com_GatheringDevice* flusher = nullptr;  // a flush the socket could not take
        Vsk_HandedOutput* handed = nullptr;
    };

    Held* held(int fd);
    Held& held_grown(int fd);
    void update_watch(int fd);
    void take_output_of(Com_GatheringDevice* device, int fd);
    void flush_handed(int fd);
    void finish_handed(int fd, bool reset);

    Vsk_DriverHost& host_;
    const std::chrono::milliseconds orphanLimit_;
    Vsk_BufferPool pool_;
    Statistics stats_;
    bool gathering_ = true;
    int eventFd_ = -1;
    bool* eventGathered_ = nullptr;
    std::vector<unsigned char> watched_;          // by number
    std::vector<Held> held_;                      // by number, grown when needed
    std::vector<Com_GatheringDevice*> bound_;     // devices holding blocks of the pool
    std::vector<Com_GatheringDevice*> flushing_;  // devices with output gathered this round
    std::vector<Com_GatheringDevice*> holding_;   // devices whose held input is to be reported
};

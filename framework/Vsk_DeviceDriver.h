// Vsk_DeviceDriver: the part of a Vsk_EventLoop that drives its gathering
// devices: the devices bound to the loop's pool, those with output gathered
// in this round (flushed once per round) and those whose input held ahead is
// to be reported; the loop's own writability watch for a flush the socket
// could not take; and the output handed over by a device that lets go of its
// socket (Vsk_HandedOutput), sent without blocking and, once closesocket()
// came, closed after the last byte or reset after kOrphanLimit.
//
// Does not own the devices, the sockets or the loop's table, pool and
// timers it is given; owns the handed-over output. Call only from the thread
// that runs the owning loop.
#pragma once

#include <cstddef>
#include <vector>

class Com_GatheringDevice;
class Vsk_BufferPool;
class Vsk_EpollPoller;
class Vsk_TimerQueue;

class Vsk_DeviceDriver {
public:
    Vsk_DeviceDriver(Vsk_EpollPoller& poller, Vsk_BufferPool& pool, Vsk_TimerQueue& timers);
    ~Vsk_DeviceDriver();
    Vsk_DeviceDriver(const Vsk_DeviceDriver&) = delete;
    Vsk_DeviceDriver& operator=(const Vsk_DeviceDriver&) = delete;

    // A device takes blocks of the pool / lets go of the loop.
    void Adopt(Com_GatheringDevice* device);
    void Forget(Com_GatheringDevice* device);
    // A device gathered output: flushed before the next wait.
    void Gathered(Com_GatheringDevice* device);
    // A device holds input the loop reports as an input event of its own.
    void HoldInput(Com_GatheringDevice* device);
    // Bytes [begin, end) of a block of the pool, handed over for fd (a
    // negative fd: dropped).
    void AdoptOutput(int fd, char* block, int begin, int end);

    bool Flushing() const { return !flushing_.empty(); }
    bool Holding() const { return !holding_.empty(); }
    // Flushes the round's gathered output; a socket that cannot take it gets
    // the loop's own writability watch.
    void FlushDevices();
    // Reports held input to the listeners that want it; answers the calls.
    int DeliverHeld();
    // fd was reported writable (or failed) while the loop's own watch held.
    void FlushInternal(int fd);
    // Output handed over for fd goes out before any device's.
    bool OutputAhead(int fd) const;

    // fd is about to close: a device still attached hands over what it
    // holds, and the handed-over output keeps the socket open on a number
    // of its own until the last byte.
    void HandOver(int fd);
    // True when the loop closes fd itself after its handed-over output.
    bool TakesClose(int fd) const;

    // For the table's ApplyChanges: the kernel refused the loop's own watch.
    static void InternalFailedAt(void* driver, int fd);

    // The loop goes away: devices go on as direct ones, handed-over output
    // gets a last chance.
    void LoopGone();

private:
    void take_output_of(Com_GatheringDevice* device, int fd);
    void flush_handed(int fd);
    void finish_handed(int fd, bool reset);
    void internal_failed(int fd);

    Vsk_EpollPoller& poller_;
    Vsk_BufferPool& pool_;
    Vsk_TimerQueue& timers_;
    std::vector<Com_GatheringDevice*> bound_;     // devices holding blocks of the pool
    std::vector<Com_GatheringDevice*> flushing_;  // devices with output gathered this round
    std::vector<Com_GatheringDevice*> holding_;   // devices whose held input is to be reported
};

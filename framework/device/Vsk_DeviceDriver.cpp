#include "framework/device/Vsk_DeviceDriver.h"

#include "framework/Com_GatheringDevice.h"
#include "framework/Vsk_SocketLayer.h"
#include "framework/Vsk_SocketPlatform.h"
#include "framework/device/Vsk_BufferPool.h"
#include "framework/device/Vsk_DriverHost.h"
#include "framework/device/Vsk_HandedOutput.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<Vsk_DeviceDriver::Finder> gFinder{nullptr};

// Below this a list keeps its capacity: a few KiB per loop, and no
// allocation for a loop whose load comes and goes.
constexpr std::size_t kTrimFloor = 1024;

// A list whose capacity is far above what it needs (a peak of connections or
// of busy ones that has passed) gives the rest back, keeping room for need;
// a list in steady state stays within the factor and never reallocates.
void trim(std::vector<Com_GatheringDevice*>& list, std::size_t need)
{
    if (list.capacity() <= kTrimFloor || need * 4 >= list.capacity())
        return;
    std::vector<Com_GatheringDevice*> smaller;
    smaller.reserve(std::max(need, list.size()));
    smaller.assign(list.begin(), list.end());
    list.swap(smaller);
}

}  // namespace

Vsk_DeviceDriver::Vsk_DeviceDriver(Vsk_DriverHost& host, std::chrono::milliseconds orphanLimit)
    : host_(host), orphanLimit_(orphanLimit)
{
}

Vsk_DeviceDriver::~Vsk_DeviceDriver() = default;

void Vsk_DeviceDriver::SetFinder(Finder finder)
{
    gFinder.store(finder, std::memory_order_release);
}

Vsk_DeviceDriver* Vsk_DeviceDriver::Find(int fd)
{
    const Finder finder = gFinder.load(std::memory_order_acquire);
    return finder != nullptr ? finder(fd) : nullptr;
}

Vsk_DeviceDriver::Held* Vsk_DeviceDriver::held(int fd)
{
    return fd >= 0 && static_cast<std::size_t>(fd) < held_.size() ? &held_[static_cast<std::size_t>(fd)] : nullptr;
}

Vsk_DeviceDriver::Held& Vsk_DeviceDriver::held_grown(int fd)
{
    if (static_cast<std::size_t>(fd) >= held_.size())
        held_.resize(static_cast<std::size_t>(fd) + 1);
    return held_[static_cast<std::size_t>(fd)];
}

void Vsk_DeviceDriver::update_watch(int fd)
{
    const Held* h = held(fd);
    host_.WatchOutput(fd, h != nullptr && (h->flusher != nullptr || h->handed != nullptr));
}

void Vsk_DeviceDriver::EngineGone()
{
    for (Com_GatheringDevice* d : bound_)
        d->driver_gone();
    bound_.clear();
    flushing_.clear();
    holding_.clear();
    for (int fd = 0; static_cast<std::size_t>(fd) < held_.size(); ++fd) {
        held_[static_cast<std::size_t>(fd)].flusher = nullptr;
        if (held_[static_cast<std::size_t>(fd)].handed != nullptr) {
            flush_handed(fd);
            finish_handed(fd, false);
        }
    }
}

void Vsk_DeviceDriver::Adopt(Com_GatheringDevice* device)
{
    device->boundAt_ = static_cast<int>(bound_.size());
    bound_.push_back(device);
}

void Vsk_DeviceDriver::Forget(Com_GatheringDevice* device)
{
    if (device->boundAt_ >= 0) {
        Com_GatheringDevice* last = bound_.back();
        bound_[static_cast<std::size_t>(device->boundAt_)] = last;
        last->boundAt_ = device->boundAt_;
        bound_.pop_back();
        device->boundAt_ = -1;
        trim(bound_, bound_.size());
    }
    if (device->flushAt_ >= 0) {
        flushing_[static_cast<std::size_t>(device->flushAt_)] = nullptr;
        device->flushAt_ = -1;
    }
    if (device->heldAt_ >= 0) {
        holding_[static_cast<std::size_t>(device->heldAt_)] = nullptr;
        device->heldAt_ = -1;
    }
    const int fd = device->socket_fd();
    if (Held* h = held(fd); h != nullptr && h->flusher == device) {
        h->flusher = nullptr;
        update_watch(fd);
    }
}

void Vsk_DeviceDriver::HoldInput(Com_GatheringDevice* device)
{
    if (device->heldAt_ < 0) {
        device->heldAt_ = static_cast<int>(holding_.size());
        holding_.push_back(device);
    }
}

void Vsk_DeviceDriver::FlushDevices()
{
    // A flush calls no callback, and a sealer writes through its own device
    // alone, which stays listed until its flush is done: the list cannot
    // change while it runs.
    for (Com_GatheringDevice* d : flushing_) {
        if (d == nullptr)
            continue;
        const int done = d->flush();
        d->flushAt_ = -1;
        if (done != 0)
            continue;
        const int fd = d->socket_fd();
        held_grown(fd).flusher = d;
        host_.WatchOutput(fd, true);
    }
    const std::size_t peak = flushing_.size();
    flushing_.clear();
    trim(flushing_, peak);
}

int Vsk_DeviceDriver::DeliverHeld()
{
    int calls = 0;
    // Devices listed by the events below are reported in the next round.
    const std::size_t count = holding_.size();
    for (std::size_t i = 0; i < count; ++i) {
        Com_GatheringDevice* d = holding_[i];
        if (d == nullptr)
            continue;
        holding_[i] = nullptr;
        d->heldAt_ = -1;
        const int fd = d->socket_fd();
        const bool above = d->inputAbove_;
        d->inputAbove_ = false;
        if (fd < 0 || (d->InputHeld() == 0 && !above))
            continue;
        if (host_.ReportHeldInput(fd))
            ++calls;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < holding_.size(); ++i) {
        if (holding_[i] == nullptr)
            continue;
        holding_[i]->heldAt_ = static_cast<int>(kept);
        holding_[kept++] = holding_[i];
    }
    holding_.resize(kept);
    trim(holding_, count);
    return calls;
}

void Vsk_DeviceDriver::FlushInternal(int fd)
{
    // Handed-over output first: it was accepted before the device's.
    if (held(fd) == nullptr)
        return;
    if (held(fd)->handed != nullptr)
        flush_handed(fd);
    if (Com_GatheringDevice* d = held(fd)->flusher) {
        if (d->flush() != 0) {
            held(fd)->flusher = nullptr;
            update_watch(fd);
        }
    }
}

bool Vsk_DeviceDriver::OutputAhead(int fd) const
{
    return fd >= 0 && static_cast<std::size_t>(fd) < held_.size() &&
           held_[static_cast<std::size_t>(fd)].handed != nullptr;
}

void Vsk_DeviceDriver::take_output_of(Com_GatheringDevice* device, int fd)
{
    if (device->OutputHeld() > 0) {
        AdoptOutput(fd, device->out_, device->outBegin_, device->outEnd_);
        device->out_ = nullptr;
        device->outBegin_ = 0;
        device->outEnd_ = 0;
    }
    if (device->flushAt_ >= 0) {
        flushing_[static_cast<std::size_t>(device->flushAt_)] = nullptr;
        device->flushAt_ = -1;
    }
    if (Held* h = held(fd); h != nullptr && h->flusher == device) {
        h->flusher = nullptr;
        update_watch(fd);
    }
}

void Vsk_DeviceDriver::AdoptOutput(int fd, char* block, int begin, int end)
{
    if (fd < 0) {
        pool_.Give(block);
        return;
    }
    Held& h = held_grown(fd);
    if (h.handed == nullptr)
        h.handed = new Vsk_HandedOutput;
    h.handed->Add(block, begin, end);
    host_.WatchOutput(fd, true);
}

void Vsk_DeviceDriver::flush_handed(int fd)
{
    // Done, or the peer is gone and nothing more can reach it.
    if (held(fd)->handed->Send(fd, pool_) != 0)
        finish_handed(fd, false);
}

void Vsk_DeviceDriver::finish_handed(int fd, bool reset)
{
    Held* h = held(fd);
    Vsk_HandedOutput* o = h != nullptr ? h->handed : nullptr;
    if (o == nullptr)
        return;
    h->handed = nullptr;
    update_watch(fd);
    o->Release(pool_);
    if (o->Timer() != 0)
        host_.CancelTimer(o->Timer());
    const bool closes = o->Closes();
    delete o;
    if (!closes)
        return;
    if (reset) {
        linger abort{};
        abort.l_onoff = 1;
        abort.l_linger = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
        Vsk_PrepareGracefulClose(static_cast<SOCKET>(fd));
    }
    // Through the socket layer, so that every engine of the thread hears of
    // the close before the number is free.
    closesocket(static_cast<SOCKET>(fd));
}

void Vsk_DeviceDriver::InternalFailed(int fd)
{
    Held* h = held(fd);
    if (h == nullptr)
        return;
    if (Com_GatheringDevice* d = h->flusher) {
        h->flusher = nullptr;
        d->error_ = static_cast<std::int16_t>(errno != 0 ? errno : EBADF);  // errno values fit
        d->release_output();
    }
    if (h->handed != nullptr)
        finish_handed(fd, false);
}

void Vsk_DeviceDriver::HandOver(int fd)
{
    // Output accepted for the socket goes out before it closes: a device
    // still attached to the number hands over what it holds, and the driver
    // keeps the socket open on a number of its own until the last byte.
    if (Held* h = held(fd); h != nullptr && h->flusher != nullptr) {
        Com_GatheringDevice* d = h->flusher;
        d->seal();
        take_output_of(d, fd);
    }
    for (Com_GatheringDevice* d : flushing_) {
        if (d == nullptr || d->socket_fd() != fd)
            continue;
        // What a layer above holds is sealed first (the device stays
        // listed while it writes), then handed over with the rest.
        d->seal();
        if (d->OutputHeld() > 0)
            take_output_of(d, fd);
    }
    Held* after = held(fd);
    if (after == nullptr || after->handed == nullptr || after->handed->Closes())
        return;
    Vsk_HandedOutput* o = after->handed;
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own >= 0) {
        after->handed = nullptr;
        update_watch(fd);
        held_grown(own).handed = o;
        host_.WatchOutput(own, true);
    } else {
        // No number to spare: closesocket() leaves the close to the driver.
        own = fd;
        update_watch(fd);
    }
    o->SetCloses();
    const auto reset = [this, own] {
        Held* late = held(own);
        if (late == nullptr || late->handed == nullptr)
            return;
        late->handed->SetTimer(0);
        finish_handed(own, true);
    };
    o->SetTimer(host_.StartTimer(orphanLimit_, reset));
}

bool Vsk_DeviceDriver::TakesClose(int fd) const
{
    if (fd < 0 || static_cast<std::size_t>(fd) >= held_.size())
        return false;
    const Vsk_HandedOutput* o = held_[static_cast<std::size_t>(fd)].handed;
    return o != nullptr && o->Closes();
}

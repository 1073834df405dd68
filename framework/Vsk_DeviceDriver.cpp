/*
 * Moves output and held input between devices and the loop's sockets. A device that gathers output
 * is listed and flushed by FlushDevices; if its socket is full it becomes the flusher in the
 * poller's slot for that descriptor, and FlushInternal continues from there. Output that outlives
 * its device or socket moves into the slot's handed record, which is sent first and may own the
 * descriptor's close. Each device stores its index in the three lists, so entries are removed
 * without a search, and those indices must change together with the lists.
 */
#include "framework/Vsk_DeviceDriver.h"

#include "framework/Com_GatheringDevice.h"
#include "framework/Vsk_BufferPool.h"
#include "framework/Vsk_ClockSeam.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_HandedOutput.h"
#include "framework/Vsk_Listener.h"
#include "framework/Vsk_SocketLayer.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

using L = Vsk_Listener;

// Below this a list keeps its capacity: a few KiB per loop, and no
// allocation for a loop whose load comes and goes.
constexpr std::size_t kTrimFloor = 1024;

// A list whose capacity is far above what it needs (a peak of connections or
// of busy ones that has passed) gives the rest back, keeping room for need;
// a list in steady state stays within the factor and never reallocates.
void trim(std::vector<Com_GatheringDevice*>& list, std::size_t need)
{
    // With a capacity of 8192, a need of 2048 keeps the list as it is, while 2000 shrinks it.
    if (list.capacity() <= kTrimFloor || need * 4 >= list.capacity())
        return;
    std::vector<Com_GatheringDevice*> smaller;
    smaller.reserve(std::max(need, list.size()));
    smaller.assign(list.begin(), list.end());
    list.swap(smaller);
}

}  // namespace

Vsk_DeviceDriver::Vsk_DeviceDriver(Vsk_EpollPoller& poller, Vsk_BufferPool& pool, Vsk_TimerQueue& timers)
    : poller_(poller), pool_(pool), timers_(timers)
{
}

Vsk_DeviceDriver::~Vsk_DeviceDriver() = default;

// Devices let go first, while their lists still exist; then each slot's handed output gets one
// last try.
void Vsk_DeviceDriver::LoopGone()
{
    for (Com_GatheringDevice* d : bound_)
        d->loop_gone();
    bound_.clear();
    flushing_.clear();
    holding_.clear();
    for (int fd = 0; static_cast<std::size_t>(fd) < poller_.Size(); ++fd) {
        poller_.At(fd).flusher = nullptr;
        if (poller_.At(fd).handed != nullptr) {
            flush_handed(fd);
            // Does nothing if the flush above already finished the record; otherwise what is
            // unsent is given up.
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
    // The last device fills the gap: removing A from A, B, C leaves C, B, with C now at 0. The
    // index is set to -1 after the move, so that it also ends right when the device is itself the
    // last.
    if (device->boundAt_ >= 0) {
        Com_GatheringDevice* last = bound_.back();
        bound_[static_cast<std::size_t>(device->boundAt_)] = last;
        last->boundAt_ = device->boundAt_;
        bound_.pop_back();
        device->boundAt_ = -1;
        trim(bound_, bound_.size());
    }
    if (device->flushAt_ >= 0) {
        // Blanked, not erased: the other devices' indices stay valid, and so does a walk over the
        // list in progress.
        flushing_[static_cast<std::size_t>(device->flushAt_)] = nullptr;
        device->flushAt_ = -1;
    }
    if (device->heldAt_ >= 0) {
        holding_[static_cast<std::size_t>(device->heldAt_)] = nullptr;
        device->heldAt_ = -1;
    }
    const int fd = device->socket_fd();
    // The number may by now have another device as its flusher, which must stay. The device must
    // still refer to its old socket here, or the slot would not be found.
    if (fd >= 0 && static_cast<std::size_t>(fd) < poller_.Size() &&
        poller_.At(fd).flusher == device) {
        poller_.At(fd).flusher = nullptr;
        poller_.NoteChange(fd);
    }
}

void Vsk_DeviceDriver::Gathered(Com_GatheringDevice* device)
{
    if (device->flushAt_ < 0) {
        device->flushAt_ = static_cast<int>(flushing_.size());
        flushing_.push_back(device);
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
    // A flush calls no callback: the list cannot change while it runs.
    for (Com_GatheringDevice* d : flushing_) {
        if (d == nullptr)
            continue;
        d->flushAt_ = -1;
        // Zero means the socket is full: the rest waits in the slot until it is writable.
        if (d->flush() != 0)
            continue;
        const int fd = d->socket_fd();
        poller_.Grow(fd).flusher = d;
        poller_.NoteChange(fd);
    }
    // Taken before clear() so that trim sees how busy this round was, not an empty list.
    const std::size_t peak = flushing_.size();
    flushing_.clear();
    trim(flushing_, peak);
}

int Vsk_DeviceDriver::DeliverHeld()
{
    int calls = 0;
    // Devices listed by the events below are reported in the next round.
    const std::size_t count = holding_.size();
    // Walks by index, since an event may append to the list and move its storage.
    for (std::size_t i = 0; i < count; ++i) {
        Com_GatheringDevice* d = holding_[i];
        if (d == nullptr)
            continue;
        // Unlisted before the event, so that the device can list itself again from inside it.
        holding_[i] = nullptr;
        d->heldAt_ = -1;
        const int fd = d->socket_fd();
        if (fd < 0 || static_cast<std::size_t>(fd) >= poller_.Size() || d->InputHeld() == 0)
            continue;
        const Vsk_EpollPoller::Vsk_EpollPoller::Slot& s = poller_.At(fd);
        if (s.listener == nullptr || !(s.wanted & L::IN) || s.failed)
            continue;
        ++calls;
        // Neither d nor s is used after this call: the listener may destroy the device or cause
        // the slots to grow.
        s.listener->NetEvent(static_cast<SOCKET>(fd), L::IN);
    }
    // Closes the gaps in order and renumbers: null, X, null, Y becomes X at 0 and Y at 1.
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
    if (poller_.At(fd).handed != nullptr)
        flush_handed(fd);
    if (Com_GatheringDevice* d = poller_.At(fd).flusher) {
        if (d->flush() != 0) {
            poller_.At(fd).flusher = nullptr;
            poller_.NoteChange(fd);
        }
    }
}

// While this is true, bytes sent directly would overtake output accepted earlier.
bool Vsk_DeviceDriver::OutputAhead(int fd) const
{
    return fd >= 0 && static_cast<std::size_t>(fd) < poller_.Size() &&
           poller_.At(fd).handed != nullptr;
}

void Vsk_DeviceDriver::take_output_of(Com_GatheringDevice* device, int fd)
{
    if (device->OutputHeld() > 0) {
        AdoptOutput(fd, device->out_, device->outBegin_, device->outEnd_);
        // The block now belongs to the handed record; clearing the pointer keeps the device from
        // giving it back a second time.
        device->out_ = nullptr;
        device->outBegin_ = 0;
        device->outEnd_ = 0;
    }
    if (device->flushAt_ >= 0) {
        flushing_[static_cast<std::size_t>(device->flushAt_)] = nullptr;
        device->flushAt_ = -1;
    }
    // Looked up after AdoptOutput, which may grow the slots.
    Vsk_EpollPoller::Slot& s = poller_.At(fd);
    if (s.flusher == device)
        s.flusher = nullptr;
}

// Takes over the block in every case. Without a descriptor the bytes have nowhere to go, and the
// block returns to the pool.
void Vsk_DeviceDriver::AdoptOutput(int fd, char* block, int begin, int end)
{
    if (fd < 0) {
        pool_.Give(block);
        return;
    }
    Vsk_EpollPoller::Slot& s = poller_.Grow(fd);
    if (s.handed == nullptr)
        s.handed = new Vsk_HandedOutput;
    s.handed->Add(block, begin, end);
    poller_.NoteChange(fd);
}

void Vsk_DeviceDriver::flush_handed(int fd)
{
    // Done, or the peer is gone and nothing more can reach it.
    if (poller_.At(fd).handed->Send(fd, pool_) != 0)
        finish_handed(fd, false);
}

void Vsk_DeviceDriver::finish_handed(int fd, bool reset)
{
    Vsk_EpollPoller::Slot& s = poller_.At(fd);
    Vsk_HandedOutput* o = s.handed;
    if (o == nullptr)
        return;
    s.handed = nullptr;
    poller_.NoteChange(fd);
    o->Release(pool_);
    // A timer left running would find the descriptor by number and could reset a later socket that
    // reuses it.
    if (o->Timer() != 0)
        timers_.Cancel(o->Timer());
    const bool closes = o->Closes();
    delete o;
    // Without the close flag the descriptor still belongs to somebody else and stays open.
    if (!closes)
        return;
    if (reset) {
        // Lingering for zero seconds makes close() discard unsent data and reset the connection.
        linger abort{};
        abort.l_onoff = 1;
        abort.l_linger = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
        Vsk_PrepareGracefulClose(static_cast<SOCKET>(fd));
    }
    // Comes before close(), since afterwards the number can be given to a new socket at once.
    Vsk_EventLoop::Closing(static_cast<SOCKET>(fd));
    ::close(fd);
}

// Reads errno as the failed operation left it, so nothing that may change it can run first. A zero
// becomes EBADF, because a stored 0 would mean no failure.
void Vsk_DeviceDriver::internal_failed(int fd)
{
    Vsk_EpollPoller::Slot& s = poller_.At(fd);
    if (Com_GatheringDevice* d = s.flusher) {
        s.flusher = nullptr;
        d->error_ = static_cast<std::int16_t>(errno != 0 ? errno : EBADF);  // errno values fit
        d->release_output();
    }
    if (s.handed != nullptr)
        finish_handed(fd, false);
}

void Vsk_DeviceDriver::InternalFailedAt(void* driver, int fd)
{
    static_cast<Vsk_DeviceDriver*>(driver)->internal_failed(fd);
}

void Vsk_DeviceDriver::HandOver(int fd)
{
    Vsk_EpollPoller::Slot& s = poller_.At(fd);
    // Output accepted for the socket goes out before it closes: a device
    // still attached to the number hands over what it holds, and the loop
    // keeps the socket open on a number of its own until the last byte.
    if (s.flusher != nullptr)
        take_output_of(s.flusher, fd);
    // Devices that gathered in this round are not yet in the slot. Taking their output blanks
    // entries without resizing the list, so the walk stays valid.
    for (Com_GatheringDevice* d : flushing_)
        if (d != nullptr && d->socket_fd() == fd && d->OutputHeld() > 0)
            take_output_of(d, fd);
    Vsk_EpollPoller::Slot& after = poller_.At(fd);
    // Nothing is waiting, or an earlier call already arranged the close.
    if (after.handed == nullptr || after.handed->Closes())
        return;
    Vsk_HandedOutput* o = after.handed;
    // The duplicate keeps the connection open when the caller closes its own number: if 7 is
    // handed over and 12 is free, the record moves to slot 12 and 7 can be closed and reused.
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own >= 0) {
        after.handed = nullptr;
        poller_.NoteChange(fd);
        poller_.Grow(own).handed = o;
        poller_.NoteChange(own);
    } else {
        // No number to spare: closesocket() leaves the close to the loop.
        own = fd;
        poller_.NoteChange(fd);
    }
    o->SetCloses();
    // Looks the record up by number instead of keeping a pointer, which would dangle once the
    // output was finished. The timer is zeroed first, so that finish_handed does not cancel the
    // one now running.
    const auto reset = [this, own] {
        Vsk_HandedOutput* late = poller_.At(own).handed;
        if (late == nullptr)
            return;
        late->SetTimer(0);
        finish_handed(own, true);
    };
    o->SetTimer(timers_.Start(Vsk_ClockNow() + Vsk_EventLoop::kOrphanLimit,
                              Vsk_TimerQueue::Clock::duration::zero(), reset));
}

// True just when the record stayed on the caller's own number and its close is left to the loop. A
// negative fd converts to a huge index and answers false.
bool Vsk_DeviceDriver::TakesClose(int fd) const
{
    if (static_cast<std::size_t>(fd) >= poller_.Size())
        return false;
    const Vsk_HandedOutput* o = poller_.At(fd).handed;
    return o != nullptr && o->Closes();
}

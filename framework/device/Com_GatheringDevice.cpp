/*
 * Reads ahead into one pool block and gathers small writes in another, so that several calls can
 * share one system call. Gathered bytes list the device with its driver, which calls flush()
 * later; while that answers 0, it is called again when the socket can take output. Without a
 * driver, calls fall back to Com_INetDevice, unless gathered bytes must go first. An error met
 * where no caller can be told is kept in error_ for the next read or write. Blocks belong to the
 * pool of driver_, so they are returned or handed over before it changes.
 */
#include "framework/Com_GatheringDevice.h"

#include "framework/Vsk_SocketPlatform.h"
#include "framework/device/Vsk_BufferPool.h"
#include "framework/device/Vsk_DeviceDriver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

// 65536 - 1 = 65535 is the largest end that offset() can store in 16 bits; a block filled to 65536
// would wrap to 0 and look empty.
static_assert(Com_GatheringDevice::kBlockUse == static_cast<int>(Vsk_BufferPool::kBlockSize) - 1,
              "a device uses its pool's blocks up to the last byte");

namespace {

std::uint16_t offset(int n)
{
    return static_cast<std::uint16_t>(n);
}

std::int16_t saved_error(int error)
{
    return static_cast<std::int16_t>(error);
}

}  // namespace

Com_GatheringDevice::Com_GatheringDevice(Vsk_SocketWrapper& socket) : Com_INetDevice(socket) {}

Com_GatheringDevice::~Com_GatheringDevice()
{
    let_go();
}

Vsk_DeviceDriver* Com_GatheringDevice::driver(int fd)
{
    if (fd < 0)
        return nullptr;
    if (driver_ != nullptr && driver_->Drives(fd))
        return driver_;
    return rebind(fd);
}

// Moves the device to the driver that serves fd now. A null answer while a block is held sends
// callers down the unbuffered paths, although driver_ still names the old driver.
Vsk_DeviceDriver* Com_GatheringDevice::rebind(int fd)
{
    Vsk_DeviceDriver* found = Vsk_DeviceDriver::Find(fd);
    if (found == driver_)
        return found;
    if (driver_ != nullptr) {
        // Blocks belong to the old driver's pool: served and sent as a
        // direct device would, until they are empty.
        if (in_ != nullptr || out_ != nullptr)
            return nullptr;
        driver_->Forget(this);
    }
    driver_ = found;
    if (found != nullptr)
        found->Adopt(this);
    return found;
}

// Reports a kept error once: it is cleared here, so the call after this one reaches the socket
// again.
int Com_GatheringDevice::fail_pending()
{
    errno = error_;
    error_ = 0;
    return -1;
}

int Com_GatheringDevice::Read(char* buffer, int length, int flags)
{
    const int n = read(buffer, length, flags);
    lastReadFull_ = n > 0 && n == length;
    return n;
}

// With 10 bytes held and 30 asked for, copies the 10, then tries the socket for the other 20. If
// that would block, the answer is 10; a hard error is kept for the next call, since the 10 bytes
// must be delivered first.
int Com_GatheringDevice::read(char* buffer, int length, int flags)
{
    if (error_ != 0)
        return fail_pending();
    const int held = InputHeld();
    if (held > 0 && length > 0) {
        const int n = std::min(held, length);
        std::memcpy(buffer, in_ + inBegin_, static_cast<std::size_t>(n));
        inBegin_ = offset(inBegin_ + n);
        driver_->Stats().copiedIn += static_cast<std::uint64_t>(n);
        if (inBegin_ < inEnd_)
            return n;
        // Comes before driver(), because rebind() refuses to change drivers while in_ is held.
        release_input();
        Vsk_DeviceDriver* d = n < length && flags == 0 ? driver(socket_fd()) : nullptr;
        if (d == nullptr)
            return n;
        // The block ran dry inside the request: the rest may be waiting.
        const long more = read_ahead(*d, buffer + n, length - n);
        if (more > 0)
            return n + static_cast<int>(more);
        if (more < 0 && !Vsk_IsWouldBlock(errno) && !Vsk_IsInterrupted(errno))
            error_ = saved_error(errno);
        return n;
    }
    Vsk_DeviceDriver* d = flags == 0 && length > 0 ? driver(socket_fd()) : nullptr;
    if (d == nullptr)
        return Com_INetDevice::Read(buffer, length, flags);
    return static_cast<int>(read_ahead(*d, buffer, length));
}

// One call fills the caller's buffer first and the block with the excess: for length 100, a result
// of 350 gives the caller 100 and leaves 250 held. Needs in_ to be empty, as it is overwritten.
long Com_GatheringDevice::read_ahead(Vsk_DeviceDriver& d, char* buffer, int length)
{
    char* block = d.Pool().Take();
    const iovec parts[2] = {{buffer, static_cast<std::size_t>(length)}, {block, static_cast<std::size_t>(kBlockUse)}};
    const long n = ReadSocket(parts, 2);
    if (n <= length) {
        // Give() may unmap the block, which can change errno before the caller looks at it.
        const int error = errno;
        d.Pool().Give(block);
        errno = error;
        if (n > 0)
            d.Stats().directIn += static_cast<std::uint64_t>(n);
        return n;
    }
    in_ = block;
    inBegin_ = 0;
    inEnd_ = offset(static_cast<int>(n - length));
    d.Stats().directIn += static_cast<std::uint64_t>(length);
    return length;
}

int Com_GatheringDevice::HasPendingInput()
{
    const bool held = inEnd_ > inBegin_;
    // With nothing held, a read that filled its request may have left more
    // in the kernel, as with the direct device: the read that finds out is
    // the one an input event would make.
    if (held || lastReadFull_) {
        // Bounds the run of yes answers for one socket. Held bytes have already left the kernel,
        // which will raise no event for them, so the driver is asked to report them.
        if (pendingChain_ < kMaxPendingChain) {
            ++pendingChain_;
            return 1;
        }
        // The next input event comes from the loop, which knows what is held.
        if (held)
            if (Vsk_DeviceDriver* d = driver(socket_fd()))
                d->HoldInput(this);
    }
    pendingChain_ = 0;
    return 0;
}

// A write up to gatherLimit_ is copied and answered as taken before it is sent, so its failure can
// only show in a later call. Others go out at once, behind what is gathered.
int Com_GatheringDevice::WriteData(const char* data, int length, int flags)
{
    if (error_ != 0)
        return fail_pending();
    const int fd = socket_fd();
    Vsk_DeviceDriver* d = flags == 0 && length > 0 ? driver(fd) : nullptr;
    if (d == nullptr) {
        if (outEnd_ == outBegin_)
            return Com_INetDevice::WriteData(data, length, flags);
        return write_through(data, length);
    }
    if (length <= int{gatherLimit_}) {
        if (out_ == nullptr) {
            out_ = d->Pool().Take();
            outBegin_ = 0;
            outEnd_ = 0;
        } else if (kBlockUse - outEnd_ < length && outBegin_ > 0) {
            // What a partial flush left goes to the front.
            std::memmove(out_, out_ + outBegin_, static_cast<std::size_t>(OutputHeld()));
            // Set before outBegin_ is zeroed: with 60000 to 65000 held, the new end is 5000; in
            // the other order it would stay 65000 and count stale bytes.
            outEnd_ = offset(OutputHeld());
            outBegin_ = 0;
        }
        if (kBlockUse - outEnd_ >= length) {
            std::memcpy(out_ + outEnd_, data, static_cast<std::size_t>(length));
            outEnd_ = offset(outEnd_ + length);
            d->Stats().copiedOut += static_cast<std::uint64_t>(length);
            d->Gathered(this, fd);
            return length;
        }
    }
    return write_through(data, length);
}

bool Com_GatheringDevice::SealBeforeFlush()
{
    const int fd = socket_fd();
    Vsk_DeviceDriver* d = sealer_ != nullptr ? driver(fd) : nullptr;
    if (d == nullptr)
        return false;
    // Makes flush() call the sealer before it sends.
    sealDue_ = true;
    // Listed for the round's flush, and, inside the socket's output event,
    // the write counts as one gathered without a system call.
    d->Gathered(this, fd);
    return true;
}

bool Com_GatheringDevice::ReportInputLater()
{
    Vsk_DeviceDriver* d = driver(socket_fd());
    if (d == nullptr)
        return false;
    // Lets DeliverHeld() report the socket even when this device holds no input itself.
    inputAbove_ = true;
    d->HoldInput(this);
    return true;
}

// With a driver, takes the whole length. With 40000 bytes held from offset 0 and 100000 to write,
// 25535 fill the first block, 65535 the second, and 8930 stay in a third; the full ones now belong
// to the driver.
int Com_GatheringDevice::WriteAll(const char* data, int length)
{
    if (error_ != 0)
        return fail_pending();
    const int fd = socket_fd();
    Vsk_DeviceDriver* d = length > 0 ? driver(fd) : nullptr;
    if (d == nullptr)
        return WriteData(data, length, 0);
    int taken = 0;
    while (taken < length) {
        if (out_ == nullptr) {
            out_ = d->Pool().Take();
            outBegin_ = 0;
            outEnd_ = 0;
        }
        if (outEnd_ == kBlockUse) {
            // Full: handed over, ahead of what follows in the next block.
            d->AdoptOutput(fd, out_, outBegin_, outEnd_);
            out_ = nullptr;
            continue;
        }
        const int n = std::min(kBlockUse - int{outEnd_}, length - taken);
        std::memcpy(out_ + outEnd_, data + taken, static_cast<std::size_t>(n));
        outEnd_ = offset(outEnd_ + n);
        taken += n;
    }
    d->Stats().copiedOut += static_cast<std::uint64_t>(length);
    d->Gathered(this, fd);
    return length;
}

// Sends held bytes and new data in one call, but answers for the new data alone. With 300 held and
// 1000 new, 800 sent answers 500; 200 or 300 sent answers EWOULDBLOCK, as none of the new data
// went.
int Com_GatheringDevice::write_through(const char* data, int length)
{
    // Output an earlier device handed over for this socket goes first.
    if (driver_ != nullptr && driver_->OutputAhead(socket_fd())) {
        errno = EWOULDBLOCK;
        return -1;
    }
    const int pending = OutputHeld();
    iovec parts[2];
    int count = 0;
    if (pending > 0)
        parts[count++] = iovec{out_ + outBegin_, static_cast<std::size_t>(pending)};
    parts[count++] = iovec{const_cast<char*>(data), static_cast<std::size_t>(length)};
    const long n = WriteSocket(parts, count);
    if (n < 0) {
        const int error = errno;
        // The connection is gone, and this call says so; an interrupted call
        // is made again by the caller, with what is held still ahead of it.
        if (!Vsk_IsWouldBlock(error) && !Vsk_IsInterrupted(error))
            release_output();
        errno = error;
        return -1;
    }
    if (n < pending) {
        outBegin_ = offset(outBegin_ + static_cast<int>(n));
        errno = EWOULDBLOCK;
        return -1;
    }
    if (out_ != nullptr)
        release_output();
    const int mine = static_cast<int>(n - pending);
    if (mine == 0) {
        errno = EWOULDBLOCK;
        return -1;
    }
    if (driver_ != nullptr)
        driver_->Stats().directOut += static_cast<std::uint64_t>(mine);
    return mine;
}

bool Com_GatheringDevice::seal()
{
    if (!sealDue_)
        return true;
    sealDue_ = false;
    if (sealer_ == nullptr || sealer_->Seal())
        return true;
    // Due again, so that the next flush retries the sealer.
    sealDue_ = true;
    return false;
}

int Com_GatheringDevice::flush()
{
    // The layer above first: its records join what is gathered.
    if (!seal()) {
        flush_gathered();
        // Unfinished even if all gathered bytes went, since the layer above still has some to add.
        return 0;
    }
    return flush_gathered();
}

// Answers 1 when nothing is left to send, 0 when output still waits. A hard error also answers 1:
// the block is released and the error kept.
int Com_GatheringDevice::flush_gathered()
{
    const int pending = OutputHeld();
    if (pending <= 0) {
        release_output();
        return 1;
    }
    if (driver_ != nullptr && driver_->OutputAhead(socket_fd()))
        return 0;
    const iovec part{out_ + outBegin_, static_cast<std::size_t>(pending)};
    const long n = WriteSocket(&part, 1);
    if (n < 0) {
        if (Vsk_IsWouldBlock(errno) || Vsk_IsInterrupted(errno))
            return 0;
        error_ = saved_error(errno);
        release_output();
        return 1;
    }
    outBegin_ = offset(outBegin_ + static_cast<int>(n));
    if (n < pending)
        return 0;
    release_output();
    return 1;
}

void Com_GatheringDevice::release_input()
{
    if (in_ != nullptr && driver_ != nullptr)
        driver_->Pool().Give(in_);
    in_ = nullptr;
    inBegin_ = 0;
    inEnd_ = 0;
}

void Com_GatheringDevice::release_output()
{
    if (out_ != nullptr && driver_ != nullptr)
        driver_->Pool().Give(out_);
    out_ = nullptr;
    outBegin_ = 0;
    outEnd_ = 0;
}

// Must run while socket_fd() still names the old socket: output is tried once, and the rest is
// handed to the driver under that number.
void Com_GatheringDevice::let_go()
{
    release_input();
    pendingChain_ = 0;
    error_ = 0;
    sealDue_ = false;  // the layer above seals before it lets go
    inputAbove_ = false;
    if (driver_ == nullptr)
        return;
    if (outEnd_ > outBegin_ && flush_gathered() == 0) {
        driver_->AdoptOutput(socket_fd(), out_, outBegin_, outEnd_);
        out_ = nullptr;
        outBegin_ = 0;
        outEnd_ = 0;
    }
    release_output();
    driver_->Forget(this);
    driver_ = nullptr;
    // The flush above may have kept an error, which belongs to the old socket.
    error_ = 0;
}

// Called while the driver walks its list of devices, so the indexes are reset here instead of
// through Forget(), which would change that list.
void Com_GatheringDevice::driver_gone()
{
    seal();
    sealDue_ = false;
    if (outEnd_ > outBegin_)
        flush_gathered();
    release_input();
    release_output();
    driver_ = nullptr;
    boundAt_ = -1;
    flushAt_ = -1;
    heldAt_ = -1;
}

void Com_GatheringDevice::AttachSocket(Vsk_SocketWrapper& socket)
{
    let_go();
    // Makes HasPendingInput() answer yes before the first read, in case input already waits on the
    // new socket.
    lastReadFull_ = true;
    Com_INetDevice::AttachSocket(socket);
}

long Com_GatheringDevice::ReadSocket(const iovec* parts, int count)
{
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(parts);
    m.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_DONTWAIT: a blocking socket must not hold the loop's thread.
    return static_cast<long>(::recvmsg(socket_fd(), &m, MSG_DONTWAIT));
}

long Com_GatheringDevice::WriteSocket(const iovec* parts, int count)
{
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(parts);
    m.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE, which by
    // default ends the process.
    return static_cast<long>(::sendmsg(socket_fd(), &m, MSG_NOSIGNAL | MSG_DONTWAIT));
}

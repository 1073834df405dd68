/*
 * Runs the benchmark's message sequence directly on sockets with blocking, polling or spinning
 * waits. RawConn does the framing: a block of fixed size with the header and the first body bytes,
 * then the rest of the body, so both ends must use the same block size. ServeRaw reports its port,
 * takes one connection and answers until the expected messages are in; ClientRaw connects, warms
 * up and then times its phase. The kind of wait is a template parameter, settled at compile time.
 */
#include "BenchRaw.h"

#include "BenchTransport.h"
#include "BenchWire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

// The least a design of this format must spend: each message as one write
// of the block (header and first body bytes) and then writes of the rest,
// chunked below the send-buffer size as the library does; each reception as
// one read of the block and then reads of the rest, each asking for exactly
// the bytes outstanding. How a call that would block waits is W's.
template <RawWait W>
class RawConn {
public:
    RawConn(int fd, unsigned long block, int timeoutS)
        : fd_(fd), block_(block), sendBlock_(block), recvBlock_(block),
          deadline_(Clock::now() + std::chrono::seconds(timeoutS))
    {
        // In blocking mode the descriptor is left as it is, and send and recv do their waiting in
        // the kernel.
        if (W != RawWait::kBlocking)
            SetNonBlocking(fd_);
        int size = 0;
        socklen_t len = sizeof size;
        ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, &len);
        sendBufferSize_ = size;
    }

    bool Send(int type, const char* data, std::uint32_t length)
    {
        unsigned char* b = reinterpret_cast<unsigned char*>(sendBlock_.data());
        putHeader(b, type, length);
        // The block must be at least kHeaderLength long, or this unsigned difference would wrap.
        // With room for 100 bytes, a body of 250 puts 100 in the block and 150 in the second
        // write.
        const std::uint32_t room = block_ - kHeaderLength;
        const std::uint32_t first = std::min(length, room);
        if (first > 0)
            std::memcpy(b + kHeaderLength, data, first);
        // The block goes out whole even for a short body, since the receiver reads block_ bytes
        // before it knows the length.
        if (!writeRange(sendBlock_.data(), block_))
            return false;
        return length <= room || writeRange(data + room, length - room);
    }

    // Receives one message into `body` (resized to fit); false on failure.
    bool Receive(int& type, std::vector<char>& body, std::uint32_t& length)
    {
        if (!readRange(recvBlock_.data(), block_))
            return false;
        if (!getHeader(reinterpret_cast<const unsigned char*>(recvBlock_.data()), type, length))
            return false;
        // The buffer grows but does not shrink, so `length`, and not body.size(), says how much of
        // it belongs to this message.
        if (body.size() < length + 1)
            body.resize(length + 1);
        const std::uint32_t room = block_ - kHeaderLength;
        const std::uint32_t first = std::min(length, room);
        if (first > 0)
            std::memcpy(body.data(), recvBlock_.data() + kHeaderLength, first);
        return length <= room || readRange(body.data() + room, length - room);
    }

private:
    // A call would block: poll for `events`, or (busy) spin on, checking the
    // run's deadline now and then so that a lost peer cannot hold the spin.
    bool wait(short events)
    {
        if (W == RawWait::kBusy) {
            // The clock is read once in 65536 spins. The counter runs on across calls, so many
            // short waits reach the check as well. Returning true makes transfer try its call
            // again at once.
            if ((++spins_ & 0xffff) == 0 && Clock::now() > deadline_)
                return false;
            return true;
        }
        pollfd p{fd_, events, 0};
        for (;;) {
            // A timeout (0) and an interruption both poll again. An error or hang-up on the socket
            // also gives a result above 0, and the next send or recv then reports it.
            const int r = ::poll(&p, 1, 1000);
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR)
                return false;
        }
    }

    // Moves `length` bytes with `step` (one send or recv of at most the
    // given count), waiting for `events` whenever the call would block.
    template <class Step>
    bool transfer(std::uint32_t length, short events, Step step)
    {
        // A call may move fewer bytes than asked: if 1000 are wanted and recv returns 600, the
        // next step gets done = 600 and 400 remaining.
        std::uint32_t done = 0;
        while (done < length) {
            const ssize_t n = step(done, length - done);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (!wait(events))
                        return false;
                    continue;
                }
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (n == 0)
                return false;  // only recv returns 0: the peer has closed
            done += static_cast<std::uint32_t>(n);
        }
        return true;
    }

    bool writeRange(const char* data, std::uint32_t length)
    {
        return transfer(length, POLLOUT, [&](std::uint32_t done, std::uint32_t remaining) {
            const std::int32_t left = static_cast<std::int32_t>(remaining);
            // Stays one byte below the buffer size: with a buffer of 1000, a range of 2500 is
            // offered as 999, 999 and 502 if each send takes its chunk whole.
            const std::int32_t chunk = left < sendBufferSize_ ? left : sendBufferSize_ - 1;
            return ::send(fd_, data + done, static_cast<size_t>(chunk), MSG_NOSIGNAL);
        });
    }

    bool readRange(char* data, std::uint32_t length)
    {
        // Asking for more could take in the start of the next message, and there is no buffer here
        // to keep it for the next Receive.
        return transfer(length, POLLIN, [&](std::uint32_t done, std::uint32_t remaining) {
            return ::recv(fd_, data + done, remaining, 0);
        });
    }

    int fd_;
    std::uint32_t block_;
    std::int32_t sendBufferSize_ = 0;
    std::vector<char> sendBlock_;
    std::vector<char> recvBlock_;
    Clock::time_point deadline_;
    unsigned long spins_ = 0;
};

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int rawListen(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets a repeated run bind the same fixed port while connections of the last one are still in
    // TIME_WAIT.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

template <RawWait W>
int ServeRaw(const Options& o, ServerLink& link)
{
    RunState s;
    s.o = &o;
    const int lfd = o.transport == "tcp" ? rawListen(o.port) : RawListen(o);
    if (lfd < 0)
        return 1;
    // Taken before the connection exists, so that the growth up to the report includes what it
    // costs.
    const long before = ResidentKiB();
    // For tcp the socket is already listening, so the client may connect as soon as it reads the
    // port, even before accept is reached.
    link.ReportPort(BoundPort(lfd));
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0)
        return 1;
    s.Accepted();
    SetNoDelay(fd);
    RawConn<W> c(fd, o.block, o.timeout);
    std::vector<char> body;
    const unsigned long warm = o.warm();
    const unsigned long all = warm + o.count;
    static const char none[1] = {0};
    for (unsigned long got = 1; got <= all; ++got) {
        int type = 0;
        std::uint32_t length = 0;
        if (!c.Receive(type, body, length)) {
            ++s.failures;
            break;
        }
        ++s.received;
        s.bytes += length;
        if (type != kTypeData || length != o.size || !patternEnds(body.data(), length))
            ++s.bad;
        // A message counted as bad is still answered, so that the client is not left waiting. When
        // streaming, a warm-up of 100 and a count of 1000 are acknowledged after messages 100 and
        // 1100.
        bool ok = true;
        if (o.pingpong())
            ok = c.Send(kTypeData, body.data(), length);
        else if ((warm > 0 && got == warm) || got == all)
            ok = c.Send(kTypeAck, none, 0);
        if (!ok) {
            ++s.failures;
            break;
        }
    }
    // Sent after a failure too. The socket then stays open until the parent is done, so the client
    // does not meet an early close.
    link.ReportDone(s, before);
    link.AwaitParent();
    ::close(fd);
    ::close(lfd);
    // The path of a Unix socket outlives its descriptors and has to be removed separately.
    if (o.transport == "unix")
        ::unlink(o.socketPath.c_str());
    return s.failures == 0 ? 0 : 1;
}

template <RawWait W>
bool ClientRaw(const Options& o, int port, RunState& s, Timing& t)
{
    int fd = -1;
    if (o.transport == "tcp") {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return false;
        }
    } else if ((fd = RawConnect(o, port)) < 0) {
        return false;
    }
    SetNoDelay(fd);
    RawConn<W> c(fd, o.block, o.timeout);
    std::vector<char> in;
    int type = 0;
    std::uint32_t length = 0;
    // Sends n messages and, when streaming, waits for the single acknowledgement. That wait makes
    // the phase last until the server has read everything, not just until the last send was
    // buffered.
    auto phase = [&](unsigned long n, bool timed) {
        for (unsigned long i = 0; i < n; ++i) {
            const Clock::time_point start = Clock::now();
            if (!c.Send(kTypeData, s.body.data(), static_cast<std::uint32_t>(o.size)))
                return false;
            if (o.pingpong()) {
                if (!c.Receive(type, in, length) || type != kTypeData || length != o.size)
                    return false;
                if (timed)
                    s.rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        }
        if (!o.pingpong())
            return c.Receive(type, in, length) && type == kTypeAck && length == 0;
        return true;
    };
    // A warm-up of 0 must skip the phase: when streaming it would wait for an acknowledgement that
    // ServeRaw sends only for a warm-up above 0.
    bool ok = o.warm() == 0 || phase(o.warm(), false);
    // The warm-up has been answered by now, so none of its messages are still under way when
    // timing starts.
    t.t0 = Clock::now();
    ok = ok && phase(o.count, true);
    t.t1 = Clock::now();
    ::close(fd);
    return ok;
}

// The template bodies are visible only here, so callers elsewhere can link only to the variants
// listed; a further RawWait value needs its own pair of lines.
template int ServeRaw<RawWait::kPoll>(const Options&, ServerLink&);
template int ServeRaw<RawWait::kBlocking>(const Options&, ServerLink&);
template int ServeRaw<RawWait::kBusy>(const Options&, ServerLink&);
template bool ClientRaw<RawWait::kPoll>(const Options&, int, RunState&, Timing&);
template bool ClientRaw<RawWait::kBlocking>(const Options&, int, RunState&, Timing&);
template bool ClientRaw<RawWait::kBusy>(const Options&, int, RunState&, Timing&);

}  // namespace bench

#include "BenchRawGather.h"

#include "BenchThreads.h"
#include "BenchTransport.h"
#include "BenchWire.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

// What the plain kind's device reads ahead into at most in one call.
constexpr std::size_t kReadAhead = 64 * 1024;

// Bytes of one message on the wire: the block (header and the first body
// bytes) and the rest of the body; a short body leaves the block padded.
std::size_t wireLength(const Options& o, std::uint32_t length)
{
    return std::max<std::size_t>(o.block, kHeaderLength + length);
}

// One connection's socket, its epoll set (the socket's input, as a loop
// watches it) and the input read but not yet consumed.
class GatherSocket {
public:
    GatherSocket(const Options& o, int fd)
        : o_(o), fd_(fd), ep_(::epoll_create1(0)),
          in_(kReadAhead + wireLength(o, static_cast<std::uint32_t>(o.size))),
          deadline_(Clock::now() + std::chrono::seconds(o.timeout))
    {
        SetNonBlocking(fd_);
        SetNoDelay(fd_);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd_;
        ok_ = ep_ >= 0 && ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd_, &e) == 0;
    }
    ~GatherSocket()
    {
        if (ep_ >= 0)
            ::close(ep_);
        ::close(fd_);
    }
    GatherSocket(const GatherSocket&) = delete;
    GatherSocket& operator=(const GatherSocket&) = delete;

    bool Ok() const { return ok_; }

    // The next whole message, its body in `body` (valid until the next
    // call); reads, and waits when the socket has nothing, as needed.
    bool Next(int& type, const char*& body, std::uint32_t& length, std::size_t& wire)
    {
        for (;;) {
            if (end_ - begin_ >= kHeaderLength) {
                const unsigned char* h = reinterpret_cast<const unsigned char*>(in_.data() + begin_);
                if (!getHeader(h, type, length) || length > o_.size)
                    return false;
                wire = wireLength(o_, length);
                if (end_ - begin_ >= wire) {
                    body = in_.data() + begin_ + kHeaderLength;
                    begin_ += wire;
                    return true;
                }
            }
            if (!fill())
                return false;
        }
    }

    // The wire bytes of the message Next returned last (for an echo).
    const char* Last(std::size_t wire) const { return in_.data() + begin_ - wire; }

    // Writes all of [data, data + length), waiting for room when the socket
    // is full.
    bool SendAll(const char* data, std::size_t length)
    {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = ::send(fd_, data + done, length - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, 1000) < 0 && errno != EINTR)
                    return false;
                if (Clock::now() > deadline_)
                    return false;
                continue;
            }
            return false;
        }
        return true;
    }

    // The round's look at the epoll set without waiting, as a loop that
    // has work makes before each flush.
    void Poll()
    {
        epoll_event e{};
        ::epoll_wait(ep_, &e, 1, 0);
    }

private:
    // Appends what the socket has: read again at once after a read that
    // filled its request, else wait for input first (as the loop's device).
    bool fill()
    {
        if (begin_ > 0) {
            std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        for (;;) {
            if (!more_ && !wait())
                return false;
            const std::size_t want = std::min(kReadAhead, in_.size() - end_);
            const ssize_t n = ::recv(fd_, in_.data() + end_, want, 0);
            if (n > 0) {
                end_ += static_cast<std::size_t>(n);
                more_ = static_cast<std::size_t>(n) == want;
                return true;
            }
            if (n == 0)
                return false;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                more_ = false;
                continue;
            }
            if (errno != EINTR)
                return false;
        }
    }

    bool wait()
    {
        for (;;) {
            epoll_event e{};
            const int r = ::epoll_wait(ep_, &e, 1, 1000);
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR)
                return false;
            if (Clock::now() > deadline_)
                return false;
        }
    }

    const Options& o_;
    int fd_;
    int ep_;
    bool ok_ = false;
    bool more_ = true;
    std::vector<char> in_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    Clock::time_point deadline_;
};

// The server's side of one connection: checks what arrives, echoes in
// ping-pong, acknowledges the end of each stream phase.
void serveOne(const Options& o, int fd, RunState& s)
{
    GatherSocket c(o, fd);
    if (!c.Ok()) {
        ++s.failures;
        return;
    }
    const unsigned long warm = o.warm();
    const unsigned long all = warm + o.count;
    std::vector<char> ack(wireLength(o, 0), 0);
    putHeader(reinterpret_cast<unsigned char*>(ack.data()), kTypeAck, 0);
    for (unsigned long got = 1; got <= all; ++got) {
        int type = 0;
        const char* body = nullptr;
        std::uint32_t length = 0;
        std::size_t wire = 0;
        if (!c.Next(type, body, length, wire)) {
            ++s.failures;
            return;
        }
        ++s.received;
        s.bytes += length;
        if (type != kTypeData || length != o.size || !patternEnds(body, length))
            ++s.bad;
        bool ok = true;
        if (o.pingpong())
            ok = c.SendAll(c.Last(wire), wire);
        else if ((warm > 0 && got == warm) || got == all)
            ok = c.SendAll(ack.data(), ack.size());
        if (!ok) {
            ++s.failures;
            return;
        }
    }
    ++s.finished;
}

// The client's side of one connection: warm-up, warmed(), the timed phase.
bool clientOne(const Options& o, int port, RunState& s, Timing& t, const std::function<void()>& warmed)
{
    const int fd = RawConnect(o, port);
    if (fd < 0)
        return false;
    GatherSocket c(o, fd);
    if (!c.Ok())
        return false;
    const std::uint32_t size = static_cast<std::uint32_t>(o.size);
    const std::size_t wire = wireLength(o, size);
    std::vector<char> one(wire, 0);
    putHeader(reinterpret_cast<unsigned char*>(one.data()), kTypeData, size);
    std::memcpy(one.data() + kHeaderLength, s.body.data(), size);
    std::vector<char> batch(wire * kGatherBatch);
    int type = 0;
    const char* body = nullptr;
    std::uint32_t length = 0;
    std::size_t got = 0;
    auto stream = [&](unsigned long n) {
        for (unsigned long sent = 0; sent < n;) {
            const unsigned long k = std::min<unsigned long>(kGatherBatch, n - sent);
            // Each message copied in, as a gathering writer takes it from
            // its caller.
            for (unsigned long i = 0; i < k; ++i)
                std::memcpy(batch.data() + i * wire, one.data(), wire);
            c.Poll();
            if (!c.SendAll(batch.data(), k * wire))
                return false;
            sent += k;
        }
        return c.Next(type, body, length, got) && type == kTypeAck && length == 0;
    };
    auto pingpong = [&](unsigned long n, bool timed) {
        for (unsigned long i = 0; i < n; ++i) {
            const Clock::time_point start = Clock::now();
            if (!c.SendAll(one.data(), wire) || !c.Next(type, body, length, got) || type != kTypeData ||
                length != size || !patternEnds(body, length))
                return false;
            if (timed)
                s.rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        return true;
    };
    auto phase = [&](unsigned long n, bool timed) { return o.pingpong() ? pingpong(n, timed) : stream(n); };
    bool ok = o.warm() == 0 || phase(o.warm(), false);
    warmed();
    t.t0 = Clock::now();
    ok = ok && phase(o.count, true);
    t.t1 = Clock::now();
    return ok;
}

}  // namespace

int ServeRawGather(const Options& o, ServerLink& link)
{
    RunState total;
    total.o = &o;
    const int lfd = RawListen(o);
    if (lfd < 0)
        return 1;
    const long before = ResidentKiB();
    link.ReportPort(BoundPort(lfd));
    const int n = std::max(o.threads, 1);
    std::vector<std::unique_ptr<RunState>> states;
    std::vector<std::thread> threads;
    std::vector<char> taken(static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
        const int fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0) {
            ++total.failures;
            break;
        }
        total.Accepted();
        states.push_back(std::make_unique<RunState>());
        RunState* s = states.back().get();
        s->o = &o;
        if (o.threads == 0) {
            serveOne(o, fd, *s);
            continue;
        }
        // Served beside its client, as the plain kind's pairs.
        int pair = o.pin ? PairOfConnection(fd, n) : -1;
        if (pair < 0 || taken[static_cast<std::size_t>(pair)])
            pair = static_cast<int>(std::find(taken.begin(), taken.end(), 0) - taken.begin());
        taken[static_cast<std::size_t>(pair)] = 1;
        threads.emplace_back([&o, pair, fd, s] {
            if (o.pin)
                PinThread(2 * pair + 1);
            serveOne(o, fd, *s);
        });
    }
    for (auto& th : threads)
        th.join();
    for (auto& s : states)
        total.Add(*s);
    link.ReportDone(total, before);
    link.AwaitParent();
    ::close(lfd);
    return total.failures == 0 && total.finished == o.streams() ? 0 : 1;
}

bool ClientRawGather(const Options& o, int port, RunState& s, Timing& t)
{
    if (o.threads == 0)
        return clientOne(o, port, s, t, [] {});
    return RunClientThreads(o, o.threads, s, t, [&](RunState& mine, Timing& timing, const std::function<void()>& warmed) {
        return clientOne(o, port, mine, timing, warmed);
    });
}

}  // namespace bench

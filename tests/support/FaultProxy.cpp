/*
 * Pumps bytes between joined TCP connections on one worker thread, run(), and applies the faults a
 * test asks for on the way. The public methods do no socket work on the connections: they leave a
 * request in State under the mutex and write a byte to the wake pipe, which ends the worker's
 * poll. At the top of a pass the worker takes the requests over; bytes it receives become chunks
 * with a due time, queue in a Pipe and are sent once due. Counters travel the other way, published
 * under the same mutex. The list of pairs has no lock, so Stop() must join the thread before it
 * touches it.
 */
#include "support/FaultProxy.h"

#include <arpa/inet.h>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <list>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace ipctest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;
// Tested before a read is asked for, so a queue can pass it by nearly one kReadChunk. While
// reading pauses, TCP's own flow control slows the sender.
constexpr std::size_t kMostHeld = 1 << 20;  // per direction, before reading pauses

void closeWithReset(int fd)
{
    // Lingering with a time of zero makes close() send a reset and drop unsent data, where a plain
    // close ends the stream in order.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// What one recv returned. `done` counts the bytes already sent, since slicing, the cap or a full
// socket can split a chunk over several sends.
struct Chunk {
    Clock::time_point due;
    std::string bytes;
    std::size_t done = 0;
};

// One direction of a joined connection.
struct Pipe {
    int from = -1, to = -1;
    std::deque<Chunk> held;
    std::size_t heldBytes = 0;
    // The latest due time given out; later chunks are never due before it, which keeps the stream
    // in order under jitter.
    Clock::time_point lastDue{};
    // Earliest moment of the next send, set by the bandwidth cap and the slice pause.
    Clock::time_point nextWrite{};
    // Bytes that may still be sent before the cut; -1 means no cut. It counts down on sending, not
    // on receiving.
    long long cutLeft = -1;
    bool eof = false;       // `from` has ended
    bool shut = false;      // `to` has been told
    bool blocked = false;   // `to` would block
    bool swallowed = false; // a blackhole took bytes: the rest go the same way
};

// pipe[i] reads from fd[i] and writes to fd[1 - i]; run() relies on this when it maps poll results
// to pipes.
struct Pair {
    int fd[2] = {-1, -1};  // client end, server end
    Pipe pipe[2];          // ToServer, ToClient
    bool dead = false;
    bool closing = false;  // slow close under way
    Clock::time_point shutAt{}, closeBy{};
    bool shutSent = false;
    // End of stream seen per end during a slow close, kept apart from Pipe::eof, which drives the
    // normal forwarding.
    bool ended[2] = {false, false};
};

}  // namespace

struct FaultProxy::State {
    int listenFd = -1;
    int target = 0;
    std::mt19937 random;
    std::list<Pair> pairs;
    // Under the mutex: what the test asked for.
    Faults faults[2];
    // Raised by every SetFaults, so the worker notices a new call even when the figures are the
    // same, and starts the cut count afresh.
    unsigned generation = 0;
    int resets[2] = {0, 0};
    std::chrono::milliseconds slowClose{-1};
    bool stop = false;
    std::size_t accepted = 0, open = 0;
    std::uint64_t forwarded[2] = {0, 0};
};

// Binds port 0 and reads the chosen port back. The thread starts last, when all it uses is ready.
// A throwing constructor gets no destructor call, so the failure branch frees the state itself;
// pipe2 is the last step tried, so no pipe is open there.
FaultProxy::FaultProxy(int targetPort, std::uint32_t seed) : state_(new State)
{
    state_->target = targetPort;
    state_->random.seed(seed);
    state_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (state_->listenFd < 0 || ::bind(state_->listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(state_->listenFd, 64) != 0 ||
        ::getsockname(state_->listenFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (state_->listenFd >= 0)
            ::close(state_->listenFd);
        delete state_;
        throw std::runtime_error("FaultProxy: no listening socket");
    }
    nonBlocking(state_->listenFd);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
}

FaultProxy::~FaultProxy()
{
    Stop();
    delete state_;
}

// Can be called again: once the thread is joined, a further call returns early. The state itself
// lives on until the destructor, so the counters can still be read.
void FaultProxy::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_->stop && !thread_.joinable())
            return;
        state_->stop = true;
    }
    (void)::write(wake_[1], "x", 1);
    if (thread_.joinable())
        thread_.join();
    for (Pair& p : state_->pairs)
        for (int fd : p.fd)
            if (fd >= 0)
                ::close(fd);
    state_->pairs.clear();
    if (state_->listenFd >= 0)
        ::close(state_->listenFd);
    state_->listenFd = -1;
    for (int& fd : wake_)
        if (fd >= 0)
            ::close(fd), fd = -1;
}

// Replaces the whole set of faults for a direction; nothing is merged with the earlier one. Bit 0
// of `d` selects index 0 and bit 1 index 1, so Both (3) sets the two.
void FaultProxy::SetFaults(Direction d, const Faults& f)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < 2; ++i)
            if (d & (1 << i))
                state_->faults[i] = f;
        ++state_->generation;
    }
    (void)::write(wake_[1], "x", 1);
}

// Requests made before the worker's next pass merge into one, because it checks only that the
// count is above zero.
void FaultProxy::Reset(Side s)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++state_->resets[s];
    }
    (void)::write(wake_[1], "x", 1);
}

// A second call before the worker's next pass replaces the delay. Pairs already closing keep their
// first deadlines.
void FaultProxy::SlowClose(std::chrono::milliseconds delay)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_->slowClose = delay;
    }
    (void)::write(wake_[1], "x", 1);
}

std::size_t FaultProxy::Open() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_->open;
}

// Counts connections that were joined to the target. It can lag behind a client's connect(), which
// succeeds as soon as the kernel has queued the connection.
std::size_t FaultProxy::Accepted() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_->accepted;
}

// Lags slightly: the worker adds the bytes of one pass at the start of the next. A byte counts
// once the kernel has taken it for sending.
std::uint64_t FaultProxy::Forwarded(Direction d) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_->forwarded[d == ToClient ? 1 : 0];
}

void FaultProxy::run()
{
    State& s = *state_;
    Faults faults[2];
    // Differs from the initial 0, so the first pass copies the faults.
    unsigned generation = ~0u;
    std::vector<pollfd> fds;
    std::vector<char> buffer(kReadChunk);
    std::uint64_t forwarded[2] = {0, 0};

    // Closes both ends but leaves the pair in the list, marked dead, so that loops over the list
    // stay valid; a later sweep erases it.
    const auto kill = [](Pair& p, bool resetClient, bool resetServer) {
        if (p.dead)
            return;
        resetClient ? closeWithReset(p.fd[0]) : (void)::close(p.fd[0]);
        resetServer ? closeWithReset(p.fd[1]) : (void)::close(p.fd[1]);
        p.fd[0] = p.fd[1] = -1;
        p.dead = true;
    };

    for (;;) {
        int resets[2] = {0, 0};
        std::chrono::milliseconds slowClose{-1};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (s.stop)
                return;
            // A new setting restarts the cut count of open pairs too: clearing the faults puts it
            // back to -1, whatever was left.
            if (generation != s.generation) {
                generation = s.generation;
                for (int i = 0; i < 2; ++i) {
                    faults[i] = s.faults[i];
                    for (Pair& p : s.pairs)
                        p.pipe[i].cutLeft = faults[i].cutAfter;
                }
            }
            resets[0] = s.resets[0], resets[1] = s.resets[1];
            s.resets[0] = s.resets[1] = 0;
            slowClose = s.slowClose;
            s.slowClose = std::chrono::milliseconds(-1);
            s.forwarded[0] += forwarded[0], s.forwarded[1] += forwarded[1];
            forwarded[0] = forwarded[1] = 0;
        }
        Clock::time_point now = Clock::now();
        for (Pair& p : s.pairs) {
            if (resets[0] > 0 || resets[1] > 0)
                kill(p, resets[0] > 0, resets[1] > 0);
            if (slowClose.count() >= 0 && !p.dead && !p.closing) {
                p.closing = true;
                p.shutAt = now + slowClose;
                p.closeBy = p.shutAt + std::chrono::seconds(2);
            }
        }

        // Writes that are due, then ends of stream that are due.
        for (Pair& p : s.pairs) {
            // A closing pair is skipped, so whatever it still holds is never sent.
            for (int i = 0; i < 2 && !p.dead && !p.closing; ++i) {
                Pipe& pipe = p.pipe[i];
                const Faults& f = faults[i];
                // `now` stays fixed during the pass, so a send that moves nextWrite ahead ends
                // this loop; without pacing it goes on until nothing is due or the socket is full.
                while (!pipe.held.empty() && !pipe.blocked) {
                    Chunk& c = pipe.held.front();
                    if (c.due > now || pipe.nextWrite > now)
                        break;
                    std::size_t n = c.bytes.size() - c.done;
                    if (f.sliceBytes > 0 && n > f.sliceBytes)
                        n = f.sliceBytes;
                    // Sends about a hundredth of a second's worth at a time, plus one so that very
                    // low caps still progress. At 2097152 bytes a second that is 20972 bytes,
                    // followed by a wait of 10000 microseconds.
                    if (f.bytesPerSecond > 0 && n > f.bytesPerSecond / 100 + 1)
                        n = f.bytesPerSecond / 100 + 1;
                    if (pipe.cutLeft >= 0 && static_cast<long long>(n) > pipe.cutLeft)
                        n = static_cast<std::size_t>(pipe.cutLeft);
                    // Chunks are never empty, so only the cut gives zero. With 100 bytes left and
                    // a 4096-byte chunk, 100 are sent and the next round resets both ends. If a
                    // chunk ends exactly at the cut, the reset waits for the next due byte.
                    if (n == 0) {
                        kill(p, true, true);  // the cut
                        break;
                    }
                    const ssize_t w = ::send(pipe.to, c.bytes.data() + c.done, n, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (w < 0) {
                        if (errno == EAGAIN || errno == EWOULDBLOCK)
                            pipe.blocked = true;
                        else
                            kill(p, true, true);
                        break;
                    }
                    const auto wrote = static_cast<std::size_t>(w);
                    forwarded[i] += wrote;
                    c.done += wrote;
                    pipe.heldBytes -= wrote;
                    if (pipe.cutLeft >= 0)
                        pipe.cutLeft -= static_cast<long long>(wrote);
                    if (f.bytesPerSecond > 0)
                        pipe.nextWrite = now + std::chrono::microseconds(wrote * 1000000 / f.bytesPerSecond);
                    if (f.sliceBytes > 0 && f.slicePause.count() > 0)
                        pipe.nextWrite = std::max(pipe.nextWrite, now + f.slicePause);
                    if (c.done == c.bytes.size())
                        pipe.held.pop_front();
                }
                // The end of stream is passed on only after the queue is empty, so no held byte is
                // lost. Only this direction is shut; the other can go on.
                if (!p.dead && pipe.held.empty() && pipe.eof && !pipe.shut) {
                    ::shutdown(pipe.to, SHUT_WR);
                    pipe.shut = true;
                }
            }
            if (!p.dead && !p.closing && p.pipe[0].shut && p.pipe[1].shut)
                kill(p, false, false);
            if (!p.dead && p.closing) {
                if (!p.shutSent && now >= p.shutAt) {
                    ::shutdown(p.fd[0], SHUT_WR);
                    ::shutdown(p.fd[1], SHUT_WR);
                    p.shutSent = true;
                }
                if ((p.shutSent && p.ended[0] && p.ended[1]) || now >= p.closeBy)
                    kill(p, false, false);
            }
        }
        // Must come before the poll list is built: killed pairs have descriptors of -1, and the
        // list needs two entries per remaining pair.
        for (auto it = s.pairs.begin(); it != s.pairs.end();)
            it = it->dead ? s.pairs.erase(it) : std::next(it);

        // What to wait for, and until when.
        Clock::time_point wakeAt = now + std::chrono::milliseconds(50);
        fds.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({s.listenFd, POLLIN, 0});
        for (Pair& p : s.pairs) {
            short ev[2] = {0, 0};
            for (int i = 0; i < 2; ++i) {
                Pipe& pipe = p.pipe[i];
                // A closing pair is read on regardless of what it holds, to find the end of its
                // streams.
                const bool reading = p.closing ? !p.ended[i] : !pipe.eof && pipe.heldBytes < kMostHeld;
                if (reading)
                    ev[i] |= POLLIN;
                if (p.closing)
                    continue;
                // Writability is asked for only after a full socket; otherwise poll would return
                // at once on nearly every pass.
                if (pipe.blocked)
                    ev[1 - i] |= POLLOUT;
                else if (!pipe.held.empty())
                    wakeAt = std::min(wakeAt, std::max(pipe.held.front().due, pipe.nextWrite));
            }
            if (p.closing)
                wakeAt = std::min(wakeAt, p.shutSent ? p.closeBy : p.shutAt);
            fds.push_back({p.fd[0], ev[0], 0});
            fds.push_back({p.fd[1], ev[1], 0});
        }
        // Rounded up, so that a chunk due in 0.3 ms waits 1 ms instead of spinning on zero
        // time-outs. Negative values become 0, as poll takes them for no limit.
        const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
        if (::poll(fds.data(), fds.size(), waitMs < 0 ? 0 : static_cast<int>(waitMs)) < 0 && errno != EINTR)
            return;
        now = Clock::now();
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // Empties the non-blocking pipe; a byte left behind would end the next poll at once.
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        std::size_t at = 2;
        for (Pair& p : s.pairs) {
            if (at >= fds.size())
                break;
            const short rev[2] = {fds[at].revents, fds[at + 1].revents};
            at += 2;
            for (int i = 0; i < 2 && !p.dead; ++i) {
                // An error also lifts the block, so that the next send meets it and the pair is
                // killed.
                if (rev[1 - i] & (POLLOUT | POLLERR))
                    p.pipe[i].blocked = false;
                if (!(rev[i] & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                Pipe& pipe = p.pipe[i];
                const ssize_t n = ::recv(p.fd[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    continue;
                if (n < 0) {
                    // A reset end: the other end is reset too.
                    kill(p, true, true);
                    break;
                }
                // An end that finished before the slow close began is read again and reports its
                // end once more, which sets `ended` as well.
                if (n == 0) {
                    (p.closing ? p.ended[i] : pipe.eof) = true;
                    continue;
                }
                const Faults& f = faults[i];
                if (p.closing)
                    continue;
                // Chunks queued before the blackhole are still sent. Clearing the fault does not
                // revive a direction that has lost bytes.
                if (f.blackhole || pipe.swallowed) {
                    pipe.swallowed = true;
                    continue;
                }
                Chunk c;
                c.due = now + f.latency;
                if (f.jitter.count() > 0)
                    c.due += std::chrono::milliseconds(
                        std::uniform_int_distribution<long long>(0, f.jitter.count())(s.random));
                // With 50 ms latency, a chunk read at 0 with 40 ms jitter is due at 90. One read
                // at 10 with 5 ms would be due at 65 and is raised to 90.
                c.due = std::max(c.due, pipe.lastDue);
                pipe.lastDue = c.due;
                c.bytes.assign(buffer.data(), static_cast<std::size_t>(n));
                pipe.heldBytes += c.bytes.size();
                pipe.held.push_back(std::move(c));
            }
        }
        // Accepted last, so that the pairs above match the descriptors polled.
        if (fds[1].revents & POLLIN) {
            for (;;) {
                const int c = ::accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    break;
                const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                sa.sin_port = htons(static_cast<std::uint16_t>(s.target));
                // The socket is still blocking here, so a pair joins the list only with both ends
                // connected; the pumping waits meanwhile.
                if (t < 0 || ::connect(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                    if (t >= 0)
                        ::close(t);
                    // The client sees a reset if the target cannot be reached, and the connection
                    // is not counted as accepted.
                    closeWithReset(c);
                    continue;
                }
                nonBlocking(c);
                nonBlocking(t);
                s.pairs.emplace_back();
                Pair& p = s.pairs.back();
                p.fd[0] = c, p.fd[1] = t;
                p.pipe[0].from = c, p.pipe[0].to = t;
                p.pipe[1].from = t, p.pipe[1].to = c;
                for (int i = 0; i < 2; ++i)
                    p.pipe[i].cutLeft = faults[i].cutAfter;
                std::lock_guard<std::mutex> lock(mutex_);
                ++s.accepted;
            }
        }
        std::size_t open = 0;
        for (const Pair& p : s.pairs)
            open += p.dead ? 0 : 1;
        std::lock_guard<std::mutex> lock(mutex_);
        s.open = open;
    }
}

}  // namespace ipctest

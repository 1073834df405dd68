// ipc_bench: message throughput and round-trip time of the library's
// transmissions over loopback TCP, next to a hand-written baseline that
// speaks the same wire format.
//
// One run forks a server child; the child listens (port 0 picks a free one),
// reports its port through a pipe, serves the connections and reports what
// it received and its resident memory. The parent is the client and prints
// one result line per run. Both processes are bounded by a watchdog alarm,
// and the parent reaps the child on every path.
//
//   ipc_bench --impl plain|ace-select|ace-epoll|raw --mode stream|pingpong
//             [--size N] [--count N] [--block N] [--port P] [--repeat K]
//             [--connections N] [--send direct|buffer] [--timeout S] [--pin]
//
// --pin puts the client on the first CPU this process may use and the server
// on the second, so that runs do not differ by where the scheduler puts them.
#include "IPC/IPC_AceInterface.h"
#include "IPC/IPC_ILTransmission.h"
#include "IPC/IPC_InetConnector.h"
#include "IPC/IPC_InetListener.h"
#include "IPC/IPC_QTransmission.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_LogFile.h"
#include "framework/Vsk_oBuffer.h"

#include <ace/Dev_Poll_Reactor.h>
#include <ace/Init_ACE.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTypeData = 1;
constexpr int kTypeAck = 2;
constexpr std::uint32_t kHeader = 12;
constexpr std::uint32_t kMagic = 0x58355488;

// ---------------------------------------------------------------- options

struct Options {
    std::string impl = "plain";
    std::string mode = "stream";
    std::string send = "direct";
    unsigned long size = 64;
    unsigned long count = 10000;
    unsigned long block = 12;
    int port = 0;
    int repeat = 1;
    int connections = 1;
    int timeout = 300;
    bool connectionsGiven = false;
    bool pin = false;

    bool pingpong() const { return mode == "pingpong"; }
    bool isAce() const { return impl == "ace-select" || impl == "ace-epoll"; }
    // Untimed warm-up: a tenth of the count, at most 1,000 messages.
    unsigned long warm() const { return std::min<unsigned long>(count / 10, 1000); }
};

[[noreturn]] void usage(const char* why)
{
    std::fprintf(stderr,
                 "ipc_bench: %s\n"
                 "usage: ipc_bench --impl plain|ace-select|ace-epoll|raw --mode stream|pingpong\n"
                 "                 [--size N] [--count N] [--block N] [--port P] [--repeat K]\n"
                 "                 [--connections N] [--send direct|buffer] [--timeout S] [--pin]\n",
                 why);
    std::exit(2);
}

unsigned long number(const char* name, const char* text, unsigned long low, unsigned long high)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v < low || v > high) {
        std::string why = std::string("bad value for ") + name + ": " + text;
        usage(why.c_str());
    }
    return static_cast<unsigned long>(v);
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h")
            usage("help");
        if (a == "--pin") {
            o.pin = true;
            continue;
        }
        if (i + 1 >= argc)
            usage(("missing value for " + a).c_str());
        const char* v = argv[++i];
        if (a == "--impl")
            o.impl = v;
        else if (a == "--mode")
            o.mode = v;
        else if (a == "--send")
            o.send = v;
        else if (a == "--size")
            o.size = number("--size", v, 0, 1ul << 30);
        else if (a == "--count")
            o.count = number("--count", v, 1, 1ul << 32);
        else if (a == "--block")
            o.block = number("--block", v, kHeader, 1ul << 20);
        else if (a == "--port")
            o.port = static_cast<int>(number("--port", v, 0, 65535));
        else if (a == "--repeat")
            o.repeat = static_cast<int>(number("--repeat", v, 1, 1000));
        else if (a == "--connections") {
            o.connections = static_cast<int>(number("--connections", v, 1, 100000));
            o.connectionsGiven = true;
        } else if (a == "--timeout")
            o.timeout = static_cast<int>(number("--timeout", v, 1, 86400));
        else
            usage(("unknown option " + a).c_str());
    }
    if (o.impl != "plain" && o.impl != "ace-select" && o.impl != "ace-epoll" && o.impl != "raw")
        usage("--impl must be plain, ace-select, ace-epoll or raw");
    if (o.mode != "stream" && o.mode != "pingpong")
        usage("--mode must be stream or pingpong");
    if (o.send != "direct" && o.send != "buffer")
        usage("--send must be direct or buffer");
    if (o.send == "buffer" && o.impl != "plain")
        usage("--send buffer applies to --impl plain only");
    if (o.isAce() && o.block != kHeader) {
        // IPC_AceInterface has no block-size constructor.
        std::fprintf(stderr, "ipc_bench: the reactor binding frames with 12-byte blocks; --block %lu not applied\n",
                     o.block);
        o.block = kHeader;
    }
    if (o.connections > 1 && o.impl == "raw")
        usage("--connections applies to plain and the ace kinds");
    return o;
}

// ---------------------------------------------------------------- process helpers

long residentKiB()
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kib = std::strtol(line + 6, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return kib;
}

void raiseDescriptorLimit(int connections)
{
    const rlim_t need = static_cast<rlim_t>(connections) + 64;
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= need)
        return;
    if (r.rlim_max < need)
        r.rlim_max = need;  // only a privileged process gets this
    r.rlim_cur = need;
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) {
        getrlimit(RLIMIT_NOFILE, &r);
        std::fprintf(stderr, "ipc_bench: cannot raise the descriptor limit to %lu (hard limit %lu)\n",
                     static_cast<unsigned long>(need), static_cast<unsigned long>(r.rlim_max));
    }
}

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One line from a pipe, without the line break; false on end of file.
bool readLine(int fd, std::string& line)
{
    line.clear();
    char c;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line.push_back(c);
    }
}

long field(const std::string& line, const char* name)
{
    const std::string key = std::string(" ") + name + "=";
    const std::size_t at = (" " + line).find(key);
    if (at == std::string::npos)
        return -1;
    return std::strtol(line.c_str() + at + key.size() - 1, nullptr, 10);
}

void setNoDelay(int fd)
{
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Pins the calling process to the `which`-th CPU of the set the program was
// started with (the last one when there are fewer).
cpu_set_t gAllowed;
bool gAllowedKnown = false;

void pinTo(int which)
{
    if (!gAllowedKnown) {
        if (sched_getaffinity(0, sizeof gAllowed, &gAllowed) != 0)
            return;
        gAllowedKnown = true;
    }
    const cpu_set_t& allowed = gAllowed;
    int seen = 0;
    int chosen = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        chosen = cpu;
        if (seen++ == which)
            break;
    }
    if (chosen < 0)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(chosen, &one);
    sched_setaffinity(0, sizeof one, &one);
}

// The watchdog: the parent kills and reaps the child, removes its temporary
// files and leaves; only async-signal-safe calls here.
volatile pid_t gChild = -1;
char gPortsFile[256];
char gPortsDirs[3][256];

void removeTemporaries()
{
    if (gPortsFile[0] != '\0')
        ::unlink(gPortsFile);
    for (int i = 2; i >= 0; --i)
        if (gPortsDirs[i][0] != '\0')
            ::rmdir(gPortsDirs[i]);
}

void onAlarm(int)
{
    static const char text[] = "ipc_bench: watchdog: run took longer than --timeout\n";
    ssize_t ignored = ::write(2, text, sizeof text - 1);
    (void)ignored;
    if (gChild > 0) {
        ::kill(gChild, SIGKILL);
        ::waitpid(gChild, nullptr, 0);
    }
    removeTemporaries();
    ::_exit(3);
}

// Log records go to standard error, the first few of them; the rest are only
// counted, so that a failing run cannot flood it.
long gLogRecords = 0;

void installLogSink()
{
    VskGLog.SetSink([](const Vsk_LogRecord& r) {
        if (++gLogRecords <= 5)
            std::fprintf(stderr, "ipc_bench[%d]: log %s %s:%d sev %d: %s", static_cast<int>(::getpid()),
                         r.function.c_str(), r.file.c_str(), r.line, r.severity, r.text.c_str());
    });
}

template <class Conns>
void closeAll(Conns& conns)
{
    for (auto& c : conns)
        c->CloseConnection();
}

// ---------------------------------------------------------------- the protocol of one connection

// What a run shares between its connections (one process side).
struct RunState {
    const Options* o = nullptr;
    std::vector<char> body;  // the client's body, a byte pattern, sent from every connection
    // client
    int connected = 0;
    int warmed = 0;
    int done = 0;
    std::vector<double> rtts;
    // server
    int finished = 0;
    std::uint64_t received = 0;
    std::uint64_t bytes = 0;
    std::uint64_t bad = 0;
    // both
    int failures = 0;
    unsigned long lastError = 0;
};

char patternByte(unsigned long i) { return static_cast<char>((i * 131u + 7u) & 0xff); }

// What the protocol needs of a transmission.
class Transport {
public:
    virtual ~Transport() = default;
    virtual int Send(int type, const char* data, unsigned long length) = 0;
    virtual int Expect() = 0;               // ReceiveHeader
    virtual int Deliver(char* buffer) = 0;  // ReceiveMessage
};

// The benchmark's message sequence on one connection. Client, stream: the
// warm-up messages back to back, the server's acknowledgement, the timed
// messages back to back, the server's acknowledgement. Client, pingpong:
// warm-up round trips, then timed round trips. The server acknowledges or
// echoes and, when the last message has gone out, counts itself finished.
class Peer {
public:
    Peer(RunState& s, bool server) : s_(s), server_(server) {}
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void Bind(Transport* t) { t_ = t; }

    void Start()
    {
        expect();
        if (server_)
            return;
        phase_ = kWarmup;
        target_ = s_.o->warm();
        sent_ = 0;
        if (target_ == 0) {
            phase_ = kWarmed;
            ++s_.warmed;
            return;
        }
        sendData();
    }

    void StartTimed()
    {
        phase_ = kTimed;
        target_ = s_.o->count;
        sent_ = 0;
        sendData();
    }

    void OnHeader(int, unsigned long length)
    {
        if (buffer_.size() < length + 1)
            buffer_.resize(length + 1);
        if (t_->Deliver(buffer_.data()) != 0)
            fail();
    }

    void OnMessage(int type, char* data, unsigned long length)
    {
        if (server_)
            serverMessage(type, data, length);
        else
            clientMessage(type, length);
    }

    void OnTransmitted()
    {
        // The reactor may report output once more after a completed send:
        // only a send this side made counts.
        if (!inFlight_)
            return;
        inFlight_ = false;
        if (server_) {
            if (acksOwed_ > 0) {
                --acksOwed_;
                sendAck();
            } else if (got_ == s_.o->warm() + s_.o->count && !finished_) {
                finished_ = true;
                ++s_.finished;
            }
            return;
        }
        if (!s_.o->pingpong() && (phase_ == kWarmup || phase_ == kTimed) && sent_ < target_)
            sendData();
    }

    void OnError()
    {
        ++s_.failures;
        s_.lastError = VskGError.Get();
    }

private:
    enum Phase { kIdle, kWarmup, kWarmed, kTimed, kDone };

    void fail()
    {
        ++s_.failures;
        s_.lastError = VskGError.Get();
    }

    void expect()
    {
        if (t_->Expect() != 0)
            fail();
    }

    void transmit(int type, const char* data, unsigned long length)
    {
        inFlight_ = true;
        if (t_->Send(type, data, length) != 0)
            fail();
    }

    void sendData()
    {
        ++sent_;
        if (phase_ == kTimed && s_.o->pingpong())
            stamp_ = Clock::now();
        transmit(kTypeData, s_.body.data(), s_.o->size);
    }

    void sendAck()
    {
        static const char none[1] = {0};
        transmit(kTypeAck, none, 0);
    }

    void clientMessage(int type, unsigned long length)
    {
        if (!s_.o->pingpong()) {
            if (type != kTypeAck || length != 0) {
                ++s_.bad;
                fail();
                return;
            }
            if (phase_ == kWarmup) {
                phase_ = kWarmed;
                ++s_.warmed;
                expect();
            } else if (phase_ == kTimed) {
                phase_ = kDone;
                ++s_.done;
            }
            return;
        }
        if (type != kTypeData || length != s_.o->size)
            ++s_.bad;
        if (phase_ == kTimed)
            s_.rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - stamp_).count());
        if (sent_ < target_) {
            sendData();
            expect();
            return;
        }
        if (phase_ == kWarmup) {
            phase_ = kWarmed;
            ++s_.warmed;
            expect();
        } else if (phase_ == kTimed) {
            phase_ = kDone;
            ++s_.done;
        }
    }

    void serverMessage(int type, char* data, unsigned long length)
    {
        // Decided before expect(), which may deliver the following messages
        // before it returns.
        const unsigned long n = ++got_;
        ++s_.received;
        s_.bytes += length;
        if (type != kTypeData || length != s_.o->size ||
            (length > 0 && (data[0] != patternByte(0) || data[length - 1] != patternByte(length - 1))))
            ++s_.bad;
        const unsigned long warm = s_.o->warm();
        const unsigned long all = warm + s_.o->count;
        if (s_.o->pingpong()) {
            transmit(kTypeData, data, length);
        } else if ((warm > 0 && n == warm) || n == all) {
            if (inFlight_)
                ++acksOwed_;
            else
                sendAck();
        }
        if (n < all)
            expect();
    }

    RunState& s_;
    Transport* t_ = nullptr;
    const bool server_;
    Phase phase_ = kIdle;
    unsigned long target_ = 0;
    unsigned long sent_ = 0;
    unsigned long got_ = 0;
    int acksOwed_ = 0;
    bool inFlight_ = false;
    bool finished_ = false;
    Clock::time_point stamp_;
    std::vector<char> buffer_;
};

// ---------------------------------------------------------------- plain: Vsk_EventLoop

class PlainConn final : public IPC_ILTransmission, public Transport {
public:
    PlainConn(Vsk_EventLoop& loop, RunState& s, bool server)
        : IPC_ILTransmission(s.o->block), loop_(loop), peer_(s, server)
    {
        peer_.Bind(this);
    }
    Peer& peer() { return peer_; }

    int Send(int type, const char* data, unsigned long length) override
    {
        return TransmitMessage(type, data, length);
    }
    int Expect() override { return ReceiveHeader(); }
    int Deliver(char* buffer) override { return ReceiveMessage(buffer); }

protected:
    void Select(SOCKET fd, unsigned short conditions) override { loop_.Select(this, fd, conditions); }
    void Error() override { peer_.OnError(); }
    void HeaderReceived(int type, unsigned long length) override { peer_.OnHeader(type, length); }
    void MessageReceived(int type, char* data, unsigned long length) override
    {
        peer_.OnMessage(type, data, length);
    }
    void MessageTransmitted() override { peer_.OnTransmitted(); }

private:
    Vsk_EventLoop& loop_;
    Peer peer_;
};

// The client side of --send buffer: each body is written into a new
// Vsk_oBuffer made with the capacity constructor and handed over to the
// queue. The queued class keeps its completions to itself, so the protocol
// hears of one as soon as the queue has room again (pump(), from the main
// loop), which keeps at most kDepth messages queued behind the one in
// flight.
class PlainQConn final : public IPC_QTransmission, public Transport {
public:
    static constexpr std::size_t kDepth = 2;

    PlainQConn(Vsk_EventLoop& loop, RunState& s) : IPC_QTransmission(s.o->block), loop_(loop), peer_(s, false)
    {
        peer_.Bind(this);
    }
    Peer& peer() { return peer_; }

    int Send(int type, const char* data, unsigned long length) override
    {
        auto* b = new Vsk_oBuffer(length);
        b->write(data, static_cast<std::streamsize>(length));
        owed_ = true;
        return TransmitMessage(type, b);
    }
    int Expect() override { return ReceiveHeader(); }
    int Deliver(char* buffer) override { return ReceiveMessage(buffer); }

    void pump()
    {
        while (owed_ && QueuedRequests() < kDepth) {
            owed_ = false;
            peer_.OnTransmitted();
        }
    }

protected:
    void Select(SOCKET fd, unsigned short conditions) override { loop_.Select(this, fd, conditions); }
    void Error() override { peer_.OnError(); }
    void HeaderReceived(int type, unsigned long length) override { peer_.OnHeader(type, length); }
    void MessageReceived(int type, char* data, unsigned long length) override
    {
        peer_.OnMessage(type, data, length);
    }

private:
    Vsk_EventLoop& loop_;
    Peer peer_;
    bool owed_ = false;
};

// ---------------------------------------------------------------- ace: IPC_AceInterface on a reactor

class AceConn final : public IPC_AceInterface, public Transport {
public:
    AceConn(ACE_Reactor* reactor, RunState& s, bool server) : IPC_AceInterface(reactor), peer_(s, server)
    {
        peer_.Bind(this);
    }
    ~AceConn() override = default;
    Peer& peer() { return peer_; }

    int Open(const char* service) { return OpenConnection(service); }

    int Send(int type, const char* data, unsigned long length) override
    {
        return TransmitMessage(type, data, length);
    }
    int Expect() override { return ReceiveHeader(); }
    int Deliver(char* buffer) override { return ReceiveMessage(buffer); }

protected:
    void Error() override
    {
        IPC_AceInterface::Error();
        peer_.OnError();
    }
    void HeaderReceived(int type, unsigned long length) override { peer_.OnHeader(type, length); }
    void MessageReceived(int type, char* data, unsigned long length) override
    {
        peer_.OnMessage(type, data, length);
    }
    void MessageTransmitted() override { peer_.OnTransmitted(); }

private:
    Peer peer_;
};

// ---------------------------------------------------------------- listening endpoints

// Accepted sockets are switched to non-blocking mode and get TCP_NODELAY,
// as an event-driven server of this format would do; each becomes a server
// connection driven by `driver` (the loop or the reactor).
template <class Conn, class Driver>
void adopt_accepted(int fd, Driver& driver, RunState& s, std::vector<std::unique_ptr<Conn>>& conns)
{
    if (fd < 0) {
        ++s.failures;
        return;
    }
    setNonBlocking(fd);
    setNoDelay(fd);
    conns.push_back(std::make_unique<Conn>(driver, s, true));
    Conn& c = *conns.back();
    if (c.SetSock(static_cast<SOCKET>(fd)) != 0) {
        ++s.failures;
        return;
    }
    c.peer().Start();
}

class PlainListener final : public IPC_InetListener {
public:
    PlainListener(Vsk_EventLoop& loop, RunState& s, std::vector<std::unique_ptr<PlainConn>>& conns)
        : loop_(loop), s_(s), conns_(conns)
    {
    }
    SOCKET sock = INVALID_SOCKET;

protected:
    void ConnectionAccepted(int fd) override
    {
        adopt_accepted(fd, loop_, s_, conns_);
    }
    void Select(SOCKET fd, unsigned short conditions) override
    {
        sock = fd;
        loop_.Select(this, fd, conditions);
    }
    void Error() override
    {
        ++s_.failures;
        s_.lastError = VskGError.Get();
    }

private:
    Vsk_EventLoop& loop_;
    RunState& s_;
    std::vector<std::unique_ptr<PlainConn>>& conns_;
};

class AceListener final : public IPC_InetListener, public ACE_Event_Handler {
public:
    AceListener(ACE_Reactor* reactor, RunState& s, std::vector<std::unique_ptr<AceConn>>& conns)
        : reactor_(reactor), s_(s), conns_(conns)
    {
    }
    SOCKET sock = INVALID_SOCKET;

protected:
    void ConnectionAccepted(int fd) override
    {
        adopt_accepted(fd, reactor_, s_, conns_);
    }
    void Select(SOCKET fd, unsigned short conditions) override
    {
        sock = fd;
        const ACE_HANDLE h = static_cast<ACE_HANDLE>(fd);
        if (conditions & IN)
            reactor_->register_handler(h, this, ACE_Event_Handler::READ_MASK);
        else
            reactor_->remove_handler(h, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    }
    void Error() override
    {
        ++s_.failures;
        s_.lastError = VskGError.Get();
    }
    int handle_input(ACE_HANDLE) override
    {
        NetEvent(sock, IN);
        return 0;
    }

private:
    ACE_Reactor* reactor_;
    RunState& s_;
    std::vector<std::unique_ptr<AceConn>>& conns_;
};

// The plain client's connector: non-blocking attempts through the loop.
class PlainConnector final : public IPC_InetConnector {
public:
    PlainConnector(Vsk_EventLoop& loop, RunState& s) : loop_(loop), s_(s) {}
    SOCKET established = INVALID_SOCKET;
    bool failed = false;

protected:
    void ConnectionEstablished(SOCKET socket) override
    {
        established = socket;
        ++s_.connected;
    }
    void Select(SOCKET socket, unsigned short conditions) override { loop_.Select(this, socket, conditions); }
    void Error() override
    {
        failed = true;
        ++s_.failures;
        s_.lastError = VskGError.Get();
    }

private:
    Vsk_EventLoop& loop_;
    RunState& s_;
};

// ---------------------------------------------------------------- event loop drivers

class Driver {
public:
    virtual ~Driver() = default;
    virtual void Once(int timeoutMs) = 0;
};

class PlainDriver final : public Driver {
public:
    Vsk_EventLoop loop;
    void Once(int timeoutMs) override { loop.RunOnce(timeoutMs); }
};

class AceDriver final : public Driver {
public:
    explicit AceDriver(bool epoll, int connections)
    {
        // Signal masking off: the reactor would otherwise block and unblock
        // every signal around each dispatch, two system calls per iteration
        // that the benchmark does not need.
        ACE_Reactor_Impl* impl;
        if (epoll)
            impl = new ACE_Dev_Poll_Reactor(static_cast<size_t>(connections) + 64, false, nullptr, nullptr, 0,
                                            nullptr, 0);
        else
            impl = new ACE_Select_Reactor(nullptr, nullptr, ACE_DISABLE_NOTIFY_PIPE_DEFAULT, nullptr, false);
        reactor = std::make_unique<ACE_Reactor>(impl, true);
    }
    void Once(int timeoutMs) override
    {
        ACE_Time_Value tv(timeoutMs / 1000, (timeoutMs % 1000) * 1000);
        reactor->handle_events(tv);
    }
    std::unique_ptr<ACE_Reactor> reactor;
};

// Runs until `done` holds or the deadline passes; false when it passed.
template <class Done>
bool runUntil(Driver& d, Clock::time_point deadline, const RunState& s, Done done)
{
    while (!done()) {
        if (s.failures > 0)
            return false;
        if (Clock::now() > deadline)
            return false;
        d.Once(100);
    }
    return true;
}

// ---------------------------------------------------------------- raw baseline

// The least an event-driven design of this format must spend: each message
// as one write of the block (header and first body bytes) and then writes of
// the rest, chunked below the send-buffer size as the library does; each
// reception as one read of the block and then reads of the rest, each asking
// for exactly the bytes outstanding. Non-blocking sockets; poll() only when a
// call would block.
class RawConn {
public:
    RawConn(int fd, unsigned long block) : fd_(fd), block_(block), sendBlock_(block), recvBlock_(block)
    {
        int size = 0;
        socklen_t len = sizeof size;
        ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, &len);
        sendBufferSize_ = size;
    }

    bool Send(int type, const char* data, std::uint32_t length)
    {
        unsigned char* b = reinterpret_cast<unsigned char*>(sendBlock_.data());
        put(b, kMagic);
        put(b + 4, static_cast<std::uint32_t>(type));
        put(b + 8, length);
        const std::uint32_t room = block_ - kHeader;
        const std::uint32_t first = std::min(length, room);
        if (first > 0)
            std::memcpy(b + kHeader, data, first);
        if (!writeRange(sendBlock_.data(), block_))
            return false;
        return length <= room || writeRange(data + room, length - room);
    }

    // Receives one message into `body` (resized to fit); false on failure.
    bool Receive(int& type, std::vector<char>& body, std::uint32_t& length)
    {
        if (!readRange(recvBlock_.data(), block_))
            return false;
        const unsigned char* b = reinterpret_cast<const unsigned char*>(recvBlock_.data());
        if (get(b) != kMagic)
            return false;
        type = static_cast<int>(get(b + 4));
        length = get(b + 8);
        if (body.size() < length + 1)
            body.resize(length + 1);
        const std::uint32_t room = block_ - kHeader;
        const std::uint32_t first = std::min(length, room);
        if (first > 0)
            std::memcpy(body.data(), recvBlock_.data() + kHeader, first);
        return length <= room || readRange(body.data() + room, length - room);
    }

private:
    static void put(unsigned char* p, std::uint32_t v)
    {
        p[0] = static_cast<unsigned char>(v >> 24);
        p[1] = static_cast<unsigned char>(v >> 16);
        p[2] = static_cast<unsigned char>(v >> 8);
        p[3] = static_cast<unsigned char>(v);
    }
    static std::uint32_t get(const unsigned char* p)
    {
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    }

    bool wait(short events)
    {
        pollfd p{fd_, events, 0};
        for (;;) {
            const int r = ::poll(&p, 1, 1000);
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR)
                return false;
        }
    }

    bool writeRange(const char* data, std::uint32_t length)
    {
        std::uint32_t done = 0;
        while (done < length) {
            const std::int32_t remaining = static_cast<std::int32_t>(length - done);
            const std::int32_t chunk = remaining < sendBufferSize_ ? remaining : sendBufferSize_ - 1;
            const ssize_t n = ::send(fd_, data + done, static_cast<size_t>(chunk), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (!wait(POLLOUT))
                        return false;
                    continue;
                }
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += static_cast<std::uint32_t>(n);
        }
        return true;
    }

    bool readRange(char* data, std::uint32_t length)
    {
        std::uint32_t done = 0;
        while (done < length) {
            const ssize_t n = ::recv(fd_, data + done, length - done, 0);
            if (n == 0)
                return false;
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (!wait(POLLIN))
                        return false;
                    continue;
                }
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += static_cast<std::uint32_t>(n);
        }
        return true;
    }

    int fd_;
    std::uint32_t block_;
    std::int32_t sendBufferSize_ = 0;
    std::vector<char> sendBlock_;
    std::vector<char> recvBlock_;
};

int rawListen(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int boundPort(SOCKET fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

// ---------------------------------------------------------------- the server child

struct Pipes {
    int up[2];    // child -> parent: "port P", then the report
    int down[2];  // parent -> child: closed by the parent when the run is over
};

std::string report(const RunState& s, long rssBefore)
{
    char line[256];
    std::snprintf(line, sizeof line,
                  "done received=%llu bytes=%llu bad=%llu failures=%d error=%lu rss_before=%ld rss_after=%ld\n",
                  static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.bytes),
                  static_cast<unsigned long long>(s.bad), s.failures, s.lastError, rssBefore, residentKiB());
    return line;
}

// Waits until the parent closes its end: the connections stay open until
// the client has closed its side.
void awaitParent(int down)
{
    char c;
    while (::read(down, &c, 1) != 0 && errno == EINTR) {
    }
}

int serveRaw(const Options& o, const Pipes& p)
{
    RunState s;
    s.o = &o;
    const int lfd = rawListen(o.port);
    if (lfd < 0)
        return 1;
    const long before = residentKiB();
    writeAll(p.up[1], "port " + std::to_string(boundPort(static_cast<SOCKET>(lfd))) + "\n");
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0)
        return 1;
    setNonBlocking(fd);
    setNoDelay(fd);
    RawConn c(fd, o.block);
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
        if (type != kTypeData || length != o.size ||
            (length > 0 && (body[0] != patternByte(0) || body[length - 1] != patternByte(length - 1))))
            ++s.bad;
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
    writeAll(p.up[1], report(s, before));
    awaitParent(p.down[0]);
    ::close(fd);
    ::close(lfd);
    return s.failures == 0 ? 0 : 1;
}

template <class Conn, class Listener, class D>
int serveLibrary(const Options& o, const Pipes& p, D& driver, Listener& listener, RunState& s,
                 std::vector<std::unique_ptr<Conn>>& conns)
{
    (void)driver;
    if (listener.Init(o.port) != 0)
        return 1;
    const long before = residentKiB();
    writeAll(p.up[1], "port " + std::to_string(boundPort(listener.sock)) + "\n");
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout);
    runUntil(driver, deadline, s, [&] { return s.finished == o.connections; });
    writeAll(p.up[1], report(s, before));
    awaitParent(p.down[0]);
    closeAll(conns);
    listener.Terminate();
    return s.failures == 0 ? 0 : 1;
}

int serve(const Options& o, const Pipes& p)
{
    if (o.impl == "raw")
        return serveRaw(o, p);
    RunState s;
    s.o = &o;
    if (o.impl == "plain") {
        PlainDriver d;
        std::vector<std::unique_ptr<PlainConn>> conns;
        PlainListener l(d.loop, s, conns);
        return serveLibrary(o, p, d, l, s, conns);
    }
    AceDriver d(o.impl == "ace-epoll", o.connections);
    std::vector<std::unique_ptr<AceConn>> conns;
    int rc;
    {
        AceListener l(d.reactor.get(), s, conns);
        rc = serveLibrary(o, p, d, l, s, conns);
    }
    conns.clear();
    return rc;
}

// ---------------------------------------------------------------- the client

struct Result {
    double seconds = 0;
    double msgsPerS = 0;
    double mbPerS = 0;
    double p50 = 0;
    double p99 = 0;
};

double percentile(std::vector<double>& v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Timing {
    Clock::time_point t0, t1;
};

bool clientRaw(const Options& o, int port, RunState& s, Timing& t)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    setNoDelay(fd);
    setNonBlocking(fd);
    RawConn c(fd, o.block);
    std::vector<char> in;
    int type = 0;
    std::uint32_t length = 0;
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
    bool ok = o.warm() == 0 || phase(o.warm(), false);
    t.t0 = Clock::now();
    ok = ok && phase(o.count, true);
    t.t1 = Clock::now();
    ::close(fd);
    return ok;
}

bool clientPlain(const Options& o, int port, RunState& s, Timing& t)
{
    PlainDriver d;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout);
    const unsigned int address = inet_addr("127.0.0.1");
    const bool queued = o.send == "buffer";
    std::vector<std::unique_ptr<PlainConn>> conns;
    std::vector<std::unique_ptr<PlainQConn>> qconns;
    std::vector<Peer*> peers;
    // At most this many attempts under way at once, well below the
    // listener's backlog.
    constexpr int kPendingAttempts = 256;
    std::vector<std::unique_ptr<PlainConnector>> pending;
    int started = 0;
    while (s.connected < o.connections) {
        while (started < o.connections && started - s.connected < kPendingAttempts) {
            pending.push_back(std::make_unique<PlainConnector>(d.loop, s));
            ++started;
            pending.back()->Connect(address, port, 0);
        }
        if (s.failures > 0 || Clock::now() > deadline)
            return false;
        d.Once(100);
        for (auto it = pending.begin(); it != pending.end();) {
            PlainConnector& c = **it;
            if (c.established == INVALID_SOCKET) {
                ++it;
                continue;
            }
            Peer* peer;
            if (queued) {
                qconns.push_back(std::make_unique<PlainQConn>(d.loop, s));
                peer = &qconns.back()->peer();
                if (qconns.back()->SetSock(static_cast<int>(c.established)) != 0)
                    return false;
            } else {
                conns.push_back(std::make_unique<PlainConn>(d.loop, s, false));
                peer = &conns.back()->peer();
                if (conns.back()->SetSock(c.established) != 0)
                    return false;
            }
            peers.push_back(peer);
            it = pending.erase(it);
        }
    }
    auto pumpAll = [&] {
        for (auto& q : qconns)
            q->pump();
    };
    auto until = [&](auto done) {
        while (!done()) {
            if (s.failures > 0 || Clock::now() > deadline)
                return false;
            d.Once(100);
            if (queued)
                pumpAll();
        }
        return true;
    };
    for (Peer* p : peers)
        p->Start();
    bool ok = until([&] { return s.warmed == o.connections; });
    t.t0 = Clock::now();
    if (ok) {
        for (Peer* p : peers)
            p->StartTimed();
        ok = until([&] { return s.done == o.connections; });
    }
    t.t1 = Clock::now();
    closeAll(conns);
    closeAll(qconns);
    return ok;
}

// A ports file naming the service "bench" under a temporary VOSKE_ROOT.
bool writePortsFile(int port)
{
    char root[] = "/tmp/ipc_bench.XXXXXX";
    if (::mkdtemp(root) == nullptr)
        return false;
    std::snprintf(gPortsDirs[0], sizeof gPortsDirs[0], "%s", root);
    std::snprintf(gPortsDirs[1], sizeof gPortsDirs[1], "%s/cfg", root);
    std::snprintf(gPortsDirs[2], sizeof gPortsDirs[2], "%s/cfg/Vsk", root);
    ::mkdir(gPortsDirs[1], 0700);
    ::mkdir(gPortsDirs[2], 0700);
    std::snprintf(gPortsFile, sizeof gPortsFile, "%s/cfg/Vsk/ports", root);
    std::FILE* f = std::fopen(gPortsFile, "w");
    if (f == nullptr)
        return false;
    std::fprintf(f, "bench = %d\n", port);
    std::fclose(f);
    ::setenv("VOSKE_ROOT", root, 1);
    return true;
}

bool clientAce(const Options& o, int port, RunState& s, Timing& t)
{
    AceDriver d(o.impl == "ace-epoll", o.connections);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout);
    std::vector<std::unique_ptr<AceConn>> conns;
    bool ok = writePortsFile(port);
    for (int i = 0; ok && i < o.connections; ++i) {
        conns.push_back(std::make_unique<AceConn>(d.reactor.get(), s, false));
        if (conns.back()->Open("bench") != 0) {
            std::fprintf(stderr, "ipc_bench: connection %d of %d failed, code %lu\n", i + 1, o.connections,
                         VskGError.Get());
            ok = false;
        }
    }
    removeTemporaries();
    gPortsFile[0] = '\0';
    for (auto& dir : gPortsDirs)
        dir[0] = '\0';
    if (ok) {
        s.connected = o.connections;
        for (auto& c : conns)
            c->peer().Start();
        ok = runUntil(d, deadline, s, [&] { return s.warmed == o.connections; });
    }
    t.t0 = Clock::now();
    if (ok) {
        for (auto& c : conns)
            c->peer().StartTimed();
        ok = runUntil(d, deadline, s, [&] { return s.done == o.connections; });
    }
    t.t1 = Clock::now();
    closeAll(conns);
    // Let write notifications still queued for the objects drain before
    // they are destroyed.
    d.Once(0);
    conns.clear();
    return ok;
}

bool runOnce(const Options& o, Result& r)
{
    Pipes p{};
    if (::pipe(p.up) != 0 || ::pipe(p.down) != 0) {
        std::perror("ipc_bench: pipe");
        return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("ipc_bench: fork");
        return false;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (o.pin)
            pinTo(1);
        ::signal(SIGALRM, SIG_DFL);
        ::alarm(static_cast<unsigned>(o.timeout) + 5);
        ::close(p.up[0]);
        ::close(p.down[1]);
        const int rc = serve(o, p);
        std::fflush(stderr);
        ::_exit(rc);
    }
    gChild = child;
    ::close(p.up[1]);
    ::close(p.down[0]);

    bool ok = false;
    std::string line;
    RunState s;
    s.o = &o;
    s.body.resize(o.size + 1);
    for (unsigned long i = 0; i < o.size; ++i)
        s.body[i] = patternByte(i);
    Timing t;
    if (readLine(p.up[0], line) && line.rfind("port ", 0) == 0) {
        const int port = std::atoi(line.c_str() + 5);
        if (o.impl == "raw")
            ok = clientRaw(o, port, s, t);
        else if (o.impl == "plain")
            ok = clientPlain(o, port, s, t);
        else
            ok = clientAce(o, port, s, t);
        if (!ok)
            std::fprintf(stderr,
                         "ipc_bench: client failed: connected %d warmed %d done %d of %d; failures %d, last code "
                         "%lu, bad %llu\n",
                         s.connected, s.warmed, s.done, o.connections, s.failures, s.lastError,
                         static_cast<unsigned long long>(s.bad));
    } else {
        std::fprintf(stderr, "ipc_bench: the server did not start\n");
    }

    std::string done;
    const bool reported = ok && readLine(p.up[0], done) && done.rfind("done ", 0) == 0;
    ::close(p.down[1]);
    ::close(p.up[0]);
    if (!ok)
        ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    gChild = -1;
    if (!ok)
        return false;
    if (!reported) {
        std::fprintf(stderr, "ipc_bench: no report from the server\n");
        return false;
    }
    const unsigned long long expected =
        static_cast<unsigned long long>(o.connections) * (o.warm() + o.count);
    if (field(done, "received") != static_cast<long>(expected) || field(done, "bad") != 0 ||
        field(done, "failures") != 0 || s.bad != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "ipc_bench: delivery check failed: expected %llu, server reported: %s\n", expected,
                     done.c_str());
        return false;
    }

    const double seconds = std::chrono::duration<double>(t.t1 - t.t0).count();
    const double msgs = static_cast<double>(o.connections) * static_cast<double>(o.count);
    r.seconds = seconds;
    r.msgsPerS = msgs / seconds;
    r.mbPerS = msgs * static_cast<double>(o.size) / seconds / 1e6;
    if (o.pingpong()) {
        r.p50 = percentile(s.rtts, 0.50);
        r.p99 = percentile(s.rtts, 0.99);
    }
    if (o.connectionsGiven) {
        const long before = field(done, "rss_before");
        const long after = field(done, "rss_after");
        std::printf("connections impl=%s n=%d delivered=%llu server_rss_kib_before=%ld server_rss_kib_after=%ld "
                    "rss_kib_per_conn=%.2f\n",
                    o.impl.c_str(), o.connections, expected, before, after,
                    static_cast<double>(after - before) / o.connections);
    }
    return true;
}

void print(const char* tag, const Options& o, const Result& r)
{
    std::printf("%s impl=%s mode=%s size=%lu count=%lu seconds=%.6f msgs_per_s=%.1f mb_per_s=%.3f", tag,
                o.impl.c_str(), o.mode.c_str(), o.size, o.count, r.seconds, r.msgsPerS, r.mbPerS);
    if (o.pingpong())
        std::printf(" rtt_us_p50=%.2f rtt_us_p99=%.2f", r.p50, r.p99);
    std::printf("\n");
    std::fflush(stdout);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    raiseDescriptorLimit(o.connections);
    installLogSink();
    if (o.pin)
        pinTo(0);
    ACE::init();
    std::signal(SIGALRM, onAlarm);
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<Result> results;
    int rc = 0;
    for (int i = 0; i < o.repeat; ++i) {
        ::alarm(static_cast<unsigned>(o.timeout) + 10);
        Result r;
        if (!runOnce(o, r)) {
            rc = 1;
            break;
        }
        ::alarm(0);
        print("bench", o, r);
        results.push_back(r);
    }
    if (rc == 0 && o.repeat > 1) {
        Result m;
        auto pick = [&](double Result::*f) {
            std::vector<double> v;
            for (const Result& r : results)
                v.push_back(r.*f);
            return median(v);
        };
        m.seconds = pick(&Result::seconds);
        m.msgsPerS = pick(&Result::msgsPerS);
        m.mbPerS = pick(&Result::mbPerS);
        m.p50 = pick(&Result::p50);
        m.p99 = pick(&Result::p99);
        print("median", o, m);
    }
    ACE::fini();
    return rc;
}

// The listening endpoint at the descriptor limit: waiting clients are turned
// away with a close instead of leaving the loop spinning on a listening
// socket that stays readable, and service resumes once descriptors are free.
#include "IPC/IPC_InetListener.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "support/ConnRecorders.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace ipctest;

namespace {

constexpr unsigned long kSentinel = 4242;

// A recording listener that also notes errno at each ConnectionAccepted.
class ErrnoListener : public RecordingListener {
public:
    std::vector<int> errnos;

protected:
    void ConnectionAccepted(int socket) override
    {
        errnos.push_back(errno);
        RecordingListener::ConnectionAccepted(socket);
    }
};

// A blocking socket, not connected yet: made before the limit is lowered.
int newClient()
{
    return ::socket(AF_INET, SOCK_STREAM, 0);
}

bool connectTo(int fd, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// True when the peer has closed the connection: a read answers end of
// stream or a reset (accepted sockets inherit the listener's abortive
// linger).
bool seesClose(int fd)
{
    if (!WaitReadable(fd, 3000))
        return false;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The highest descriptor below the soft limit. Those at or above it (a memory
// checker keeps its own there) take no room from new ones, and a limit
// cannot be set above the hard one to cover them.
int highestOpenDescriptor()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const int bound = limit.rlim_cur < 4096 ? static_cast<int>(limit.rlim_cur) : 4096;
    int highest = 0;
    for (int fd = 0; fd < bound; ++fd)
        if (IsOpen(fd))
            highest = fd;
    return highest;
}

// While alive, this process can open no new descriptor except `free` ones:
// every number up to the highest open descriptor is filled and the soft limit
// is set `free` above it, so the layout the process inherited (holes or none)
// does not change what is left.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int free = 0)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int highest = highestOpenDescriptor();
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(highest + 1);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int i = 0; i <= highest; ++i) {
            const int fd = ::open("/dev/null", O_RDONLY);
            if (fd < 0)
                break;
            fillers_.push_back(fd);
        }
        low.rlim_cur = static_cast<rlim_t>(highest + 1 + free);
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~DescriptorLimit() { lift(); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    void lift()
    {
        for (int fd : fillers_)
            ::close(fd);
        fillers_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

// Makes every virtual call of an accept once while descriptors are free: a
// sanitizer's type check needs a pipe the first time it meets a class, and
// at the limit it would take the failed pipe for a bad object.
void warmUp()
{
    ErrnoListener listener;
    if (listener.Init(0) != 0)
        return;
    const int client = newClient();
    if (connectTo(client, LocalPort(static_cast<int>(listener.lastSelected))) &&
        WaitReadable(static_cast<int>(listener.lastSelected), 2000))
        listener.NetEvent(listener.lastSelected, Vsk_Listener::IN);
    ::close(client);
    listener.Terminate();
}

}  // namespace

// Out of descriptors with three clients waiting: one input event closes all
// three, hands over -1 once with errno EMFILE, writes one record and sets no
// code; the listening socket is no longer readable, the spare is taken
// again, and once descriptors are free the next client is accepted.
TEST(ListenerLimits, WaitingClientsAreClosedOnceAtTheLimit)
{
    if (UnderMemoryChecker())
        GTEST_SKIP() << "the memory checker holds descriptors of its own below the limit";
    warmUp();
    LogCapture log(3);
    ErrnoListener listener;
    ASSERT_EQ(listener.Init(0), 0);
    const SOCKET s = listener.lastSelected;
    const int port = LocalPort(static_cast<int>(s));
    std::vector<int> clients{newClient(), newClient(), newClient()};
    const int before = OpenDescriptorCount();
    listener.events.clear();
    VskGError.Set(kSentinel);

    bool stillReadable = true;
    int rc = 0;
    {
        DescriptorLimit limit;
        for (int c : clients)
            ASSERT_TRUE(connectTo(c, port));
        rc = listener.NetEvent(s, Vsk_Listener::IN);
        stillReadable = WaitReadable(static_cast<int>(s), 0);
    }

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(listener.events, (std::vector<std::string>{AcceptedEntry(-1)}));
    EXPECT_EQ(listener.errnos, (std::vector<int>{EMFILE}));
    EXPECT_EQ(VskGError.Get(), kSentinel);
    EXPECT_TRUE(listener.errors.empty());
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].severity, 3);
    EXPECT_EQ(log.records()[0].function, "IPC_InetListener::NetEvent");
    EXPECT_EQ(log.records()[0].text, "NetEvent: out of descriptors (errno " + std::to_string(EMFILE) +
                                         "): closed 3 waiting connection(s)\n");
    EXPECT_FALSE(stillReadable);
    for (int c : clients)
        EXPECT_TRUE(seesClose(c));
    EXPECT_EQ(OpenDescriptorCount(), before);

    const int next = newClient();
    ASSERT_TRUE(connectTo(next, port));
    ASSERT_TRUE(WaitReadable(static_cast<int>(s), 2000));
    EXPECT_EQ(listener.NetEvent(s, Vsk_Listener::IN), 0);
    ASSERT_EQ(listener.accepted.size(), 2u);
    EXPECT_GE(listener.accepted.back(), 0);
    for (int c : clients)
        ::close(c);
    ::close(next);
    listener.Terminate();
}

// Without a spare (none could be opened in Init) a failed accept is handed
// over as it is, each time, without a record: the client goes on waiting and
// is accepted once descriptors are free.
TEST(ListenerLimits, WithoutASpareAFailedAcceptIsHandedOverAsItIs)
{
    if (UnderMemoryChecker())
        GTEST_SKIP() << "the memory checker holds descriptors of its own below the limit";
    warmUp();
    LogCapture log(3);
    ErrnoListener listener;
    const int client = newClient();
    int rc = -1;
    int first = 0;
    {
        DescriptorLimit limit(1);  // room for the listening socket only
        rc = listener.Init(0);
        if (rc == 0) {
            connectTo(client, LocalPort(static_cast<int>(listener.lastSelected)));
            first = listener.NetEvent(listener.lastSelected, Vsk_Listener::IN);
        }
    }
    ASSERT_EQ(rc, 0);
    const SOCKET s = listener.lastSelected;
    EXPECT_EQ(first, 0);
    EXPECT_EQ(listener.events,
              (std::vector<std::string>{SelectEntry(s, Vsk_Listener::IN), AcceptedEntry(-1)}));
    EXPECT_EQ(listener.errnos, (std::vector<int>{EMFILE}));
    EXPECT_TRUE(log.records().empty());
    ASSERT_TRUE(WaitReadable(static_cast<int>(s), 0));
    EXPECT_EQ(listener.NetEvent(s, Vsk_Listener::IN), 0);
    ASSERT_EQ(listener.accepted.size(), 2u);
    EXPECT_GE(listener.accepted.back(), 0);
    ::close(client);
    listener.Terminate();
}

namespace {

// The service of the child process: echoes one byte per byte received on
// each accepted connection, closes a connection its client has left and
// reports that with one 'L' on `status`.
class EchoConnection : public Vsk_Listener {
public:
    EchoConnection(Vsk_EventLoop& loop, int fd, int status) : loop_(loop), fd_(fd), status_(status)
    {
        loop_.Select(this, static_cast<SOCKET>(fd_), IN);
    }
    ~EchoConnection() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int NetEvent(SOCKET, unsigned short) override
    {
        char c;
        const ssize_t n = ::read(fd_, &c, 1);
        if (n > 0)
            return ::write(fd_, &c, 1) == 1 ? 0 : -1;
        loop_.Select(this, static_cast<SOCKET>(fd_), NONE);
        ::close(fd_);
        fd_ = -1;
        const char left = 'L';
        return ::write(status_, &left, 1) == 1 ? 0 : -1;
    }

private:
    Vsk_EventLoop& loop_;
    int fd_;
    int status_;
};

class EchoService : public IPC_InetListener {
public:
    EchoService(Vsk_EventLoop& loop, int status) : loop_(loop), status_(status) {}
    int failedAccepts = 0;
    bool onlyOutOfDescriptors = true;

protected:
    void ConnectionAccepted(int socket) override
    {
        if (socket < 0) {
            ++failedAccepts;
            onlyOutOfDescriptors = onlyOutOfDescriptors && errno == EMFILE;
            return;
        }
        connections_.push_back(std::make_unique<EchoConnection>(loop_, socket, status_));
    }
    void Select(SOCKET socket, unsigned short conditions) override
    {
        loop_.Select(this, socket, conditions);
    }
    void Error() override {}

private:
    Vsk_EventLoop& loop_;
    int status_;
    std::vector<std::unique_ptr<EchoConnection>> connections_;
};

// What the child reports after its two seconds at the limit.
struct AtLimit {
    long long cpuMicros;
    int failedAccepts;
    int onlyOutOfDescriptors;
};

long long cpuMicros()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec +
           u.ru_stime.tv_usec;
}

constexpr int kHolders = 4;

// The child: listens, serves kHolders connections, then lowers its limit to
// the descriptors it holds, and serves until `control` ends. Reports on `status`: the port, one
// byte when at the limit, then its AtLimit after two seconds, then an 'L'
// per client that left.
[[noreturn]] void runService(int control, int status)
{
    Vsk_EventLoop loop;
    EchoService service(loop, status);
    if (service.Init(0) != 0)
        ::_exit(2);
    const int port = service.Port();
    if (::write(status, &port, sizeof port) != sizeof port)
        ::_exit(3);
    // One byte on `control`: the holders are served; its end: stop.
    struct Control : Vsk_Listener {
        int fd = -1;
        bool go = false;
        bool ended = false;
        int NetEvent(SOCKET, unsigned short) override
        {
            char c;
            if (::read(fd, &c, 1) == 1)
                go = true;
            else
                ended = true;
            return 0;
        }
    } controlWatch;
    controlWatch.fd = control;
    loop.Select(&controlWatch, static_cast<SOCKET>(control), Vsk_Listener::IN);
    if (!loop.RunUntil([&] { return controlWatch.go; }, std::chrono::seconds(10)))
        ::_exit(6);
    // The holders are served, every class has been called once (see
    // warmUp()), and the holders' descriptors take all the room below the
    // new limit: every further accept fails with EMFILE.
    const int highest = highestOpenDescriptor();
    rlimit low{};
    ::getrlimit(RLIMIT_NOFILE, &low);
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
        ::_exit(4);
    for (int fd = 0; fd < highest; ++fd)
        if (!IsOpen(fd) && ::open("/dev/null", O_RDONLY) < 0)
            ::_exit(5);
    const char atLimit = 'R';
    if (::write(status, &atLimit, 1) != 1)
        ::_exit(7);
    const long long start = cpuMicros();
    loop.RunUntil([] { return false; }, std::chrono::seconds(2));
    const AtLimit report{cpuMicros() - start, service.failedAccepts, service.onlyOutOfDescriptors ? 1 : 0};
    if (::write(status, &report, sizeof report) != sizeof report)
        ::_exit(8);
    loop.RunUntil([&] { return controlWatch.ended; }, std::chrono::seconds(20));
    loop.Select(&controlWatch, static_cast<SOCKET>(control), Vsk_Listener::NONE);
    ::_exit(0);
}

// Reads exactly `length` bytes from a pipe, waiting at most 10 s for each part.
bool readFully(int fd, void* data, std::size_t length)
{
    char* p = static_cast<char*>(data);
    while (length > 0) {
        if (!WaitReadable(fd, 10000))
            return false;
        const ssize_t n = ::read(fd, p, length);
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// A byte sent comes back.
bool served(int fd, char c)
{
    char back = 0;
    return WriteAll(fd, &c, 1) && WaitReadable(fd, 3000) && ::read(fd, &back, 1) == 1 && back == c;
}

}  // namespace

// A service process at its descriptor limit, with clients waiting: it uses
// almost no processor time over two seconds, the waiting clients see their
// connections closed, and after two clients leave a new one is served.
TEST(ListenerLimits, ServiceAtItsLimitDoesNotSpin)
{
    int control[2];
    int status[2];
    ASSERT_EQ(::pipe(control), 0);
    ASSERT_EQ(::pipe(status), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(control[1]);
        ::close(status[0]);
        runService(control[0], status[1]);
    }
    ::close(control[0]);
    ::close(status[1]);

    int port = 0;
    ASSERT_TRUE(readFully(status[0], &port, sizeof port));
    std::vector<int> holders;
    for (int i = 0; i < kHolders; ++i) {
        holders.push_back(newClient());
        ASSERT_TRUE(connectTo(holders.back(), port));
        ASSERT_TRUE(served(holders.back(), 'h'));
    }
    ASSERT_EQ(::write(control[1], "g", 1), 1);
    char atLimit = 0;
    ASSERT_TRUE(readFully(status[0], &atLimit, 1));

    std::vector<int> waiting;
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(newClient());
        ASSERT_TRUE(connectTo(waiting.back(), port));
    }
    for (int c : waiting)
        EXPECT_TRUE(seesClose(c));

    AtLimit report{};
    ASSERT_TRUE(readFully(status[0], &report, sizeof report));
    EXPECT_LT(report.cpuMicros, 100000);
    EXPECT_GT(report.failedAccepts, 0);
    EXPECT_EQ(report.onlyOutOfDescriptors, 1);

    ::close(holders[0]);
    ::close(holders[1]);
    char left[2] = {};
    ASSERT_TRUE(readFully(status[0], left, 2));
    EXPECT_EQ(std::string(left, 2), "LL");
    const int next = newClient();
    ASSERT_TRUE(connectTo(next, port));
    EXPECT_TRUE(served(next, 'n'));

    ::close(control[1]);
    int exitStatus = 0;
    ASSERT_EQ(::waitpid(child, &exitStatus, 0), child);
    EXPECT_TRUE(WIFEXITED(exitStatus));
    EXPECT_EQ(WEXITSTATUS(exitStatus), 0);
    for (int c : waiting)
        ::close(c);
    for (std::size_t i = 2; i < holders.size(); ++i)
        ::close(holders[i]);
    ::close(next);
    ::close(status[0]);
}

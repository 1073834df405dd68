// The example programs as processes against hostile and careless peers, over
// real loopback sockets: the body budget, the deadlines, back-pressure
// towards a peer that never reads, a half-close after a request, and the
// command line. Memory is the server's resident set (/proc/PID/status).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned long long kMiB = 1ULL << 20;

// AddressSanitizer keeps released memory in quarantine and adds its shadow:
// there the resident set says nothing about what the server holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryTells = false;
#else
constexpr bool kResidentMemoryTells = true;
#endif

#ifdef ECHO_SERVER_PATH
const char* const kEchoServer = ECHO_SERVER_PATH;
const char* const kEchoClient = ECHO_CLIENT_PATH;
const char* const kIpcDemo = IPC_DEMO_PATH;
#else
const char* const kEchoServer = nullptr;
const char* const kEchoClient = nullptr;
const char* const kIpcDemo = nullptr;
#endif

// A program run with its standard output and error in files; killed and
// reaped on destruction if it is still running.
class Program {
public:
    // `environment` holds "NAME=value" entries added to the program's own.
    Program(const char* path, const std::vector<std::string>& args, bool holdStdin = false,
            const std::vector<std::string>& environment = {})
    {
        char dir[] = "/tmp/test_examples.XXXXXX";
        if (::mkdtemp(dir) != nullptr)
            dir_ = dir;
        int in[2] = {-1, -1};
        if (holdStdin && ::pipe(in) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (holdStdin) {
                ::dup2(in[0], 0);
                ::close(in[0]);
                ::close(in[1]);
            }
            for (const std::string& e : environment)
                ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(path));
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(path, argv.data());
            ::_exit(127);
        }
        if (holdStdin) {
            ::close(in[0]);
            stdin_ = in[1];
        }
    }
    ~Program()
    {
        if (stdin_ >= 0)
            ::close(stdin_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::unlink((dir_ + "/out").c_str());
        ::unlink((dir_ + "/err").c_str());
        ::rmdir(dir_.c_str());
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t Pid() const { return pid_; }
    std::string Out() const { return read("/out"); }
    std::string Err() const { return read("/err"); }

    // The exit status, waiting at most `limit` (a hang guard); -1 if it did
    // not exit by itself.
    int Wait(std::chrono::seconds limit = std::chrono::seconds(20))
    {
        const Clock::time_point end = Clock::now() + limit;
        int status = 0;
        while (pid_ > 0 && Clock::now() < end) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(10000);
        }
        return -1;
    }

private:
    std::string read(const char* name) const
    {
        std::ifstream f(dir_ + name);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::string dir_;
    pid_t pid_ = -1;
    int stdin_ = -1;
};

// echo_server with the given options, and the port it listens on.
class EchoServer {
public:
    explicit EchoServer(std::vector<std::string> options, const std::vector<std::string>& environment = {})
    {
        options.insert(options.begin(), {"--port", "0"});
        program_ = std::make_unique<Program>(kEchoServer, options, true, environment);
        const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
        while (port_ == 0 && Clock::now() < end) {
            const std::string out = program_->Out();
            if (std::sscanf(out.c_str(), "listening on port %d", &port_) != 1)
                ::usleep(10000);
        }
    }

    int Port() const { return port_; }
    Program& Process() { return *program_; }

    // Resident memory in bytes.
    unsigned long long Rss() const
    {
        std::ifstream f("/proc/" + std::to_string(program_->Pid()) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
        return 0;
    }

private:
    std::unique_ptr<Program> program_;
    int port_ = 0;
};

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A file descriptor closed on destruction.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string header(std::uint32_t type, std::uint32_t length)
{
    const unsigned char h[12] = {0x58,
                                 0x35,
                                 0x54,
                                 0x88,
                                 static_cast<unsigned char>(type >> 24),
                                 static_cast<unsigned char>(type >> 16),
                                 static_cast<unsigned char>(type >> 8),
                                 static_cast<unsigned char>(type),
                                 static_cast<unsigned char>(length >> 24),
                                 static_cast<unsigned char>(length >> 16),
                                 static_cast<unsigned char>(length >> 8),
                                 static_cast<unsigned char>(length)};
    return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

std::string message(std::uint32_t type, const std::string& body)
{
    return header(type, static_cast<std::uint32_t>(body.size())) + body;
}

bool sendAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything the peer sends until it closes; `closed` tells whether the end
// came before the hang guard.
std::string readToEnd(int fd, bool& closed, std::chrono::seconds limit = std::chrono::seconds(10))
{
    std::string got;
    closed = false;
    const Clock::time_point end = Clock::now() + limit;
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);  // a socket or a pipe
        if (n <= 0) {
            closed = true;
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Whether the peer has closed (an end of stream or a reset) without waiting.
bool peerClosed(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// One request and its echo over a fresh connection.
bool echoes(int fd, const std::string& body)
{
    const std::string request = message(7, body);
    if (!sendAll(fd, request))
        return false;
    std::string got;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    while (got.size() < request.size() && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got == request;
}

int countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class ExamplesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (kEchoServer == nullptr)
            GTEST_SKIP() << "the examples are not part of this build";
    }
};

// 100 peers announce 16 MiB each and send 11 bytes of it: with a budget of
// 56 MiB the server holds three bodies, refuses the other 97 before
// allocating anything, and its resident memory grows by less than the budget.
TEST_F(ExamplesTest, BodyBudgetBoundsMemoryOfAnnouncedBodies)
{
    const unsigned long long budget = 56 * kMiB;
    EchoServer server({"--budget", std::to_string(budget)});
    ASSERT_NE(server.Port(), 0);
    const unsigned long long before = server.Rss();

    std::vector<Fd> peers;
    const std::string start = header(1, 16 * kMiB) + std::string(11, 'x');
    for (int i = 0; i < 100; ++i) {
        peers.emplace_back(connectTo(server.Port()));
        ASSERT_GE(peers.back().get(), 0);
        ASSERT_TRUE(sendAll(peers.back().get(), start));
    }
    int closed = 0;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
    while (closed < 97 && Clock::now() < end) {
        closed = 0;
        for (const Fd& p : peers)
            closed += peerClosed(p.get()) ? 1 : 0;
        ::usleep(20000);
    }
    const unsigned long long grown = server.Rss() - before;
    RecordProperty("rss_growth_bytes", std::to_string(grown));
    EXPECT_EQ(closed, 97) << "peers refused by the budget";
    if (kResidentMemoryTells) {
        EXPECT_LE(grown, budget) << "resident memory grew by " << grown / kMiB << " MiB";
    }
    EXPECT_EQ(countOf(server.Process().Err(), "beyond the budget of 58720256 bytes"), 97);

    // Their memory returns to the budget: a whole message of the largest size
    // is served once the held peers have gone.
    peers.clear();
    const Clock::time_point again = Clock::now() + std::chrono::seconds(20);
    bool served = false;
    while (!served && Clock::now() < again) {
        Fd peer(connectTo(server.Port()));
        served = echoes(peer.get(), std::string(16 * kMiB, 'y'));
    }
    EXPECT_TRUE(served);
}

// The deadlines, each on a server of its own: a message that has started
// and stalls is closed at its deadline (in its body or already in its
// header), a connection that waits for its next message is closed at the
// idle deadline; and a peer that keeps talking, or a server without an
// idle deadline, keeps its connection.
TEST_F(ExamplesTest, StalledMessagesAndIdleConnectionsAreClosedAtTheirDeadline)
{
    struct Case {
        const char* scenario;
        std::vector<std::string> options;
        std::string sent;  // then nothing more
        const char* record;
    };
    const Case cases[] = {
        {"a body that stops", {"--body-timeout", "1"}, header(1, 1000) + std::string(11, 'x'),
         "message not complete 1 s after it started"},
        {"a header that stops", {"--body-timeout", "1"}, header(1, 1000).substr(0, 5),
         "message not complete 1 s after it started"},
        {"a connection that waits", {"--idle-timeout", "1"}, "", "connection idle for 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--max-message", "4096"});
        // Severity 6 shows the closing notice of an idle connection.
        EchoServer server(options, {"VSK_LOG_LEVEL=6"});
        ASSERT_NE(server.Port(), 0);
        Fd stalled(connectTo(server.Port()));
        Fd quiet(connectTo(server.Port()));
        Fd talking(connectTo(server.Port()));
        ASSERT_TRUE(sendAll(stalled.get(), c.sent));
        bool closed = false;
        // The talking peer sends a message every 200 ms until the stalled one
        // has been closed: activity keeps a connection, however short the
        // pauses between its messages.
        const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
        int talks = 0;
        while (!closed && Clock::now() < end) {
            ASSERT_TRUE(echoes(talking.get(), "ping")) << "message " << talks;
            ++talks;
            ::usleep(200000);
            closed = peerClosed(stalled.get());
        }
        EXPECT_TRUE(closed);
        EXPECT_NE(server.Process().Err().find(c.record), std::string::npos) << server.Process().Err();
        if (c.options[0] == "--idle-timeout") {
            bool quietClosed = false;
            readToEnd(quiet.get(), quietClosed);
            EXPECT_TRUE(quietClosed);
        } else {
            // Without an idle deadline a connection that says nothing is kept.
            EXPECT_TRUE(echoes(quiet.get(), "late"));
        }
    }
}

// A peer that sends 4 MiB requests and never reads: with a limit of 10 MiB
// of echoes the server stops reading after the third, so its memory grows by
// no more than the limit plus one message, and it goes on serving others.
TEST_F(ExamplesTest, PeerThatNeverReadsHoldsAtMostTheQueueLimitAndOneMessage)
{
    const unsigned long long limit = 10 * kMiB, size = 4 * kMiB;
    EchoServer server({"--queue-limit", std::to_string(limit)});
    ASSERT_NE(server.Port(), 0);
    const unsigned long long before = server.Rss();

    Fd greedy(connectTo(server.Port()));
    ASSERT_GE(greedy.get(), 0);
    ::fcntl(greedy.get(), F_SETFL, O_NONBLOCK);
    const std::string request = message(2, std::string(size, 'z'));
    // Sends until nothing more is taken for a second: the server has stopped
    // reading. 60 requests are far more than the limit and the socket
    // buffers of both sides together.
    bool stalled = false;
    for (int i = 0; i < 60 && !stalled; ++i) {
        std::size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n = ::send(greedy.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
            pollfd p{greedy.get(), POLLOUT, 0};
            if (::poll(&p, 1, 1000) == 0) {
                stalled = true;
                break;
            }
        }
    }
    ASSERT_TRUE(stalled) << "the server read every request";
    const unsigned long long grown = server.Rss() - before;
    RecordProperty("rss_growth_bytes", std::to_string(grown));
    if (kResidentMemoryTells) {
        EXPECT_LE(grown, limit + size) << "resident memory grew by " << grown / kMiB << " MiB";
    }

    Fd other(connectTo(server.Port()));
    EXPECT_TRUE(echoes(other.get(), "still serving"));
}

// A peer that sends its requests and ends its sending side in the same
// breath gets every echo it is owed, then the end; an end inside a message
// ends the connection at once, without a reply.
TEST_F(ExamplesTest, HalfCloseAfterRequestsGetsEveryEcho)
{
    struct Case {
        const char* scenario;
        std::string sent;
        std::string expected;
    };
    const std::string hello = message(7, "hello");
    const std::string big = message(0xFFFFFFFF, std::string(1 << 20, 'b'));
    const std::string empty = message(0xFFFFFFFF, "");
    const Case cases[] = {
        {"one request", hello, hello},
        {"three requests, one of them empty", hello + empty + hello, hello + empty + hello},
        {"a request of 1 MiB", big, big},
        {"nothing at all", "", ""},
        {"an end inside a header", hello.substr(0, 5), ""},
        {"an end inside a body", hello.substr(0, 14), ""},
    };
    EchoServer server({});
    ASSERT_NE(server.Port(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        Fd peer(connectTo(server.Port()));
        ASSERT_GE(peer.get(), 0);
        ASSERT_TRUE(sendAll(peer.get(), c.sent));
        ASSERT_EQ(::shutdown(peer.get(), SHUT_WR), 0);
        bool closed = false;
        const std::string got = readToEnd(peer.get(), closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(got.size(), c.expected.size());
        EXPECT_TRUE(got == c.expected);
    }
}

std::size_t openDescriptors(pid_t pid)
{
    std::size_t n = 0;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return 0;
    while (const dirent* e = ::readdir(dir))
        n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
    return n;
}

// A port of 127.0.0.1 that is free now: bound with port 0, read back and
// released.
int freeLoopbackPort()
{
    Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&sa), &length) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

// The demo's service as the demo starts it, under a ports file of its own
// that names a free port for "echo": it opens its listener by that name,
// reports its port over a pipe when it listens, and its failure records
// when it ends.
class DemoService {
public:
    explicit DemoService(const std::vector<std::string>& options = {})
    {
        char root[] = "/tmp/test_examples_root.XXXXXX";
        if (::mkdtemp(root) == nullptr)
            return;
        root_ = root;
        ::mkdir((root_ + "/cfg").c_str(), 0700);
        ::mkdir((root_ + "/cfg/Vsk").c_str(), 0700);
        listed_ = freeLoopbackPort();
        std::ofstream((root_ + "/cfg/Vsk/ports").c_str()) << "echo = " << listed_ << "\n";
        int report[2];
        if (::pipe(report) != 0)
            return;
        program_ = std::make_unique<Program>(
            kIpcDemo, withReport(options, report[1]), false,
            std::vector<std::string>{"VSK_LOG_LEVEL=6", "VOSKE_ROOT=" + root_});
        ::close(report[1]);
        report_ = report[0];
        std::string line;
        char c = 0;
        while (c != '\n') {
            pollfd p{report_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0 || ::read(report_, &c, 1) != 1)
                return;
            line += c;
        }
        port_ = std::atoi(line.c_str());
    }
    ~DemoService()
    {
        if (report_ >= 0)
            ::close(report_);
        program_.reset();
        ::unlink((root_ + "/cfg/Vsk/ports").c_str());
        ::rmdir((root_ + "/cfg/Vsk").c_str());
        ::rmdir((root_ + "/cfg").c_str());
        ::rmdir(root_.c_str());
    }
    DemoService(const DemoService&) = delete;
    DemoService& operator=(const DemoService&) = delete;

    int Port() const { return port_; }
    // The port the ports file names.
    int Listed() const { return listed_; }
    pid_t Pid() const { return program_->Pid(); }
    std::string Err() const { return program_->Err(); }

    // Ends it as the demo does (SIGTERM) and answers what it reported.
    std::string Stop()
    {
        ::kill(program_->Pid(), SIGTERM);
        bool closed = false;
        const std::string report = readToEnd(report_, closed);
        program_->Wait();
        return report;
    }

private:
    static std::vector<std::string> withReport(std::vector<std::string> options, int fd)
    {
        options.insert(options.begin(), {"--service", "--report-fd", std::to_string(fd)});
        return options;
    }

    std::string root_;
    std::unique_ptr<Program> program_;
    int report_ = -1;
    int port_ = 0;
    int listed_ = 0;
};

// The demo's service on its reactor: 1,100 clients at once, beyond the
// 1,024 handles of a select()-based one, each get their echo, and no
// descriptor stays open once they have gone.
TEST_F(ExamplesTest, DemoServiceServesMoreThan1024Connections)
{
    constexpr int kClients = 1100;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < kClients + 100)
        GTEST_SKIP() << "the hard descriptor limit is " << limit.rlim_max;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    DemoService service;
    const int port = service.Port();
    ASSERT_GT(port, 0);
    const std::size_t idle = openDescriptors(service.Pid());

    std::vector<Fd> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(connectTo(port));
        ASSERT_GE(clients.back().get(), 0) << "client " << i;
    }
    const std::string request = message(5, "abc");
    for (const Fd& client : clients)
        ASSERT_TRUE(sendAll(client.get(), request));
    // Every client waits under one hang guard, so that unserved ones fail
    // the test at once rather than one guard after the other.
    std::vector<std::string> replies(clients.size());
    int echoed = 0;
    const Clock::time_point guard = Clock::now() + std::chrono::seconds(10);
    while (echoed < kClients && Clock::now() < guard) {
        std::vector<pollfd> waiting;
        for (std::size_t i = 0; i < clients.size(); ++i)
            if (replies[i].size() < request.size())
                waiting.push_back({clients[i].get(), POLLIN, 0});
        if (::poll(waiting.data(), waiting.size(), 100) <= 0)
            continue;
        for (std::size_t i = 0, w = 0; i < clients.size(); ++i) {
            if (replies[i].size() >= request.size())
                continue;
            if ((waiting[w++].revents & POLLIN) == 0)
                continue;
            char buffer[64];
            const ssize_t n = ::recv(clients[i].get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                replies[i].append(buffer, static_cast<std::size_t>(n));
            else
                replies[i] = std::string(request.size(), '\0');  // closed: never its echo
            echoed += replies[i] == request ? 1 : 0;
        }
    }
    EXPECT_EQ(echoed, kClients);
    clients.clear();

    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    while (openDescriptors(service.Pid()) > idle && Clock::now() < end)
        ::usleep(20000);
    EXPECT_EQ(openDescriptors(service.Pid()), idle);
}

// Clients of the demo's service that leave between messages, also right
// after a request (a half-close), are clean ends: each gets its echoes, the
// service logs a notice and counts no failure. One that leaves inside a body
// is the one failure it reports.
TEST_F(ExamplesTest, DemoServiceCountsBrokenEndsNotCleanOnes)
{
    struct Case {
        const char* scenario;
        std::string sent;  // then the end of the sending side
        std::string expected;
    };
    const std::string request = message(5, "abc");
    const Case cases[] = {
        {"no message at all", "", ""},
        {"after a request, in the same breath", request, request},
        {"after three requests", request + request + request, request + request + request},
        {"inside a body", request.substr(0, 14), ""},
    };
    DemoService service;
    ASSERT_GT(service.Port(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        Fd client(connectTo(service.Port()));
        ASSERT_GE(client.get(), 0);
        ASSERT_TRUE(sendAll(client.get(), c.sent));
        ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
        bool closed = false;
        EXPECT_TRUE(readToEnd(client.get(), closed) == c.expected);
        EXPECT_TRUE(closed);
    }
    const std::string report = service.Stop();
    EXPECT_EQ(report.rfind("failures 1\n", 0), 0u) << report;
    EXPECT_NE(report.find("<code=121011>"), std::string::npos) << report;
    EXPECT_EQ(countOf(service.Err(), "Client ended the connection between messages"), 3) << service.Err();
}

// The demo's service opens its listener by the name in the ports file: it
// listens at the port listed for "echo", on 127.0.0.1 only, and serves there.
TEST_F(ExamplesTest, DemoServiceListensOnItsNamedPortOfLoopbackOnly)
{
    DemoService service;
    ASSERT_GT(service.Listed(), 0);
    EXPECT_EQ(service.Port(), service.Listed());
    Fd client(connectTo(service.Port()));
    ASSERT_GE(client.get(), 0);
    EXPECT_TRUE(echoes(client.get(), "by name"));

    Fd other(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(service.Port()));
    sa.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2: loopback, but not the address listened on
    EXPECT_NE(::connect(other.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
}

// The demo's service checks its deadlines from a reactor timer: a body that
// stops and a connection that says nothing are closed, each with its record,
// while a client that keeps talking is served.
TEST_F(ExamplesTest, DemoServiceClosesStalledBodiesAndIdleConnections)
{
    DemoService service({"--body-timeout", "1", "--idle-timeout", "2"});
    ASSERT_GT(service.Port(), 0);
    Fd stalled(connectTo(service.Port()));
    Fd quiet(connectTo(service.Port()));
    Fd talking(connectTo(service.Port()));
    ASSERT_TRUE(sendAll(stalled.get(), header(1, 1000) + std::string(11, 'x')));
    bool stalledClosed = false, quietClosed = false;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    int talks = 0;
    while (!(stalledClosed && quietClosed) && Clock::now() < end) {
        ASSERT_TRUE(echoes(talking.get(), "ping")) << "message " << talks;
        ++talks;
        ::usleep(200000);
        stalledClosed = stalledClosed || peerClosed(stalled.get());
        quietClosed = quietClosed || peerClosed(quiet.get());
    }
    EXPECT_TRUE(stalledClosed);
    EXPECT_TRUE(quietClosed);
    EXPECT_TRUE(echoes(talking.get(), "still here"));
    EXPECT_NE(service.Err().find("Connection idle for 2 s"), std::string::npos) << service.Err();
    const std::string report = service.Stop();
    EXPECT_NE(report.find("Body not complete 1 s after its header"), std::string::npos) << report;
}

// Every example's --help prints its usage to standard output and exits 0; a
// port that is not a number is refused with a message and exit status 2.
TEST_F(ExamplesTest, CommandLine)
{
    struct Case {
        const char* program;
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* out;  // expected in standard output
        const char* err;  // expected in standard error
    };
    const Case cases[] = {
        {kEchoServer, "echo_server", {"--help"}, 0, "usage: echo_server", ""},
        {kEchoClient, "echo_client", {"--help"}, 0, "usage: echo_client", ""},
        {kIpcDemo, "ipc_demo", {"--help"}, 0, "usage: ipc_demo", ""},
        {kEchoServer, "echo_server", {"--port", "abc"}, 2, "", "bad value for --port: \"abc\""},
        {kEchoClient, "echo_client", {"--port", "abc"}, 2, "", "bad value for --port: \"abc\""},
        {kIpcDemo, "ipc_demo", {"--port", "abc"}, 2, "", "bad value for --port: \"abc\""},
        {kEchoClient, "echo_client", {}, 2, "", "--port is required"},
        {kEchoServer, "echo_server", {"--budget"}, 2, "", "missing value for --budget"},
        {kEchoServer, "echo_server", {"--queue-limit", "-1"}, 2, "", "bad value for --queue-limit"},
        {kIpcDemo, "ipc_demo", {"--service", "--report-fd", "1", "--port", "4711"}, 2, "",
         "--service takes its port from the ports file"},
    };
    for (const Case& c : cases) {
        std::string words;
        for (const std::string& a : c.args)
            words += " " + a;
        SCOPED_TRACE(std::string(c.name) + words);
        Program program(c.program, c.args);
        EXPECT_EQ(program.Wait(), c.status);
        EXPECT_NE(program.Out().find(c.out), std::string::npos) << program.Out();
        EXPECT_NE(program.Err().find(c.err), std::string::npos) << program.Err();
        if (c.status == 0)
            EXPECT_EQ(program.Err(), "");
        else
            EXPECT_EQ(program.Out(), "");
    }
}

}  // namespace

// The shared attack driver: one table of hostile peers played as real
// processes over loopback against each example server (service_echo_server,
// echo_server, and the demo's service inside ipc_demo), with the same
// outcomes asserted for each: resets, bad magic, an oversize header, a
// half-close, a slow writer, many clients, announced bodies that never come
// beside an honest client, silent half-headers and silent connections at a
// low descriptor limit, and a peer that sends tiny messages and never reads.
// Deadlines are short option values given here; the server's resident
// memory and the run's times are reported as test properties beside the
// stated worst cases.
//
//   service_examples_e2e KIND SERVER CLIENT [gtest options]
//   KIND: service, echo or demo
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string kind, serverPath, clientPath;

using Clock = std::chrono::steady_clock;
constexpr unsigned long long kMiB = 1ull << 20;

// Under the sanitizers (the programs are built the same way) the resident
// set says nothing about what a server holds (quarantine, shadow), and at
// the descriptor limit their own checks of memory, which need a pipe, fail
// and report errors that did not happen.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A port free on 127.0.0.1 right now (for the demo's ports file).
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Runs a program; answers its exit status, or -1.
int run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The example server as a child process with its standard output and error
// in pipes; SIGTERM ends it.
class ServerProcess {
public:
    // `descriptors` > 0 runs it with that descriptor limit, soft and hard.
    explicit ServerProcess(std::vector<std::string> extra, int descriptors = 0)
    {
        // Standard error goes to a file: a pipe nobody reads while the attack
        // runs would fill with the records of its refusals and hold the
        // server in a write.
        int in[2], out[2];
        char errName[] = "/tmp/ipc_e2e_err_XXXXXX";
        err_ = ::mkstemp(errName);
        if (err_ < 0 || ::pipe(in) != 0 || ::pipe(out) != 0)
            return;
        ::unlink(errName);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_, 2);
        for (int fd : {in[0], in[1], out[0], out[1], err_})
            posix_spawn_file_actions_addclose(&actions, fd);
        std::vector<std::string> args;
        if (descriptors > 0)
            args = {"/bin/sh", "-c", "ulimit -n " + std::to_string(descriptors) + " && exec \"$0\" \"$@\""};
        args.push_back(serverPath);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            env.emplace_back(*e);
        if (kind == "demo") {
            // The service finds its port by name in a ports file of its own.
            char root[] = "/tmp/ipc_e2e_XXXXXX";
            if (::mkdtemp(root) != nullptr) {
                root_ = root;
                ::mkdir((root_ + "/cfg").c_str(), 0700);
                ::mkdir((root_ + "/cfg/Vsk").c_str(), 0700);
                std::ofstream(root_ + "/cfg/Vsk/ports") << "echo = " << freePort() << "\n";
                env.push_back("VOSKE_ROOT=" + root_);
            }
            args.insert(args.end(), {"--service", "--report-fd", "1", "--seconds", "600"});
        } else {
            args.insert(args.end(), {"--port", "0"});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv, envp;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];  // held open: echo_server --stdin-stop would end when its input does
        out_ = out[0];
        const std::string line = read_line(out_);
        if (std::sscanf(line.c_str(), "listening on port %d", &port_) != 1)
            std::sscanf(line.c_str(), "%d", &port_);
    }
    ~ServerProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(in_);
        ::close(out_);
        ::close(err_);
        if (!root_.empty())
            std::system(("rm -rf " + root_).c_str());
    }

    // Resident bytes of the server process (VmRSS).
    unsigned long long Rss() const
    {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
        return 0;
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int Port() const { return port_; }
    void Signal(int signum) const { ::kill(pid_, signum); }

    // SIGTERM (unless it has ended by itself), then its exit status and the
    // rest of its standard output.
    int Stop(std::string& output, bool terminate = true)
    {
        if (terminate)
            ::kill(pid_, SIGTERM);
        int status = 0;
        const bool ended = ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(out_, buffer, sizeof buffer)) > 0)
            output.append(buffer, static_cast<std::size_t>(n));
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string Errors()
    {
        std::string text;
        char buffer[4096];
        ssize_t n;
        ::lseek(err_, 0, SEEK_SET);
        while ((n = ::read(err_, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

private:
    static std::string read_line(int fd)
    {
        std::string line;
        char c;
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 10000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n')
            line.push_back(c);
        return line;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    int port_ = 0;
    std::string root_;
};

std::string wire(int type, const std::string& body)
{
    std::string m;
    for (std::uint32_t v : {0x58355488u, static_cast<std::uint32_t>(type),
                            static_cast<std::uint32_t>(body.size())})
        for (int shift = 24; shift >= 0; shift -= 8)
            m.push_back(static_cast<char>((v >> shift) & 0xff));
    return m + body;
}

// A blocking loopback connection with bounded reads.
class Peer : public ipctest::LoopbackSocket {
public:
    explicit Peer(int port) : LoopbackSocket(port) {}

    bool Write(const std::string& bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until `bytes` have come, the stream ends, or 10 s pass.
    std::string Read(std::size_t bytes = SIZE_MAX)
    {
        std::string got;
        char buffer[65536];
        pollfd p{fd_, POLLIN, 0};
        while (got.size() < bytes && ::poll(&p, 1, 10000) == 1) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // True when the stream ends (within 10 s) with nothing more.
    bool EndsNow() { return Read().empty(); }
    // The message comes back whole.
    bool Echoes(const std::string& message) { return Write(message) && Read(message.size()) == message; }
    void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    void Reset() { Close(true); }
};

const std::string kRequest = wire(7, "request");

// The example client against the example server, at two block sizes.
class ExampleRoundtrip : public ::testing::TestWithParam<const char*> {};

TEST_P(ExampleRoundtrip, EveryEchoIntact)
{
    if (kind == "demo")
        GTEST_SKIP() << "the demo's service ends with the demo, not after a count";
    // --count 1: the server ends by itself once it has seen the close.
    ServerProcess server({"--block", GetParam(), "--count", "1"});
    ASSERT_GT(server.Port(), 0);
    EXPECT_EQ(run({clientPath, "--port", std::to_string(server.Port()), "--block", GetParam(), "--count", "30"}), 0);
    std::string output;
    EXPECT_EQ(server.Stop(output, false), 0);
    EXPECT_EQ(output.substr(0, output.find('\n') + 1), "served 1 connections\n");
}

INSTANTIATE_TEST_SUITE_P(Blocks, ExampleRoundtrip, ::testing::Values("12", "64"));

// SIGTERM drains the server: a connection whose echo is still being
// written gets all of it and then a clean end (not a reset), an idle one a
// clean end, the listener is closed, and the server exits 0 having counted
// both (the demo's service reports no failure); service_echo_server's
// onClose reports neither as unclean.
TEST(ExampleStop, SigtermDrainsTheConnections)
{
    ServerProcess server({});
    ASSERT_GT(server.Port(), 0);
    Peer idle(server.Port());
    ASSERT_TRUE(idle.Echoes(kRequest));
    // Larger than every buffer between the two, the peer's kept small: most
    // of the echo is still in the server at the signal.
    ipctest::LoopbackSocket busy(server.Port(), 64 << 10);
    ASSERT_TRUE(busy.Connected());
    const std::string request = wire(9, std::string(8 * kMiB, 'd'));
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(busy.Fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << std::strerror(errno);
        sent += static_cast<std::size_t>(n);
    }
    pollfd started{busy.Fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&started, 1, 10000), 1);  // the echo has begun: the request is in

    server.Signal(SIGTERM);
    std::string got;
    ssize_t last = 0;
    char buffer[65536];
    for (pollfd p{busy.Fd(), POLLIN, 0}; ::poll(&p, 1, 10000) == 1;) {
        last = ::recv(busy.Fd(), buffer, sizeof buffer, 0);
        if (last <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(last));
    }
    EXPECT_EQ(last, 0) << (last < 0 ? std::strerror(errno) : "no end");
    EXPECT_EQ(got.size(), request.size());
    EXPECT_TRUE(got == request);
    EXPECT_TRUE(idle.EndsNow());
    std::string output;
    EXPECT_EQ(server.Stop(output, false), 0) << server.Errors();
    if (kind == "demo")
        EXPECT_EQ(output.substr(0, output.find('\n') + 1), "failures 0\n") << output;
    else
        EXPECT_EQ(output.substr(0, output.find('\n') + 1), "served 2 connections\n");
    EXPECT_FALSE(Peer(server.Port()).Connected()) << "still listening";
    if (kind == "service") {
        EXPECT_EQ(server.Errors().find("connection "), std::string::npos) << server.Errors();
    }
}

struct Hostile {
    const char* name;
    // Plays the peer; the server must go on serving afterwards.
    void (*play)(ServerProcess& server);
    const char* record;  // expected in service_echo_server's standard error, or ""
    std::vector<std::string> options;  // the server's, beside its defaults
    int descriptors = 0;               // the server's descriptor limit; 0: its own
    const char* counted = "";          // a refusal service_echo_server must count, or ""
};

// Connects until the request is echoed, at most `attempts` times: at the
// descriptor limit the listener turns a client away while it makes room.
bool servedWithin(int port, int attempts)
{
    for (int i = 0; i < attempts; ++i) {
        Peer p(port);
        if (p.Connected() && p.Echoes(kRequest))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A peer that sends messages of `body` and never reads: the server pauses
// its reading, and its resident memory grows by less than the stated worst
// case of one connection (32 MiB for sending, plus its fixed part).
void nonReader(ServerProcess& server, const std::string& body)
{
    const unsigned long long before = server.Rss();
    Peer p(server.Port());
    const int small = 16 << 10;
    ::setsockopt(p.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string burst;
    for (int i = 0; i < 4096; ++i)
        burst += wire(5, body);
    unsigned long long sent = 0;
    const Clock::time_point start = Clock::now();
    for (int round = 0; round < 100000; ++round) {
        pollfd q{p.Fd(), POLLOUT, 0};
        if (::poll(&q, 1, 1000) != 1)
            break;  // a second without room: the server no longer reads
        const ssize_t n = ::send(p.Fd(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0 && errno != EAGAIN)
            break;
        sent += n > 0 ? static_cast<unsigned long long>(n) : 0;
    }
    const unsigned long long grown = server.Rss() - before;
    ::testing::Test::RecordProperty("rss_growth_bytes", std::to_string(grown));
    std::printf("[ report   ] %s: non-reader, %llu messages of %zu bytes sent in %lld ms: resident +%.1f MiB (bound 32)\n",
                kind.c_str(), sent / (12 + body.size()), body.size(), msSince(start), static_cast<double>(grown) / kMiB);
    if (!kSanitized) {
        EXPECT_LT(grown, 33 * kMiB);
    }
}

const Hostile kHostile[] = {
    {"Reset",
     [](ServerProcess& server) {
         Peer p(server.Port());
         ASSERT_TRUE(p.Write(kRequest));
         EXPECT_EQ(p.Read(kRequest.size()), kRequest);
         p.Reset();
     },
     "Connection reset by peer", {}, 0},
    {"BadMagic",
     [](ServerProcess& server) {
         Peer p(server.Port());
         ASSERT_TRUE(p.Write(std::string(12, 'Z')));
         EXPECT_TRUE(p.EndsNow());
     },
     "IPC_ERR_BAD_MAGIC", {}, 0},
    {"OversizeHeader",
     [](ServerProcess& server) {
         Peer p(server.Port());
         ASSERT_TRUE(p.Write(wire(1, "").substr(0, 8) + std::string(4, '\xff')));
         EXPECT_TRUE(p.EndsNow());
     },
     "message of 4294967295 bytes exceeds the maximum of 16777216", {}, 0, "oversize"},
    {"HalfCloseAfterRequest",
     [](ServerProcess& server) {
         Peer p(server.Port());
         ASSERT_TRUE(p.Write(kRequest));
         p.ShutdownWrite();
         EXPECT_EQ(p.Read(), kRequest);
     },
     "", {}, 0},
    {"SlowWriter",
     [](ServerProcess& server) {
         Peer p(server.Port());
         std::string body(20000, '\0');
         for (std::size_t i = 0; i < body.size(); ++i)
             body[i] = static_cast<char>(i % 251);
         const std::string message = wire(3, body);
         for (std::size_t at = 0; at < message.size(); at += 1000) {
             ASSERT_TRUE(p.Write(message.substr(at, 1000)));
             std::this_thread::sleep_for(std::chrono::milliseconds(2));
         }
         EXPECT_EQ(p.Read(message.size()), message);
     },
     "", {}, 0},
    {"ManyClients",
     [](ServerProcess& server) {
         std::vector<std::unique_ptr<Peer>> peers;
         for (int i = 0; i < 200; ++i) {
             peers.push_back(std::make_unique<Peer>(server.Port()));
             ASSERT_TRUE(peers.back()->Connected());
         }
         for (std::size_t i = 0; i < peers.size(); ++i)
             ASSERT_TRUE(peers[i]->Write(wire(static_cast<int>(i), std::string(i * 10, 'm'))));
         for (std::size_t i = 0; i < peers.size(); ++i) {
             const std::string echo = wire(static_cast<int>(i), std::string(i * 10, 'm'));
             EXPECT_EQ(peers[i]->Read(echo.size()), echo) << "client " << i;
         }
     },
     "", {}, 0},
    // 500 peers announce 16 MiB each and send 11 bytes: resident memory
    // grows by less than 32 MiB, an honest client's 7-byte, 64 KiB and 1 MiB
    // messages come back intact while they hold their connections, and the
    // body deadline (2 s here) closes every one of them.
    {"AnnouncedBodiesNeverSent",
     [](ServerProcess& server) {
         const unsigned long long before = server.Rss();
         const Clock::time_point start = Clock::now();
         std::vector<std::unique_ptr<Peer>> peers;
         const std::string attack = wire(9, "").substr(0, 8) + std::string("\x01\x00\x00\x00", 4) + std::string(11, 'a');
         for (int i = 0; i < 500; ++i) {
             peers.push_back(std::make_unique<Peer>(server.Port()));
             ASSERT_TRUE(peers.back()->Connected() && peers.back()->Write(attack)) << "attacker " << i;
         }
         Peer honest(server.Port());
         for (std::size_t length : {std::size_t(7), std::size_t(64) << 10, std::size_t(1) << 20}) {
             std::string body(length, '\0');
             for (std::size_t i = 0; i < length; ++i)
                 body[i] = static_cast<char>(i * 131 + length);
             EXPECT_TRUE(honest.Echoes(wire(static_cast<int>(length), body))) << length << " bytes";
         }
         const long long honestMs = msSince(start);
         const unsigned long long grown = server.Rss() - before;
         ::testing::Test::RecordProperty("rss_growth_bytes", std::to_string(grown));
         ::testing::Test::RecordProperty("honest_done_ms", std::to_string(honestMs));
         std::printf("[ report   ] %s: 500 announced 16 MiB bodies: resident +%.1f MiB (bound 32), honest echoes "
                     "done after %lld ms\n",
                     kind.c_str(), static_cast<double>(grown) / kMiB, honestMs);
         if (!kSanitized) {
             EXPECT_LT(grown, 32 * kMiB);
         }
         for (auto& p : peers)
             EXPECT_TRUE(p->EndsNow());
         const long long closedMs = msSince(start);
         ::testing::Test::RecordProperty("attackers_closed_ms", std::to_string(closedMs));
         std::printf("[ report   ] %s: every attacker closed after %lld ms (body deadline 2000 ms)\n", kind.c_str(),
                     closedMs);
     },
     "", {"--body-timeout", "2"}, 0, "body-deadline"},
    // At a limit of 64 descriptors, 80 peers send 11 bytes of a header and
    // go silent: the header deadline (1 s) and eviction close them, and an
    // honest client is served.
    {"SilentHalfHeadersAtTheDescriptorLimit",
     [](ServerProcess& server) {
         std::vector<std::unique_ptr<Peer>> peers;
         for (int i = 0; i < 80; ++i) {
             peers.push_back(std::make_unique<Peer>(server.Port()));
             if (peers.back()->Connected())
                 peers.back()->Write(kRequest.substr(0, 11));
         }
         EXPECT_TRUE(servedWithin(server.Port(), 20));
         for (auto& p : peers)
             EXPECT_TRUE(p->EndsNow());
     },
     "", {"--header-timeout", "1"}, 64, "header-deadline"},
    // At a limit of 64 descriptors, 80 peers connect and say nothing: each
    // new client makes room by closing the one silent longest, so an honest
    // client is served.
    {"SilentConnectionsAtTheDescriptorLimit",
     [](ServerProcess& server) {
         std::vector<std::unique_ptr<Peer>> peers;
         for (int i = 0; i < 80; ++i)
             peers.push_back(std::make_unique<Peer>(server.Port()));
         EXPECT_TRUE(servedWithin(server.Port(), 20));
         int ended = 0;
         for (auto& p : peers) {
             pollfd q{p->Fd(), POLLIN, 0};
             ended += ::poll(&q, 1, 0) == 1 ? 1 : 0;
         }
         EXPECT_GT(ended, 0) << "no silent connection was closed";
     },
     "", {}, 64, "evicted"},
    {"NonReaderSendingEmptyMessages", [](ServerProcess& server) { nonReader(server, ""); }, "", {}, 0},
    {"NonReaderSending1ByteMessages", [](ServerProcess& server) { nonReader(server, "x"); }, "", {}, 0},
};

class ExampleHostilePeers : public ::testing::TestWithParam<Hostile> {};

TEST_P(ExampleHostilePeers, ServerGoesOnServing)
{
    if (kSanitized && GetParam().descriptors != 0)
        GTEST_SKIP() << "the sanitizers' own checks need descriptors at the limit";
    ServerProcess server(GetParam().options, GetParam().descriptors);
    ASSERT_GT(server.Port(), 0);
    GetParam().play(server);
    EXPECT_EQ(run({clientPath, "--port", std::to_string(server.Port()), "--count", "8"}), 0);
    std::string output;
    EXPECT_EQ(server.Stop(output), 0);
    const std::string errors = server.Errors();
    if (kind == "service" && *GetParam().record != '\0') {
        EXPECT_NE(errors.find(GetParam().record), std::string::npos) << errors;
    }
    // service_echo_server prints its refusals by reason at exit.
    if (kind == "service" && *GetParam().counted != '\0') {
        const std::size_t at = output.find(std::string(" ") + GetParam().counted + " ");
        ASSERT_NE(at, std::string::npos) << output;
        EXPECT_GT(std::strtoull(output.c_str() + at + std::strlen(GetParam().counted) + 2, nullptr, 10), 0u)
            << output;
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, ExampleHostilePeers, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile>& c) { return c.param.name; });

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: service_examples_e2e KIND SERVER CLIENT [gtest options]\n");
        return 2;
    }
    kind = argv[1];
    serverPath = argv[2];
    clientPath = argv[3];
    // 500 attackers and their honest neighbour need descriptors of their own.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return RUN_ALL_TESTS();
}

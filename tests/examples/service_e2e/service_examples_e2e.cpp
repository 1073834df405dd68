// The service examples as processes over loopback: the client against the
// server, and the server against hostile peers played here (resets, bad
// magic, an oversize header, a half-close, a slow writer, many clients).
//
//   service_examples_e2e SERVER CLIENT [gtest options]
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string serverPath, clientPath;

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
    explicit ServerProcess(std::vector<std::string> extra)
    {
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        std::vector<std::string> args{serverPath, "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        ::fcntl(err_, F_SETFL, O_NONBLOCK);
        const std::string line = read_line(out_);
        std::sscanf(line.c_str(), "listening on port %d", &port_);
    }
    ~ServerProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int Port() const { return port_; }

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
    int out_ = -1, err_ = -1;
    int port_ = 0;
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
    void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    void Reset() { Close(true); }
};

const std::string kRequest = wire(7, "request");

// The example client against the example server, at two block sizes.
class ExampleRoundtrip : public ::testing::TestWithParam<const char*> {};

TEST_P(ExampleRoundtrip, EveryEchoIntact)
{
    // --count 1: the server ends by itself once it has seen the close.
    ServerProcess server({"--block", GetParam(), "--count", "1"});
    ASSERT_GT(server.Port(), 0);
    EXPECT_EQ(run({clientPath, "--port", std::to_string(server.Port()), "--block", GetParam(), "--count", "30"}), 0);
    std::string output;
    EXPECT_EQ(server.Stop(output, false), 0);
    EXPECT_EQ(output, "served 1 connections\n");
}

INSTANTIATE_TEST_SUITE_P(Blocks, ExampleRoundtrip, ::testing::Values("12", "64"));

struct Hostile {
    const char* name;
    // Plays the peer; the server must go on serving afterwards.
    void (*play)(int port);
    const char* record;  // expected in the server's standard error, or ""
};

const Hostile kHostile[] = {
    {"Reset",
     [](int port) {
         Peer p(port);
         ASSERT_TRUE(p.Write(kRequest));
         EXPECT_EQ(p.Read(kRequest.size()), kRequest);
         p.Reset();
     },
     "Connection reset by peer"},
    {"BadMagic",
     [](int port) {
         Peer p(port);
         ASSERT_TRUE(p.Write(std::string(12, 'Z')));
         EXPECT_TRUE(p.EndsNow());
     },
     "IPC_ERR_BAD_MAGIC"},
    {"OversizeHeader",
     [](int port) {
         Peer p(port);
         ASSERT_TRUE(p.Write(wire(1, "").substr(0, 8) + std::string(4, '\xff')));
         EXPECT_TRUE(p.EndsNow());
     },
     "message of 4294967295 bytes exceeds the maximum of 16777216"},
    {"HalfCloseAfterRequest",
     [](int port) {
         Peer p(port);
         ASSERT_TRUE(p.Write(kRequest));
         p.ShutdownWrite();
         EXPECT_EQ(p.Read(), kRequest);
     },
     ""},
    {"SlowWriter",
     [](int port) {
         Peer p(port);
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
     ""},
    {"ManyClients",
     [](int port) {
         std::vector<std::unique_ptr<Peer>> peers;
         for (int i = 0; i < 200; ++i) {
             peers.push_back(std::make_unique<Peer>(port));
             ASSERT_TRUE(peers.back()->Connected());
         }
         for (std::size_t i = 0; i < peers.size(); ++i)
             ASSERT_TRUE(peers[i]->Write(wire(static_cast<int>(i), std::string(i * 10, 'm'))));
         for (std::size_t i = 0; i < peers.size(); ++i) {
             const std::string echo = wire(static_cast<int>(i), std::string(i * 10, 'm'));
             EXPECT_EQ(peers[i]->Read(echo.size()), echo) << "client " << i;
         }
     },
     ""},
};

class ExampleHostilePeers : public ::testing::TestWithParam<Hostile> {};

TEST_P(ExampleHostilePeers, ServerGoesOnServing)
{
    ServerProcess server({});
    ASSERT_GT(server.Port(), 0);
    GetParam().play(server.Port());
    EXPECT_EQ(run({clientPath, "--port", std::to_string(server.Port()), "--count", "8"}), 0);
    std::string output;
    EXPECT_EQ(server.Stop(output), 0);
    const std::string errors = server.Errors();
    if (*GetParam().record != '\0') {
        EXPECT_NE(errors.find(GetParam().record), std::string::npos) << errors;
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, ExampleHostilePeers, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile>& c) { return c.param.name; });

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: service_examples_e2e SERVER CLIENT [gtest options]\n");
        return 2;
    }
    serverPath = argv[1];
    clientPath = argv[2];
    return RUN_ALL_TESTS();
}

// ExampleProcesses.h: the example programs run as processes for the tests
// that attack them (test_examples_limits, test_examples_demo): the programs'
// paths, a process with its output in files, the echo server and the demo's
// service started as the tests need them, and the raw wire helpers of a
// hostile peer. Loopback only.
#pragma once

#include "support/Wire.h"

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

namespace example_processes {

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

inline int connectTo(int port)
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

// A header announcing `length` body bytes, without the body.
inline std::string header(std::uint32_t type, std::uint32_t length)
{
    return ipctest::Header(static_cast<int>(type), length);
}

inline std::string message(std::uint32_t type, const std::string& body)
{
    return header(type, static_cast<std::uint32_t>(body.size())) + body;
}

inline bool sendAll(int fd, const std::string& bytes)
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
inline std::string readToEnd(int fd, bool& closed, std::chrono::seconds limit = std::chrono::seconds(10))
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
inline bool peerClosed(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// One request and its echo over a fresh connection.
inline bool echoes(int fd, const std::string& body)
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

inline int countOf(const std::string& text, const std::string& what)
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

inline std::size_t openDescriptors(pid_t pid)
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
inline int freeLoopbackPort()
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

}  // namespace example_processes

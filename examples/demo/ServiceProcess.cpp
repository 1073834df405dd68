/*
 * Runs the service as a second process and prepares the ports file it looks itself up in.
 * FreeLoopbackPort() picks a number, TemporaryRoot::Create() writes it to the file and sets
 * VOSKE_ROOT, and ServiceProcess::Start() then forks; the environment has to be set by then,
 * because the child inherits it through execv(). One pipe carries both the port line that Start()
 * waits for and the closing report that Stop() collects, so Start() must leave everything after
 * the first newline unread.
 */
#include "ServiceProcess.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace demo {
namespace {

using Clock = std::chrono::steady_clock;

// The ports file the demo writes when no VOSKE_ROOT is given; %d is the
// port the service listens on.
constexpr char kDefaultPortsFile[] =
    "# Services on this host: name = TCP port on 127.0.0.1.\n"
    "# Written by ipc_demo; point VOSKE_ROOT at your own root to use yours.\n"
    "%s = %d\n";

}  // namespace

int ServiceProcess::Start(const ServiceLimits& limits, int seconds)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    // Built before the fork, so the child only has to pass pointers on. The descriptor travels as
    // text, 4 as "4", and stays open across execv() because pipe() sets no close-on-exec flag.
    const std::string fdText = std::to_string(fds[1]), maxText = std::to_string(limits.maxMessage),
                      secondsText = std::to_string(seconds), budgetText = std::to_string(limits.budget),
                      bodyText = std::to_string(limits.bodyTimeout), idleText = std::to_string(limits.idleTimeout),
                      headerText = std::to_string(limits.headerTimeout);
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (pid_ == 0) {
        ::close(fds[0]);
        // The service must not outlive the demo, however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const char* args[] = {"ipc_demo",         "--service",       "--report-fd",  fdText.c_str(),
                              "--max-message",    maxText.c_str(),   "--seconds",    secondsText.c_str(),
                              "--budget",         budgetText.c_str(), "--body-timeout", bodyText.c_str(),
                              "--idle-timeout",   idleText.c_str(),  "--header-timeout", headerText.c_str(),
                              nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(args));
        ::_exit(127);
    }
    ::close(fds[1]);
    // With the parent's copy of the write end closed, the service's exit can bring end of file;
    // otherwise readReport() would wait out its full time.
    report_ = fds[0];
    std::string line;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && Clock::now() < end) {
        pollfd p{report_, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop look at the deadline again; an interrupted
        // poll() is simply retried.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char c;
        // One byte at a time: what follows the line is the report at the end.
        if (::read(report_, &c, 1) != 1)
            break;
        line += c;
    }
    // A child that dies early closes the pipe, which ends the loop before the 10 s are up. pid_
    // stays set, so Stop() still reaps it.
    if (line.find('\n') == std::string::npos)
        return -1;
    return std::atoi(line.c_str());
}

int ServiceProcess::Stop()
{
    // Covers a service never started, a failed fork (pid_ is -1, which kill() would take as a
    // broadcast) and a repeated call, such as the destructor's after an explicit Stop().
    if (pid_ <= 0)
        return status_;
    ::kill(pid_, SIGTERM);
    // Read before waiting: a service blocked on a full pipe could not exit.
    readReport();
    int status = 0;
    pid_t done = 0;
    // Up to 50 tries 100 ms apart, about 5 s on top of the time readReport() took; done stays 0
    // while the child still runs.
    for (int i = 0; i < 50 && done == 0; ++i) {
        done = ::waitpid(pid_, &status, WNOHANG);
        if (done == 0)
            ::usleep(100000);
    }
    if (done == 0) {
        ::kill(pid_, SIGKILL);
        done = ::waitpid(pid_, &status, 0);
    }
    // Once reaped, the number may be reused by another process, so it must not be signalled again.
    pid_ = 0;
    status_ = (done > 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return status_;
}

// Reads the report up to the end of the pipe, which comes when the service
// ends (bounded: a service that does not end is killed after).
void ServiceProcess::readReport()
{
    std::string text;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
    while (report_ >= 0 && Clock::now() < end) {
        pollfd p{report_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(report_, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (report_ >= 0)
        ::close(report_);
    report_ = -1;
    // "failures 2\na\nb\n" sets failures_ to 2 and records_ to a and b; a last line without a
    // newline counts too.
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t eol = text.find('\n', at);
        if (eol == std::string::npos)
            eol = text.size();
        const std::string line = text.substr(at, eol - at);
        if (line.rfind("failures ", 0) == 0)
            failures_ = std::strtoul(line.c_str() + 9, nullptr, 10);
        else if (!line.empty())
            records_.push_back(line);
        at = eol + 1;
    }
}

// rmdir() removes only empty directories, hence the file first and then the innermost directory
// outwards.
TemporaryRoot::~TemporaryRoot()
{
    if (path_.empty())
        return;
    ::unlink(File().c_str());
    ::rmdir((path_ + "/cfg/Vsk").c_str());
    ::rmdir((path_ + "/cfg").c_str());
    ::rmdir(path_.c_str());
}

bool TemporaryRoot::Create(int port)
{
    // A later call keeps the directory and only rewrites the file, so VOSKE_ROOT stays the same.
    if (path_.empty()) {
        // An array, since mkdtemp() replaces the X characters in place.
        char name[] = "/tmp/ipc_demo.XXXXXX";
        if (::mkdtemp(name) == nullptr)
            return false;
        path_ = name;
        ::mkdir((path_ + "/cfg").c_str(), 0700);
        ::mkdir((path_ + "/cfg/Vsk").c_str(), 0700);
    }
    std::FILE* f = std::fopen(File().c_str(), "w");
    if (f == nullptr)
        return false;
    std::fprintf(f, kDefaultPortsFile, kServiceName, port);
    // Buffered text may reach the disk only here, so a write failure can first show in fclose().
    const bool ok = std::fclose(f) == 0;
    ::setenv("VOSKE_ROOT", path_.c_str(), 1);
    return ok;
}

int FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    // Zeroed, so sin_port is 0 and the kernel chooses the port; getsockname() then reads back its
    // choice.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0)
        port = ntohs(sa.sin_port);
    ::close(fd);
    return port;
}

}  // namespace demo

/*
 * Saves process-wide state in constructors and puts it back in destructors, for descriptor 2 and
 * for environment variables. Captured standard error goes to a temporary file, which is read by
 * path once the descriptor is restored. Waiting for a child polls until a deadline and then kills
 * it.
 */
#include "support/LogSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ipctest {

std::string Slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TempFile::TempFile()
{
    char name[] = "/tmp/fw_log_XXXXXX";
    int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        ::close(fd);
    path_ = name;
}

TempFile::~TempFile()
{
    ::unlink(path_.c_str());
}

StderrCapture::StderrCapture() : saved_(::dup(2))
{
    // Sends text buffered earlier to the old destination, so that it does not land in the capture.
    std::fflush(stderr);
    int fd = ::open(file_.path().c_str(), O_WRONLY | O_TRUNC);
    EXPECT_GE(fd, 0);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture()
{
    restore();
}

std::string StderrCapture::text()
{
    restore();
    return Slurp(file_.path());
}

void StderrCapture::restore()
{
    if (saved_ < 0)
        return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    // Marks the restore as done, so the destructor does nothing after text().
    saved_ = -1;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name)
{
    if (const char* old = std::getenv(name)) {
        had_ = true;
        // Copied, because a later setenv may invalidate the pointer from getenv.
        old_ = old;
    }
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (had_)
        ::setenv(name_, old_.c_str(), 1);
    else
        ::unsetenv(name_);
}

int WaitChild(pid_t pid, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        // A failed waitpid, as for a child already reaped, also gives -1.
        if (r < 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

}  // namespace ipctest

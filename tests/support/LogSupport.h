// Helpers for the tests of the log's destinations: temporary files, a
// captured standard error, environment variables set for a scope, and a
// child process waited for with a hang guard.
#pragma once

#include <string>
#include <sys/types.h>

namespace ipctest {

// The whole content of a file ("" when it cannot be read).
std::string Slurp(const std::string& path);

// A temporary file removed on destruction.
class TempFile {
public:
    TempFile();
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sends file descriptor 2 to a temporary file while alive.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Restores descriptor 2 and answers what was written meanwhile.
    std::string text();

private:
    void restore();
    TempFile file_;
    int saved_;
};

// Sets (or, with a null value, unsets) an environment variable while alive.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// Waits for a child process at most `seconds`; kills it when it outlives
// that. Answers its wait status, or -1 when it had to be killed.
int WaitChild(pid_t pid, int seconds);

}  // namespace ipctest

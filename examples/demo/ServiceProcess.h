// ServiceProcess.h: the demo's harness: the service as a second process,
// and the temporary root with the ports file that names it.
#pragma once

#include "DemoCommon.h"

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace demo {

// The service process: this program run again with --service, killed and
// reaped on every way out.
class ServiceProcess {
public:
    ServiceProcess() = default;
    ~ServiceProcess() { Stop(); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts it and waits (bounded) for the port it reports: the one the
    // ports file names. -1 when it did not start listening.
    int Start(const ServiceLimits& limits, int seconds);

    // Asks it to end, then insists; answers its exit status (-1 if killed).
    // Its report is read on the way.
    int Stop();

    // What the service reported when it ended: its count of failure records
    // and the first of them.
    std::size_t Failures() const { return failures_; }
    const std::vector<std::string>& Records() const { return records_; }

private:
    void readReport();

    pid_t pid_ = 0;
    int status_ = -1;
    int report_ = -1;
    std::size_t failures_ = 0;
    std::vector<std::string> records_;
};

// A temporary installation root with the demo's ports file, pointed to by
// VOSKE_ROOT (so also for the service process started after it), removed
// at the end.
class TemporaryRoot {
public:
    TemporaryRoot() = default;
    ~TemporaryRoot();
    TemporaryRoot(const TemporaryRoot&) = delete;
    TemporaryRoot& operator=(const TemporaryRoot&) = delete;

    // Writes the ports file naming `port` for the service; again on a later
    // call.
    bool Create(int port);
    std::string File() const { return path_ + "/cfg/Vsk/ports"; }

private:
    std::string path_;
};

// A port of 127.0.0.1 that is free now: bound with port 0, read back and
// released. Another process may still take it before the service does.
int FreeLoopbackPort();

}  // namespace demo

// A ports file under a temporary VOSKE_ROOT, for services reached by name.
#pragma once

#include "support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ipctest {

// A ports file in a directory of its own for VOSKE_ROOT, naming `name` at a
// free port; the previous VOSKE_ROOT comes back when it goes.
class PortsFile {
public:
    explicit PortsFile(const std::string& name)
    {
        char pattern[] = "/tmp/ipc_service_XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::mkdir((root_ + "/cfg").c_str(), 0700);
        ::mkdir((root_ + "/cfg/Vsk").c_str(), 0700);
        BoundPort free;
        port_ = free.port();
        std::ofstream(root_ + "/cfg/Vsk/ports") << name << " = " << port_ << "  # the test's service\n";
        const char* old = std::getenv("VOSKE_ROOT");
        if (old != nullptr)
            saved_ = old, hadSaved_ = true;
        ::setenv("VOSKE_ROOT", root_.c_str(), 1);
    }
    ~PortsFile()
    {
        if (hadSaved_)
            ::setenv("VOSKE_ROOT", saved_.c_str(), 1);
        else
            ::unsetenv("VOSKE_ROOT");
        std::remove((root_ + "/cfg/Vsk/ports").c_str());
        ::rmdir((root_ + "/cfg/Vsk").c_str());
        ::rmdir((root_ + "/cfg").c_str());
        ::rmdir(root_.c_str());
    }
    PortsFile(const PortsFile&) = delete;
    PortsFile& operator=(const PortsFile&) = delete;
    int port() const { return port_; }

private:
    std::string root_, saved_;
    bool hadSaved_ = false;
    int port_ = 0;
};

}  // namespace ipctest

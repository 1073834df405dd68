#include "support/TestHosts.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <unistd.h>

namespace ipctest {

namespace {

const char* const kPrefix = "ipch";  // then the pid, then the host's suffix

}  // namespace

TestHosts::Entered::Entered(const std::string& name)
{
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0;
    if (there >= 0)
        ::close(there);
}

TestHosts::Entered::~Entered()
{
    if (entered_)
        ::setns(home_, CLONE_NEWNET);
    if (home_ >= 0)
        ::close(home_);
}

TestHosts::TestHosts() : prefix_(kPrefix + std::to_string(::getpid()))
{
    if (::geteuid() != 0) {
        why_ = "network namespaces need root";
        return;
    }
    if (!run("command -v ip")) {
        why_ = "no ip command (iproute2)";
        return;
    }
    // Those of a run that died before its destructor.
    if (DIR* dir = ::opendir("/var/run/netns")) {
        std::vector<std::string> stale;
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name.rfind(kPrefix, 0) != 0)
                continue;
            const long pid = std::strtol(name.c_str() + std::char_traits<char>::length(kPrefix), nullptr, 10);
            if (pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0)
                stale.push_back(name);
        }
        ::closedir(dir);
        for (const std::string& name : stale)
            run("ip netns del " + name);
    }
    why_.clear();
}

TestHosts::~TestHosts()
{
    for (const std::string& name : made_)
        run("ip netns del " + name);  // its veth ends go with it
}

std::string TestHosts::Add(const std::string& suffix)
{
    const std::string name = prefix_ + suffix;
    if (!run("ip netns add " + name))
        return std::string();
    made_.push_back(name);
    if (!run("ip -n " + name + " link set lo up"))
        return std::string();
    return name;
}

bool TestHosts::Link(const std::string& a, const std::string& addressA, const std::string& b,
                     const std::string& addressB)
{
    // Interface names of at most 15 bytes: "v", the pid, the link's number and end.
    const std::string n = "v" + std::to_string(::getpid()) + "l" + std::to_string(links_++);
    const std::string endA = n + "a", endB = n + "b";
    return run("ip link add " + endA + " netns " + a + " type veth peer name " + endB + " netns " + b) &&
           run("ip -n " + a + " addr add " + addressA + " dev " + endA) &&
           run("ip -n " + b + " addr add " + addressB + " dev " + endB) &&
           run("ip -n " + a + " link set " + endA + " up") && run("ip -n " + b + " link set " + endB + " up");
}

// Runs `command`; on failure its output becomes the reason.
bool TestHosts::run(const std::string& command)
{
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        why_ = "cannot run: " + command;
        return false;
    }
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr)
        output += buffer;
    if (::pclose(p) != 0) {
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        why_ = command + ": " + (output.empty() ? "failed" : output);
        return false;
    }
    return true;
}

}  // namespace ipctest

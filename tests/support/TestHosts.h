// TestHosts: hosts of the test's own, as network namespaces joined by veth
// pairs (iproute2's ip), for tests of what crosses a network. Every
// namespace made is deleted on destruction, after a failed assertion too;
// ones left by a process of the same test that died (its pid gone) are
// deleted when the next one starts. Addresses given to them live only
// inside these namespaces. Needs root; Usable() says why not otherwise.
//
// A thread enters a host with Enter(): the sockets it makes from then on
// belong to that namespace, until the Entered object goes, which returns
// the thread to where it was (make and destroy the sockets in between).
#pragma once

#include <string>
#include <vector>

namespace ipctest {

class TestHosts {
public:
    // A thread's stay in one host's network namespace.
    class Entered {
    public:
        explicit Entered(const std::string& name);
        ~Entered();
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;
        explicit operator bool() const { return entered_; }

    private:
        int home_ = -1;
        bool entered_ = false;
    };

    TestHosts();
    ~TestHosts();
    TestHosts(const TestHosts&) = delete;
    TestHosts& operator=(const TestHosts&) = delete;

    // False, with the reason in Why(), where namespaces cannot be made.
    bool Usable() const { return why_.empty(); }
    const std::string& Why() const { return why_; }

    // Makes a host (its loopback up); its namespace's name, "" on failure
    // (the reason in Why()).
    std::string Add(const std::string& suffix);
    // A veth pair between hosts `a` and `b`, with the addresses ("x/len")
    // on each end, both up. False on failure (the reason in Why()).
    bool Link(const std::string& a, const std::string& addressA, const std::string& b,
              const std::string& addressB);

private:
    bool run(const std::string& command);

    std::string prefix_;
    std::vector<std::string> made_;
    int links_ = 0;
    std::string why_;
};

}  // namespace ipctest

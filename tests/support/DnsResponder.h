// DnsResponder: a nameserver of the test's own, on one port of 127.0.0.1
// (UDP, and TCP for what a truncated UDP answer sends there), answering SRV,
// A and AAAA questions from a table the test gives and changes while it
// runs. A name not in the table is answered NXDOMAIN; a name in it asked a
// type it has no record of gets an empty answer (NOERROR, no record). An
// entry may instead answer NXDOMAIN, not answer at all, or answer late.
// Answers over 512 bytes go out truncated over UDP and whole over TCP.
//
// Owns its sockets and one thread, which polls at most 50 ms at a time and
// ends with the object. Any thread may call it. The sockets are made in the
// constructor's network namespace.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ipctest {

class DnsResponder {
public:
    enum class Behaviour { Answer, NxDomain, Drop, Delay };
    enum Type { A = 1, SRV = 33, AAAA = 28 };

    struct Srv {
        unsigned priority = 0;
        unsigned weight = 0;
        unsigned port = 0;
        std::string target;
    };
    struct Entry {
        std::vector<Srv> srv;
        std::vector<std::string> a;     // "a.b.c.d"
        std::vector<std::string> aaaa;  // "::1"
        Behaviour behaviour = Behaviour::Answer;
        std::chrono::milliseconds delay{0};  // of Behaviour::Delay
    };

    // Listens on `address` (IPv4), port 0 picks one free for both UDP and TCP.
    explicit DnsResponder(const char* address = "127.0.0.1");
    ~DnsResponder();
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;

    // 0 when the sockets could not be made.
    int Port() const { return port_; }
    // "address:port", as IPC_Options::nameServers takes it.
    std::string Server() const;

    // `name` without the final dot; compared without regard to case.
    void Set(const std::string& name, Entry entry);
    void Remove(const std::string& name);

    // Questions received so far for `name` of `type`, over either transport.
    std::size_t Asked(const std::string& name, Type type) const;
    // Questions received over TCP.
    std::size_t AskedOverTcp() const;

private:
    struct Pending;
    struct Stream;

    void run();
    // The answer to `query`, empty for none; `delay` set for a late one.
    std::string answer(const std::string& query, std::chrono::milliseconds& delay);

    std::string address_;
    int port_ = 0;
    int udp_ = -1;
    int tcp_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::map<std::string, Entry> table_;
    std::map<std::pair<std::string, int>, std::size_t> asked_;
    std::size_t overTcp_ = 0;
    std::thread thread_;
};

}  // namespace ipctest

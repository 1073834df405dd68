// Internal (not installed): host names to addresses, by c-ares, driven by an
// event loop: the resolver's sockets are watched by the loop and its
// time-outs are the loop's timers, so resolving needs no thread and never
// blocks the loop. Owns its c-ares channel; does not own the loop, which
// must outlive it.
//
// Codes: IPC_ERR_NAME_NOT_FOUND for a name that does not exist or has no
// address, IPC_ERR_RESOLVER for any other failure; each failure writes one
// record (severity 3) with c-ares's own reason. A service's SRV records
// (ResolveService) that do not exist give IPC_ERR_SERVICE_NOT_FOUND.
//
// Tests never ask a nameserver: SetLookups("f") keeps c-ares to the
// system's hosts file (this c-ares reads no other for getaddrinfo),
// SetSeam() replaces c-ares by a function that answers a given list, and
// SetServers() points it at a socket of the test's own.
//
// Call only from the loop's thread (SetSeam and SetLookups: before any
// resolver is used).
#pragma once

#include "IPC/IPC_Address.h"
#include "IPC/IPC_Export.h"
#include "framework/Vsk_EventLoop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

struct ares_addrinfo;
struct ares_channeldata;

class IPC_EXPORT IPC_Resolver {
public:
    // `found`: the addresses in the resolver's order (RFC 6724, as the C
    // library's getaddrinfo gives them), each with the target's port;
    // empty unless `code` is 0.
    using Done = std::function<void(unsigned long code, const std::vector<IPC_Address>& found)>;
    // The seam: answers 0 and fills `found`, or a code.
    using Seam = std::function<unsigned long(const char* name, std::vector<IPC_Address>& found)>;

    // One SRV record's target.
    struct Target {
        std::string host;
        int port = 0;
        unsigned priority = 0;
        unsigned weight = 0;
    };
    // `targets`: in the order to try them (OrderTargets); empty unless
    // `code` is 0.
    using ServiceDone = std::function<void(unsigned long code, const std::vector<Target>& targets)>;

    explicit IPC_Resolver(Vsk_EventLoop& loop);
    ~IPC_Resolver();  // gives up what is under way; its Done is not called
    IPC_Resolver(const IPC_Resolver&) = delete;
    IPC_Resolver& operator=(const IPC_Resolver&) = delete;

    // Resolves a Kind::Name address; `done` runs from the loop, never inside
    // Resolve. A Resolve while one is under way gives that one up.
    void Resolve(const IPC_Address& target, Done done);
    // Asks for the SRV records _SERVICE._tcp.DOMAIN; `done` as for
    // Resolve. Its codes: IPC_ERR_SERVICE_NOT_FOUND for a name that does not
    // exist, has no SRV record or only the target "." (RFC 2782: none
    // here), IPC_ERR_RESOLVER for any other failure, each with one record
    // naming the service and the domain. The seam does not answer SRV.
    void ResolveService(const std::string& service, const std::string& domain, ServiceDone done);
    // Gives up what is under way; its Done is not called.
    void Cancel();
    // The nameservers of this resolver, in SetServers' form, in place of
    // SetServers' or the system's; before its first Resolve.
    void UseServers(std::string servers) { servers_ = std::move(servers); }

    // RFC 2782's order: by priority, lowest first; within one priority,
    // each next target drawn from those left by a number from 0 to the sum
    // of their weights, both included, against the running sum of weights
    // (weight 0 ones first in the list): a target's chance is its weight in
    // sum + 1, the first's one more, so a weight 0 one is drawn only by 0.
    static void OrderTargets(std::vector<Target>& targets, std::mt19937& random);

    // Resolves on the calling thread, waiting for the answer: for start-up
    // calls such as IPC_Server::Listen. 0 with `found` not empty, or -1
    // with the code in VskGError.
    static int ResolveNow(const IPC_Address& target, std::vector<IPC_Address>& found);

    static void SetSeam(Seam seam);            // empty: c-ares again
    static void SetLookups(const char* order); // c-ares lookup order; null: the system's
    // c-ares's servers ("127.0.0.1:5353,..."; null: the system's) and the
    // time-out of one try and the number of tries (0: c-ares's defaults).
    static void SetServers(const char* servers);
    static void SetTimeouts(int milliseconds, int tries);

private:
    class Watcher;
    struct Query;

    int open_channel();
    void watch(int fd, bool readable, bool writable);
    void update_timer();
    void finish(std::uint64_t generation, unsigned long code, std::vector<IPC_Address> found);
    void finish_service(std::uint64_t generation, unsigned long code, std::vector<Target> targets);
    void deliver(std::uint64_t generation, std::function<void()> call);
    static void state_changed(void* data, int fd, int readable, int writable);
    static void answered(void* arg, int status, int timeouts, ares_addrinfo* result);
    static void answered_service(void* arg, int status, int timeouts, unsigned char* answer, int length);

    Vsk_EventLoop& loop_;
    std::unique_ptr<Watcher> watcher_;
    ares_channeldata* channel_ = nullptr;
    Vsk_EventLoop::TimerId timer_ = 0;
    std::uint64_t generation_ = 0;  // of the Resolve whose Done is wanted
    Done done_;
    ServiceDone serviceDone_;
    std::string servers_;           // UseServers'; empty: SetServers' or the system's
    std::mt19937 random_;           // of OrderTargets
    std::shared_ptr<char> alive_;   // posted answers find it gone after destruction
};

// Internal (not installed): one connection attempt of IPC_Client to any form
// of IPC_Address. A name is resolved first (IPC_Resolver, on the loop); then
// each address is tried in order, the next one as soon as the previous one
// fails or kStagger after it started, so that an address that never answers
// costs 250 ms and not a whole time-out. The first to connect wins; the
// others are given up (their sockets closed, no callback). When all have
// failed, the last failure's code is reported.
//
// A service (StartService) is its SRV records first: the targets in their
// order, each target's name resolved when its turn comes (by a resolver of
// its own), its addresses tried as above; the next target when they have
// all failed, or kStagger after the last address or the name's question
// started without an answer. When every target has failed,
// IPC_ERR_SERVICE_UNREACHABLE with one record naming the service.
//
// Owns its resolver and one connector per address tried (kept until the
// next Start, Cancel or destruction); the winning socket goes to `won`.
// `won` and `failed` come at most once per Start, never inside Start for a
// name, and are the last thing the attempt does: the callee may destroy it.
//
// Call only from the loop's thread.
#pragma once

#include "IPC/IPC_Address.h"
#include "IPC/service/IPC_Resolver.h"
#include "IPC/IPC_Service.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class IPC_Client::NameAttempt {
public:
    static constexpr std::chrono::milliseconds kStagger{250};

    using Won = std::function<void(SOCKET)>;
    using Failed = std::function<void(unsigned long code)>;

    // `servers`: the nameservers to ask (IPC_Resolver::UseServers); empty:
    // the system's.
    NameAttempt(Vsk_EventLoop& loop, Won won, Failed failed, std::string servers = std::string());
    ~NameAttempt();
    NameAttempt(const NameAttempt&) = delete;
    NameAttempt& operator=(const NameAttempt&) = delete;

    void Start(const IPC_Address& target);
    void StartService(const std::string& service, const std::string& domain);
    // Gives up what is under way; no callback.
    void Cancel();
    // The host name of the address that won ("" for a numeric one): while
    // `won` runs, and until the next Start.
    const std::string& WonHost() const { return wonHost_; }

private:
    class Racer;

    void reset();
    void resolved(unsigned long code, const std::vector<IPC_Address>& found);
    void found_service(unsigned long code, const std::vector<IPC_Resolver::Target>& targets);
    bool start_target();
    void target_resolved(std::size_t target, unsigned long code, const std::vector<IPC_Address>& found);
    bool more() const;
    void arm_stagger();
    void next(bool byStagger = false);
    void racer_won(Racer& racer, SOCKET sock);
    void racer_failed(unsigned long code);
    void win(const Racer& racer, SOCKET sock);
    void fail();

    Vsk_EventLoop& loop_;
    IPC_Resolver resolver_;
    Won won_;
    Failed failed_;
    std::vector<IPC_Address> addresses_;
    std::vector<std::size_t> targetOf_;    // of each address: its target's index
    std::size_t next_ = 0;                 // the next address to try
    std::string service_, domain_;         // of StartService; "" otherwise
    std::vector<IPC_Resolver::Target> targets_;
    std::size_t nextTarget_ = 0;           // the next target to resolve
    std::vector<std::unique_ptr<IPC_Resolver>> targetResolvers_;
    std::size_t resolving_ = 0;            // targets' names being resolved
    std::string servers_;                  // for the targets' resolvers
    std::string wonHost_;
    std::vector<std::unique_ptr<Racer>> racers_;
    std::size_t pending_ = 0;              // racers whose attempt is under way
    unsigned long lastCode_ = 0;
    Vsk_EventLoop::TimerId stagger_ = 0;
    bool inNext_ = false;                  // inside a racer's Connect() in next()
    const Racer* wonInNext_ = nullptr;
    SOCKET wonSocket_ = INVALID_SOCKET;
};

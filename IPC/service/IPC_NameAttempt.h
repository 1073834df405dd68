// Internal (not installed): one connection attempt of IPC_Client to any form
// of IPC_Address. A name is resolved first (IPC_Resolver, on the loop); then
// each address is tried in order, the next one as soon as the previous one
// fails or kStagger after it started, so that an address that never answers
// costs 250 ms and not a whole time-out. The first to connect wins; the
// others are given up (their sockets closed, no callback). When all have
// failed, the last failure's code is reported.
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
#include <vector>

class IPC_Client::NameAttempt {
public:
    static constexpr std::chrono::milliseconds kStagger{250};

    using Won = std::function<void(SOCKET)>;
    using Failed = std::function<void(unsigned long code)>;

    NameAttempt(Vsk_EventLoop& loop, Won won, Failed failed);
    ~NameAttempt();
    NameAttempt(const NameAttempt&) = delete;
    NameAttempt& operator=(const NameAttempt&) = delete;

    void Start(const IPC_Address& target);
    // Gives up what is under way; no callback.
    void Cancel();

private:
    class Racer;

    void resolved(unsigned long code, const std::vector<IPC_Address>& found);
    void next();
    void racer_won(Racer& racer, SOCKET sock);
    void racer_failed(unsigned long code);
    void win(SOCKET sock);

    Vsk_EventLoop& loop_;
    IPC_Resolver resolver_;
    Won won_;
    Failed failed_;
    std::vector<IPC_Address> addresses_;
    std::size_t next_ = 0;                 // the next address to try
    std::vector<std::unique_ptr<Racer>> racers_;
    std::size_t pending_ = 0;              // racers whose attempt is under way
    unsigned long lastCode_ = 0;
    Vsk_EventLoop::TimerId stagger_ = 0;
    bool inNext_ = false;                  // inside a racer's Connect() in next()
    bool wonInNext_ = false;
    SOCKET wonSocket_ = INVALID_SOCKET;
};

// SoakRun.h: service_echo_client --soak, a checker to point at any echo
// service. For the given seconds it keeps up to 8 numbered, checksummed
// messages (SoakChecker.h) awaiting their echo, at most `rate` a second when
// rate > 0; with `reconnect` a broken connection is made again and the run
// goes on. Then it waits up to 15 s for the last echoes (a lossy network
// may hold them that long) and prints, as its last line,
//   sent=N echoed=N lost=N duplicated=N reordered=N corrupted=N reconnects=N
// Exit status 1 when a duplicate, a reordering or a corruption was seen, or
// when no connection was ever made; otherwise 0.
#pragma once

#include "IPC/IPC_ErrorText.h"
#include "IPC/IPC_Service.h"
#include "SoakChecker.h"
#include "framework/Vsk_GError.h"

#include <chrono>
#include <cstdio>
#include <string>

inline int RunSoak(const std::string& host, int port, const IPC_Options& options, std::size_t seconds,
                   std::size_t rate, bool reconnect, std::size_t maxSize)
{
    using Clock = std::chrono::steady_clock;
    Vsk_EventLoop loop;
    IPC_Client client(loop, options);
    SoakChecker checker(1, maxSize);
    std::string body;
    bool sending = true, ended = false, everOpen = false;
    double tokens = rate > 0 ? 1 : 0;
    const auto fill = [&](IPC_Connection& c) {
        while (sending && checker.Room() && (rate == 0 || tokens >= 1)) {
            checker.Body(checker.Next(), body);
            if (c.Send(SoakChecker::TypeOf(checker.Next()), body.data(), body.size()) != 0)
                return;  // queue full or closing: the next echo or open tries again
            checker.Sent();
            if (rate > 0)
                tokens -= 1;
        }
    };
    client.onOpen = [&](IPC_Connection& c) {
        if (everOpen)
            std::fprintf(stderr, "soak: connected again\n");
        everOpen = true;
        fill(c);
    };
    client.onMessage = [&](IPC_Connection& c, int type, const char* data, std::size_t length) {
        checker.Echo(type, data, length);
        fill(c);
    };
    client.onClose = [&](IPC_Connection&, bool clean) {
        if (!clean)
            std::fprintf(stderr, "soak: connection broken (code %lu): %s\n", VskGError.Get(),
                         IPC_ErrorText(VskGError.Get()));
        checker.Broken(reconnect && sending);
        if (!reconnect)
            ended = true;
    };
    client.onConnectFailed = [&](unsigned long code) {
        std::fprintf(stderr, "soak: connect failed: %s\n", IPC_ErrorText(code));
        if (!reconnect)
            ended = true;
    };
    if (reconnect)
        client.EnableReconnect(std::chrono::milliseconds(50), std::chrono::seconds(2));
    if (rate > 0) {
        loop.RunEvery(std::chrono::milliseconds(10), [&] {
            tokens += static_cast<double>(rate) / 100;
            if (tokens > static_cast<double>(rate) / 10 + 1)
                tokens = static_cast<double>(rate) / 10 + 1;  // no burst after a pause
            if (IPC_Connection* c = client.Connection())
                fill(*c);
        });
    }
    if (client.Connect(host.c_str(), port) == 0) {
        const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
        loop.RunUntil([&] { return ended || Clock::now() >= end; }, std::chrono::seconds(seconds) + std::chrono::seconds(1));
        sending = false;
        loop.RunUntil([&] { return ended || checker.Awaited() == 0; }, std::chrono::seconds(15));
    }
    checker.Finish();
    client.Stop();
    loop.RunUntil([&] { return client.Connection() == nullptr; }, std::chrono::seconds(1));
    std::printf("%s\n", checker.Summary().c_str());
    return checker.Faulty() || !everOpen ? 1 : 0;
}

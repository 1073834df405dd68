// The demo's service as a process, started as the demo starts it under a
// ports file of its own: more connections than a select()-based reactor
// holds, clean and broken ends, its listener opened by name, and its
// deadlines.
#include "support/ExampleProcesses.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace example_processes;

// The demo's service on its reactor: 1,100 clients at once, beyond the
// 1,024 handles of a select()-based one, each get their echo, and no
// descriptor stays open once they have gone.
TEST_F(ExamplesTest, DemoServiceServesMoreThan1024Connections)
{
    constexpr int kClients = 1100;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < kClients + 100)
        GTEST_SKIP() << "the hard descriptor limit is " << limit.rlim_max;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    DemoService service;
    const int port = service.Port();
    ASSERT_GT(port, 0);
    const std::size_t idle = openDescriptors(service.Pid());

    std::vector<Fd> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(connectTo(port));
        ASSERT_GE(clients.back().get(), 0) << "client " << i;
    }
    const std::string request = message(5, "abc");
    for (const Fd& client : clients)
        ASSERT_TRUE(sendAll(client.get(), request));
    // Every client waits under one hang guard, so that unserved ones fail
    // the test at once rather than one guard after the other.
    std::vector<std::string> replies(clients.size());
    int echoed = 0;
    const Clock::time_point guard = Clock::now() + std::chrono::seconds(10);
    while (echoed < kClients && Clock::now() < guard) {
        std::vector<pollfd> waiting;
        for (std::size_t i = 0; i < clients.size(); ++i)
            if (replies[i].size() < request.size())
                waiting.push_back({clients[i].get(), POLLIN, 0});
        if (::poll(waiting.data(), waiting.size(), 100) <= 0)
            continue;
        for (std::size_t i = 0, w = 0; i < clients.size(); ++i) {
            if (replies[i].size() >= request.size())
                continue;
            if ((waiting[w++].revents & POLLIN) == 0)
                continue;
            char buffer[64];
            const ssize_t n = ::recv(clients[i].get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                replies[i].append(buffer, static_cast<std::size_t>(n));
            else
                replies[i] = std::string(request.size(), '\0');  // closed: never its echo
            echoed += replies[i] == request ? 1 : 0;
        }
    }
    EXPECT_EQ(echoed, kClients);
    clients.clear();

    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    while (openDescriptors(service.Pid()) > idle && Clock::now() < end)
        ::usleep(20000);
    EXPECT_EQ(openDescriptors(service.Pid()), idle);
}

// Clients of the demo's service that leave between messages, also right
// after a request (a half-close), are clean ends: each gets its echoes, the
// service logs a notice and counts no failure. One that leaves inside a body
// is the one failure it reports.
TEST_F(ExamplesTest, DemoServiceCountsBrokenEndsNotCleanOnes)
{
    struct Case {
        const char* scenario;
        std::string sent;  // then the end of the sending side
        std::string expected;
    };
    const std::string request = message(5, "abc");
    const Case cases[] = {
        {"no message at all", "", ""},
        {"after a request, in the same breath", request, request},
        {"after three requests", request + request + request, request + request + request},
        {"inside a body", request.substr(0, 14), ""},
    };
    DemoService service;
    ASSERT_GT(service.Port(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        Fd client(connectTo(service.Port()));
        ASSERT_GE(client.get(), 0);
        ASSERT_TRUE(sendAll(client.get(), c.sent));
        ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
        bool closed = false;
        EXPECT_TRUE(readToEnd(client.get(), closed) == c.expected);
        EXPECT_TRUE(closed);
    }
    const std::string report = service.Stop();
    EXPECT_EQ(report.rfind("failures 1\n", 0), 0u) << report;
    EXPECT_NE(report.find("<code=121011>"), std::string::npos) << report;
    EXPECT_EQ(countOf(service.Err(), "Client ended the connection between messages"), 3) << service.Err();
}

// The demo's service opens its listener by the name in the ports file: it
// listens at the port listed for "echo", on 127.0.0.1 only, and serves there.
TEST_F(ExamplesTest, DemoServiceListensOnItsNamedPortOfLoopbackOnly)
{
    DemoService service;
    ASSERT_GT(service.Listed(), 0);
    EXPECT_EQ(service.Port(), service.Listed());
    Fd client(connectTo(service.Port()));
    ASSERT_GE(client.get(), 0);
    EXPECT_TRUE(echoes(client.get(), "by name"));

    Fd other(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(service.Port()));
    sa.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2: loopback, but not the address listened on
    EXPECT_NE(::connect(other.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
}

// The demo's service checks its deadlines from a reactor timer: a body that
// stops and a connection that says nothing are closed, each with its record,
// while a client that keeps talking is served.
TEST_F(ExamplesTest, DemoServiceClosesStalledBodiesAndIdleConnections)
{
    DemoService service({"--body-timeout", "1", "--idle-timeout", "2"});
    ASSERT_GT(service.Port(), 0);
    Fd stalled(connectTo(service.Port()));
    Fd quiet(connectTo(service.Port()));
    Fd talking(connectTo(service.Port()));
    ASSERT_TRUE(sendAll(stalled.get(), header(1, 1000) + std::string(11, 'x')));
    bool stalledClosed = false, quietClosed = false;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    int talks = 0;
    while (!(stalledClosed && quietClosed) && Clock::now() < end) {
        ASSERT_TRUE(echoes(talking.get(), "ping")) << "message " << talks;
        ++talks;
        ::usleep(200000);
        stalledClosed = stalledClosed || peerClosed(stalled.get());
        quietClosed = quietClosed || peerClosed(quiet.get());
    }
    EXPECT_TRUE(stalledClosed);
    EXPECT_TRUE(quietClosed);
    EXPECT_TRUE(echoes(talking.get(), "still here"));
    EXPECT_NE(service.Err().find("Connection idle for 2 s"), std::string::npos) << service.Err();
    const std::string report = service.Stop();
    EXPECT_NE(report.find("Body not complete 1 s after its header"), std::string::npos) << report;
}

}  // namespace

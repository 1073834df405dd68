// The example server as a process against hostile and careless peers, over
// real loopback sockets: the body budget, the deadlines, back-pressure
// towards a peer that never reads, a half-close after a request, and the
// command line of every example. Memory is the server's resident set
// (/proc/PID/status).
#include "support/ExampleProcesses.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using namespace example_processes;

// 100 peers announce 16 MiB each and send 11 bytes of it: the budget counts
// the bytes that arrived, so none is refused, the server's resident memory
// grows by far less than 32 MiB, an honest client's 7-byte, 64 KiB and
// 1 MiB messages come back while they hold their connections, and the body
// deadline closes them.
TEST_F(ExamplesTest, AnnouncedBodiesHoldNeitherMemoryNorBudget)
{
    EchoServer server({"--body-timeout", "2"});
    ASSERT_NE(server.Port(), 0);
    const unsigned long long before = server.Rss();

    std::vector<Fd> peers;
    const std::string start = header(1, 16 * kMiB) + std::string(11, 'x');
    for (int i = 0; i < 100; ++i) {
        peers.emplace_back(connectTo(server.Port()));
        ASSERT_GE(peers.back().get(), 0);
        ASSERT_TRUE(sendAll(peers.back().get(), start));
    }
    Fd honest(connectTo(server.Port()));
    for (std::size_t length : {std::size_t(7), std::size_t(64) << 10, std::size_t(1) << 20}) {
        std::string body(length, '\0');
        for (std::size_t i = 0; i < length; ++i)
            body[i] = static_cast<char>(i * 131 + length);
        EXPECT_TRUE(echoes(honest.get(), body)) << length << " bytes";
    }
    const unsigned long long grown = server.Rss() - before;
    RecordProperty("rss_growth_bytes", std::to_string(grown));
    if (kResidentMemoryTells) {
        EXPECT_LT(grown, 32 * kMiB) << "resident memory grew by " << grown / kMiB << " MiB";
    }
    int closed = 0;
    for (const Fd& p : peers)
        closed += peerClosed(p.get()) ? 1 : 0;
    EXPECT_EQ(closed, 0) << "attackers closed before the honest exchange ended";

    for (const Fd& p : peers) {
        bool ended = false;
        readToEnd(p.get(), ended);
        EXPECT_TRUE(ended);
    }
    EXPECT_EQ(countOf(server.Process().Err(), "message not complete 2 s after it started"), 100);
    EXPECT_TRUE(echoes(honest.get(), std::string(16 * kMiB, 'y')));
}

// The deadlines, each on a server of its own: a message that has started
// and stalls is closed at its deadline (in its body or already in its
// header), a connection that waits for its next message is closed at the
// idle deadline; and a peer that keeps talking, or a server without an
// idle deadline, keeps its connection.
TEST_F(ExamplesTest, StalledMessagesAndIdleConnectionsAreClosedAtTheirDeadline)
{
    struct Case {
        const char* scenario;
        std::vector<std::string> options;
        std::string sent;  // then nothing more
        const char* record;
    };
    const Case cases[] = {
        {"a body that stops", {"--body-timeout", "1"}, header(1, 1000) + std::string(11, 'x'),
         "message not complete 1 s after it started"},
        {"a header that stops", {"--header-timeout", "1"}, header(1, 1000).substr(0, 5),
         "header not complete 1 s after it started"},
        {"a connection that waits", {"--idle-timeout", "1"}, "", "connection idle for 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--max-message", "4096"});
        // Severity 6 shows the closing notice of an idle connection.
        EchoServer server(options, {"VSK_LOG_LEVEL=6"});
        ASSERT_NE(server.Port(), 0);
        Fd stalled(connectTo(server.Port()));
        Fd quiet(connectTo(server.Port()));
        Fd talking(connectTo(server.Port()));
        ASSERT_TRUE(sendAll(stalled.get(), c.sent));
        bool closed = false;
        // The talking peer sends a message every 200 ms until the stalled one
        // has been closed: activity keeps a connection, however short the
        // pauses between its messages.
        const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
        int talks = 0;
        while (!closed && Clock::now() < end) {
            ASSERT_TRUE(echoes(talking.get(), "ping")) << "message " << talks;
            ++talks;
            ::usleep(200000);
            closed = peerClosed(stalled.get());
        }
        EXPECT_TRUE(closed);
        EXPECT_NE(server.Process().Err().find(c.record), std::string::npos) << server.Process().Err();
        if (c.options[0] == "--idle-timeout") {
            bool quietClosed = false;
            readToEnd(quiet.get(), quietClosed);
            EXPECT_TRUE(quietClosed);
        } else {
            // Without an idle deadline a connection that says nothing is kept.
            EXPECT_TRUE(echoes(quiet.get(), "late"));
        }
    }
}

// A peer that sends 4 MiB requests and never reads: with a limit of 10 MiB
// of echoes the server stops reading after the third, so its memory grows by
// no more than the limit plus one message, and it goes on serving others.
TEST_F(ExamplesTest, PeerThatNeverReadsHoldsAtMostTheQueueLimitAndOneMessage)
{
    const unsigned long long limit = 10 * kMiB, size = 4 * kMiB;
    EchoServer server({"--queue-limit", std::to_string(limit)});
    ASSERT_NE(server.Port(), 0);
    const unsigned long long before = server.Rss();

    Fd greedy(connectTo(server.Port()));
    ASSERT_GE(greedy.get(), 0);
    ::fcntl(greedy.get(), F_SETFL, O_NONBLOCK);
    const std::string request = message(2, std::string(size, 'z'));
    // Sends until nothing more is taken for a second: the server has stopped
    // reading. 60 requests are far more than the limit and the socket
    // buffers of both sides together.
    bool stalled = false;
    for (int i = 0; i < 60 && !stalled; ++i) {
        std::size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n = ::send(greedy.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
            pollfd p{greedy.get(), POLLOUT, 0};
            if (::poll(&p, 1, 1000) == 0) {
                stalled = true;
                break;
            }
        }
    }
    ASSERT_TRUE(stalled) << "the server read every request";
    const unsigned long long grown = server.Rss() - before;
    RecordProperty("rss_growth_bytes", std::to_string(grown));
    if (kResidentMemoryTells) {
        EXPECT_LE(grown, limit + size) << "resident memory grew by " << grown / kMiB << " MiB";
    }

    Fd other(connectTo(server.Port()));
    EXPECT_TRUE(echoes(other.get(), "still serving"));
}

// A peer that sends its requests and ends its sending side in the same
// breath gets every echo it is owed, then the end; an end inside a message
// ends the connection at once, without a reply.
TEST_F(ExamplesTest, HalfCloseAfterRequestsGetsEveryEcho)
{
    struct Case {
        const char* scenario;
        std::string sent;
        std::string expected;
    };
    const std::string hello = message(7, "hello");
    const std::string big = message(0xFFFFFFFF, std::string(1 << 20, 'b'));
    const std::string empty = message(0xFFFFFFFF, "");
    const Case cases[] = {
        {"one request", hello, hello},
        {"three requests, one of them empty", hello + empty + hello, hello + empty + hello},
        {"a request of 1 MiB", big, big},
        {"nothing at all", "", ""},
        {"an end inside a header", hello.substr(0, 5), ""},
        {"an end inside a body", hello.substr(0, 14), ""},
    };
    EchoServer server({});
    ASSERT_NE(server.Port(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        Fd peer(connectTo(server.Port()));
        ASSERT_GE(peer.get(), 0);
        ASSERT_TRUE(sendAll(peer.get(), c.sent));
        ASSERT_EQ(::shutdown(peer.get(), SHUT_WR), 0);
        bool closed = false;
        const std::string got = readToEnd(peer.get(), closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(got.size(), c.expected.size());
        EXPECT_TRUE(got == c.expected);
    }
}

// SIGTERM or SIGINT drains the server: it stops listening, a connection
// whose echo is still being written gets all of it and then a clean end, an
// idle one a clean end, and the server exits 0 having counted both. A peer
// that takes nothing is reset at the close deadline, and a second signal
// ends a drain that has no deadline at once; the server exits 0 either way.
TEST_F(ExamplesTest, StopSignalDrainsTheConnections)
{
    struct Case {
        const char* scenario;
        int signum;
        std::vector<std::string> options;
        bool peerReads;
        bool secondSignal;
    };
    const Case cases[] = {
        {"SIGTERM, the peer reads", SIGTERM, {}, true, false},
        {"SIGINT, the peer reads", SIGINT, {}, true, false},
        {"the peer takes nothing, close deadline 1 s", SIGTERM, {"--close-timeout", "1"}, false, false},
        {"the peer takes nothing, no deadline, a second signal", SIGTERM, {"--close-timeout", "0"}, false, true},
    };
    // Larger than every buffer between the two (the peer's receive buffer is
    // kept small), so that most of the echo is still in the server when the
    // signal comes.
    const std::string request = message(9, std::string(8 * kMiB, 'd'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        EchoServer server(c.options);
        ASSERT_NE(server.Port(), 0);
        Fd idle(connectTo(server.Port()));
        Fd busy(::socket(AF_INET, SOCK_STREAM, 0));
        const int small = 64 << 10;
        ::setsockopt(busy.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(server.Port()));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(busy.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_TRUE(echoes(idle.get(), "before"));
        ASSERT_TRUE(sendAll(busy.get(), request));
        // The echo has started: the whole request is in.
        pollfd p{busy.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);

        ASSERT_EQ(::kill(server.Process().Pid(), c.signum), 0);
        std::string got;
        bool clean = false, reset = false;
        if (c.peerReads) {
            const Clock::time_point end = Clock::now() + std::chrono::seconds(20);  // hang guard
            char buffer[65536];
            while (Clock::now() < end) {
                pollfd q{busy.get(), POLLIN, 0};
                if (::poll(&q, 1, 100) <= 0)
                    continue;
                const ssize_t n = ::recv(busy.get(), buffer, sizeof buffer, 0);
                if (n <= 0) {
                    clean = n == 0;
                    reset = n < 0;
                    break;
                }
                got.append(buffer, static_cast<std::size_t>(n));
            }
            EXPECT_TRUE(clean) << (reset ? std::strerror(errno) : "no end");
            EXPECT_EQ(got.size(), request.size());
            EXPECT_TRUE(got == request);
        } else if (c.secondSignal) {
            // Nothing happens until the second signal: the drain has no end.
            EXPECT_EQ(server.Process().Wait(std::chrono::seconds(1)), -1);
            ASSERT_EQ(::kill(server.Process().Pid(), c.signum), 0);
        }
        bool idleClosed = false;
        EXPECT_EQ(readToEnd(idle.get(), idleClosed), "");
        EXPECT_TRUE(idleClosed);
        EXPECT_EQ(server.Process().Wait(), 0) << server.Process().Err();
        EXPECT_LT(connectTo(server.Port()), 0) << "still listening";
        // The second signal closes the rest at once, uncounted, as --count does.
        EXPECT_NE(server.Process().Out().find(c.secondSignal ? "served 1 connections" : "served 2 connections"),
                  std::string::npos)
            << server.Process().Out();
        if (c.options == std::vector<std::string>{"--close-timeout", "1"}) {
            EXPECT_NE(server.Process().Err().find("echoes not taken 1 s after the peer ended; resetting"),
                      std::string::npos)
                << server.Process().Err();
        }
    }
}

// Every example's --help prints its usage to standard output and exits 0; a
// port that is not a number is refused with a message and exit status 2.
TEST_F(ExamplesTest, CommandLine)
{
    struct Case {
        const char* program;
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* out;  // expected in standard output
        const char* err;  // expected in standard error
    };
    const Case cases[] = {
        {kEchoServer, "echo_server", {"--help"}, 0, "usage: echo_server", ""},
        {kEchoClient, "echo_client", {"--help"}, 0, "usage: echo_client", ""},
        {kIpcDemo, "ipc_demo", {"--help"}, 0, "usage: ipc_demo", ""},
        {kEchoServer, "echo_server", {"--port", "abc"}, 2, "", "bad value for --port: \"abc\""},
        {kEchoClient, "echo_client", {"--port", "abc"}, 2, "", "bad value for --port: \"abc\""},
        {kIpcDemo, "ipc_demo", {"--port", "abc"}, 2, "", "bad value for --port: \"abc\""},
        {kEchoClient, "echo_client", {}, 2, "", "--port is required"},
        {kEchoServer, "echo_server", {"--budget"}, 2, "", "missing value for --budget"},
        {kEchoServer, "echo_server", {"--queue-limit", "-1"}, 2, "", "bad value for --queue-limit"},
        {kIpcDemo, "ipc_demo", {"--service", "--report-fd", "1", "--port", "4711"}, 2, "",
         "--service takes its port from the ports file"},
    };
    for (const Case& c : cases) {
        std::string words;
        for (const std::string& a : c.args)
            words += " " + a;
        SCOPED_TRACE(std::string(c.name) + words);
        Program program(c.program, c.args);
        EXPECT_EQ(program.Wait(), c.status);
        EXPECT_NE(program.Out().find(c.out), std::string::npos) << program.Out();
        EXPECT_NE(program.Err().find(c.err), std::string::npos) << program.Err();
        if (c.status == 0)
            EXPECT_EQ(program.Err(), "");
        else
            EXPECT_EQ(program.Out(), "");
    }
}


}  // namespace

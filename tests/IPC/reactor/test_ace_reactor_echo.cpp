// IPC_AceReactor running an application written only against ACE: an
// acceptor with echo service handlers, a periodic timer, and a notification
// from another thread that ends the event loop.
#include "IPC/IPC_AceReactor.h"
#include "support/TestSupport.h"

#include <ace/Acceptor.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>
#include <ace/Svc_Handler.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// An ACE-only echo service: 1,000 connections each echo 4 KiB, every
// handler is closed, a periodic timer ticks, another thread's notification
// ends the event loop.

constexpr int kClientThreads = 4;
constexpr int kConnectionsPerThread = 250;
constexpr int kConnections = kClientThreads * kConnectionsPerThread;
constexpr std::size_t kPayload = 4096;

std::atomic<int> gOpened{0};
std::atomic<int> gClosed{0};

class EchoHandler : public ACE_Svc_Handler<ACE_SOCK_STREAM, ACE_NULL_SYNCH> {
public:
    using Base = ACE_Svc_Handler<ACE_SOCK_STREAM, ACE_NULL_SYNCH>;

    int open(void* arg) override
    {
        ++gOpened;
        return Base::open(arg);
    }
    int handle_input(ACE_HANDLE) override
    {
        char buffer[kPayload];
        const ssize_t n = peer().recv(buffer, sizeof buffer);
        if (n <= 0)
            return -1;
        return peer().send_n(buffer, static_cast<size_t>(n)) == n ? 0 : -1;
    }
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override
    {
        ++gClosed;
        return Base::handle_close(handle, mask);
    }
};

class Ticker : public ACE_Event_Handler {
public:
    int handle_timeout(const ACE_Time_Value&, const void*) override
    {
        ++ticks;
        return 0;
    }
    std::atomic<int> ticks{0};
};

class Ender : public ACE_Event_Handler {
public:
    int handle_exception(ACE_HANDLE) override
    {
        ended = true;
        return reactor()->end_reactor_event_loop();
    }
    int handle_timeout(const ACE_Time_Value&, const void*) override
    {
        hangGuard = true;
        return reactor()->end_reactor_event_loop();
    }
    bool ended = false;
    bool hangGuard = false;
};

// Connects, sends 4 KiB, reads them back; keeps every connection open until
// all are done, then closes them. Answers the number of exact echoes.
int RunClients(int port)
{
    std::vector<int> sockets;
    int echoed = 0;
    std::string out(kPayload, '\0');
    for (int i = 0; i < kConnectionsPerThread; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (fd >= 0)
                ::close(fd);
            break;
        }
        sockets.push_back(fd);
        for (std::size_t k = 0; k < kPayload; ++k)
            out[k] = static_cast<char>(k * 7 + i);
        std::string in(kPayload, '\0');
        if (ipctest::WriteAll(fd, out.data(), out.size()) && ipctest::ReadAll(fd, &in[0], in.size()) && in == out)
            ++echoed;
    }
    for (int fd : sockets)
        ::close(fd);
    return echoed;
}

TEST(AceReactorApplication, EchoServiceServesAThousandConnections)
{
    // Both ends of every connection are in this process.
    if (!ipctest::RaiseDescriptorLimit(2 * kConnections + 100))
        GTEST_SKIP() << "the hard descriptor limit is below " << 2 * kConnections + 100;
    gOpened = 0;
    gClosed = 0;
    IPC_AceReactor reactor;
    ACE_Acceptor<EchoHandler, ACE_SOCK_ACCEPTOR> acceptor;
    ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
    ASSERT_EQ(acceptor.open(any, &reactor), 0);
    ACE_INET_Addr bound;
    ASSERT_EQ(acceptor.acceptor().get_local_addr(bound), 0);
    const int port = bound.get_port_number();

    Ticker ticker;
    ASSERT_NE(reactor.schedule_timer(&ticker, nullptr, ACE_Time_Value(0, 10000), ACE_Time_Value(0, 10000)), -1);
    Ender ender;
    ender.reactor(&reactor);
    // Hang guard only: ends the loop if the clients never finish.
    ASSERT_NE(reactor.schedule_timer(&ender, nullptr, ACE_Time_Value(240)), -1);

    std::atomic<int> echoed{0};
    std::thread clients([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kClientThreads; ++t)
            threads.emplace_back([&, port] { echoed += RunClients(port); });
        for (std::thread& t : threads)
            t.join();
        // Every peer has closed; wait (bounded) for the service to see it,
        // then end the loop from this thread.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (gClosed.load() < gOpened.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        reactor.notify(&ender);
    });

    EXPECT_EQ(reactor.run_reactor_event_loop(), 0);
    clients.join();

    EXPECT_TRUE(ender.ended);
    EXPECT_FALSE(ender.hangGuard);
    EXPECT_TRUE(reactor.reactor_event_loop_done());
    EXPECT_EQ(echoed.load(), kConnections);
    EXPECT_EQ(gOpened.load(), kConnections);
    EXPECT_EQ(gClosed.load(), kConnections);
    EXPECT_GT(ticker.ticks.load(), 0);
    reactor.cancel_timer(&ticker);
    reactor.cancel_timer(&ender);
    acceptor.close();
}

}  // namespace

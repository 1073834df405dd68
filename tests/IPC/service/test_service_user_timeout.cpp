// IPC_Options::userTimeout reaches every socket of a server and of a client
// (TCP_USER_TIMEOUT read back from the socket), and 0 leaves the system's
// default in place.
#include "IPC/IPC_Service.h"
#include "framework/Vsk_EventLoop.h"
#include "support/ServicePeer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;

// The descriptor of this process, other than `fd`, connected to the
// address `fd` is bound to; -1 when none.
int otherEndOf(int fd)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    // Both ends of the connection live in this process, so trying descriptor numbers finds the far
    // one. Numbers that are closed, not sockets, or listening make getpeername() fail and are
    // passed over; an end numbered 4096 or above would not be found.
    for (int other = 0; other < 4096; ++other) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        if (other != fd && ::getpeername(other, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
            peer.sin_port == local.sin_port && peer.sin_addr.s_addr == local.sin_addr.s_addr)
            return other;
    }
    return -1;
}

unsigned userTimeoutOf(int fd)
{
    // Preset to a value neither case expects, so a getsockopt() that fails and writes nothing
    // cannot pass for the 0 of the first case.
    unsigned value = 999999;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, &length), 0);
    return value;
}

const std::chrono::milliseconds kCases[] = {0ms, 1234ms};

TEST(ServiceUserTimeout, AcceptedSocketsGetIt)
{
    for (const auto timeout : kCases) {
        IPC_Options options;
        options.userTimeout = timeout;
        // Declared before the server, so it is destroyed after it; each case starts with a fresh
        // pair.
        Vsk_EventLoop loop;
        IPC_Server server(loop, options);
        bool open = false;
        server.onOpen = [&](IPC_Connection&) { open = true; };
        ASSERT_EQ(server.Listen(0), 0);
        ipctest::ServicePeer peer(server.Port());
        // The accepted socket must exist before otherEndOf() can look for it.
        ASSERT_TRUE(loop.RunUntil([&] { return open; }, 5s));
        const int fd = otherEndOf(peer.Fd());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(userTimeoutOf(fd), static_cast<unsigned>(timeout.count()));
    }
}

TEST(ServiceUserTimeout, ConnectedSocketsGetIt)
{
    for (const auto timeout : kCases) {
        IPC_Options options;
        options.userTimeout = timeout;
        Vsk_EventLoop loop;
        ipctest::ListeningPort listening;
        IPC_Client client(loop, options);
        bool open = false;
        client.onOpen = [&](IPC_Connection&) { open = true; };
        ASSERT_EQ(client.Connect("127.0.0.1", listening.port()), 0);
        ASSERT_TRUE(loop.RunUntil([&] { return open; }, 5s));
        // The kernel completes the handshake from the listen backlog, so the client opens before
        // this call. The accepted end serves only to find the client's descriptor, the one whose
        // peer is the listening port.
        const int accepted = ::accept(listening.fd(), nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        const int fd = otherEndOf(accepted);
        ASSERT_GE(fd, 0);
        // TCP_USER_TIMEOUT counts milliseconds, so 1234ms must read back as 1234.
        EXPECT_EQ(userTimeoutOf(fd), static_cast<unsigned>(timeout.count()));
        ::close(accepted);
    }
}

}  // namespace

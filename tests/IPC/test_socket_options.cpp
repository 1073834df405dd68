// Keepalive and user time-out on a connected socket, read back from the
// socket, and their refusals.
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_SocketOptions.h"
#include "framework/Vsk_GError.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ipctest;

namespace {

constexpr unsigned long kSentinel = 4242;

int intOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

SOCKET handle(int fd)
{
    return static_cast<SOCKET>(fd);
}

}  // namespace

// The values given are the values the socket holds, for two settings in a
// row (the second replaces the first).
TEST(SocketOptions, KeepAliveAndUserTimeoutReadBack)
{
    TcpPair pair;
    const int fd = pair.a();
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    const struct {
        int idle, interval, probes;
        unsigned int userTimeout;
    } cases[] = {{30, 5, 3, 45000}, {7200, 75, 9, 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.idle);
        VskGError.Set(kSentinel);
        ASSERT_EQ(IPC_SetKeepAlive(handle(fd), k.idle, k.interval, k.probes), 0);
        ASSERT_EQ(IPC_SetUserTimeout(handle(fd), k.userTimeout), 0);
        EXPECT_NE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), k.idle);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), k.interval);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), k.probes);
        EXPECT_EQ(static_cast<unsigned int>(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT)),
                  k.userTimeout);
        EXPECT_EQ(VskGError.Get(), kSentinel);
    }
}

// A closed handle: -1 and 120000 + EBADF from both.
TEST(SocketOptions, ClosedHandleIsRefusedWithEbadf)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
    VskGError.Set(kSentinel);
    EXPECT_EQ(IPC_SetKeepAlive(handle(fd), 30, 5, 3), -1);
    EXPECT_EQ(VskGError.Get(), IPC_ERR_OS_BASE + EBADF);
    VskGError.Set(kSentinel);
    EXPECT_EQ(IPC_SetUserTimeout(handle(fd), 1000), -1);
    EXPECT_EQ(VskGError.Get(), IPC_ERR_OS_BASE + EBADF);
}

// A time the system refuses: -1 with its EINVAL, and keepalive stays off,
// since the times are set before it is switched on.
TEST(SocketOptions, RefusedTimeLeavesKeepAliveOff)
{
    const struct {
        const char* scenario;
        int idle, interval, probes;
    } cases[] = {
        {"idle 0", 0, 5, 3},
        {"interval 0", 30, 0, 3},
        {"no probes", 30, 5, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.scenario);
        TcpPair pair;
        VskGError.Set(kSentinel);
        EXPECT_EQ(IPC_SetKeepAlive(handle(pair.a()), k.idle, k.interval, k.probes), -1);
        EXPECT_EQ(VskGError.Get(), IPC_ERR_OS_BASE + EINVAL);
        EXPECT_EQ(intOption(pair.a(), SOL_SOCKET, SO_KEEPALIVE), 0);
    }
}

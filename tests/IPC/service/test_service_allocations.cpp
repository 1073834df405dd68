// An echo on IPC_Server allocates nothing per message once the connection
// has warmed up: the received body's buffer and the sent body's buffer are
// re-used, whether the answer is sent at once or waits in the queue, also
// when the queue is deeper than 64 messages.
#include "IPC/IPC_Service.h"
#include "framework/Vsk_EventLoop.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>

namespace {

using namespace std::chrono_literals;
using ipctest::allocations;
using ipctest::countAllocations;

constexpr std::size_t kBody = 1000;
constexpr std::size_t kMessage = 12 + kBody;

// `burst` messages of kBody bytes, framed, in one array on the stack's side.
struct Burst {
    explicit Burst(int burst) : count(burst)
    {
        for (int m = 0; m < burst; ++m) {
            unsigned char* p = bytes + m * kMessage;
            const std::uint32_t fields[3] = {0x58355488u, static_cast<std::uint32_t>(m),
                                             static_cast<std::uint32_t>(kBody)};
            for (int f = 0; f < 3; ++f)
                for (int i = 0; i < 4; ++i)
                    p[f * 4 + i] = static_cast<unsigned char>(fields[f] >> (24 - 8 * i));
            std::memset(p + 12, 'a' + m, kBody);
        }
    }
    unsigned char bytes[8 * kMessage];
    int count;
};

struct AllocationCase {
    const char* name;
    int burst;          // messages written at once: from 2 on, answers wait in the queue
    int answers;        // echoes sent for each message: 10 for 8 messages queue 79 behind the first
    std::size_t depth;  // messages the queue must have held at once, at least
};

class ServiceAllocations : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(ServiceAllocations, NoneInSteadyState)
{
    Vsk_EventLoop loop;
    IPC_Server server(loop);
    std::size_t mostQueued = 0;
    const int answers = GetParam().answers;
    server.onMessage = [&mostQueued, answers](IPC_Connection& c, int type, const char* data, std::size_t length) {
        for (int i = 0; i < answers; ++i)
            c.Send(type, data, length);
        if (c.QueuedBytes() > mostQueued)
            mostQueued = c.QueuedBytes();
    };
    ASSERT_EQ(server.Listen(0), 0);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(server.Port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    const Burst burst(GetParam().burst);
    const std::size_t burstBytes = kMessage * static_cast<std::size_t>(burst.count);
    const std::size_t echoBytes = burstBytes * static_cast<std::size_t>(answers);
    static unsigned char expected[10 * sizeof burst.bytes], echo[10 * sizeof burst.bytes];
    for (int m = 0; m < burst.count; ++m)
        for (int a = 0; a < answers; ++a)
            std::memcpy(expected + (static_cast<std::size_t>(m) * answers + a) * kMessage, burst.bytes + m * kMessage,
                        kMessage);
    // One round: the burst out, its echoes back, the loop running meanwhile.
    // The condition is made once: a std::function per round would allocate.
    std::size_t got = 0;
    const std::function<bool()> echoed = [&] {
        const ssize_t n = ::recv(fd, echo + got, echoBytes - got, MSG_DONTWAIT);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        return got == echoBytes;
    };
    auto round = [&] {
        if (::send(fd, burst.bytes, burstBytes, MSG_NOSIGNAL) != static_cast<ssize_t>(burstBytes))
            return false;
        got = 0;
        return loop.RunUntil(echoed, 30s) && std::memcmp(echo, expected, echoBytes) == 0;
    };
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(round()) << "warm-up round " << i;

    mostQueued = 0;
    allocations = 0;
    countAllocations = true;
    bool intact = true;
    for (int i = 0; i < 200 && intact; ++i)
        intact = round();
    countAllocations = false;
    EXPECT_TRUE(intact);
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_GE(mostQueued / kBody, GetParam().depth) << "the queue never got that deep";
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceAllocations,
                         ::testing::Values(AllocationCase{"SentAtOnce", 1, 1, 0}, AllocationCase{"Queued", 8, 1, 0},
                                           AllocationCase{"DeeperThan64", 8, 10, 65}),
                         [](const ::testing::TestParamInfo<AllocationCase>& c) { return c.param.name; });

}  // namespace

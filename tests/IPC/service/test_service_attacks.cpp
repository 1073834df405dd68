// IPC_Server against the attacks its admission policy bounds: a peer that
// never reads and sends tiny messages, announced bodies that are never sent,
// a started header left unfinished, and closes toward peers that never read.
// Every deadline is a short option value set here; nothing asserts on time.
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Service.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "support/HardSupport.h"
#include "support/ServicePeer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace ipctest;

// Resident bytes of this process.
std::size_t resident()
{
    long pages = 0, rss = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2)
        rss = 0;
    std::fclose(f);
    return static_cast<std::size_t>(rss) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

struct Echo {
    explicit Echo(IPC_Options options) : server(loop, options)
    {
        server.onMessage = [this](IPC_Connection& c, int type, const char* data, std::size_t length) {
            ++messages;
            if (c.Send(type, data, length) != 0)
                ++refusals;
            if (c.HeldBytes() > mostHeld)
                mostHeld = c.HeldBytes();
        };
        server.onClose = [this](IPC_Connection&, bool clean) { closes.push_back(ClosedConnection::Reported(clean)); };
        EXPECT_EQ(server.Listen(0), 0);
    }

    Vsk_EventLoop loop;
    IPC_Server server;
    std::size_t messages = 0, refusals = 0, mostHeld = 0;
    std::vector<ClosedConnection> closes;
};

// A peer that sends without ever reading, with messages whose bodies cost
// nothing or almost nothing: every echo still costs its slot and its block,
// so the connection's accounting pauses reception before half the limit,
// stays within the limit, and no Send is refused.
class NonReader : public ::testing::TestWithParam<std::size_t> {};

TEST_P(NonReader, HeldMemoryStaysWithinTheQueueLimit)
{
    constexpr std::size_t kLimit = 1 << 20;
    IPC_Options options;
    options.queueLimit = kLimit;
    Echo s(options);
    ServicePeer peer(s.server.Port(), 16 << 10);
    const std::string one = WireMessage(5, std::string(GetParam(), 'x'));
    std::string burst;
    for (int i = 0; i < 4096; ++i)
        burst += one;

    // Write until the server stops taking more: many rounds in which
    // neither the peer could write nor the server took a message.
    std::size_t written = 0, at = 0, seen = 0;
    int idleRounds = 0;
    for (int round = 0; round < 2000000 && idleRounds < 300; ++round) {
        const std::size_t n = peer.WriteSome(burst, at);
        at = (at + n) % burst.size();
        written += n;
        idleRounds = n == 0 && s.messages == seen ? idleRounds + 1 : 0;
        seen = s.messages;
        s.loop.RunOnce(1);
    }
    EXPECT_EQ(idleRounds, 300) << "the server never stopped reading";
    // Paused by what the messages cost beyond their bodies: the ring would
    // have doubled past half the limit.
    EXPECT_GT(s.mostHeld, kLimit / 4);
    EXPECT_LE(s.mostHeld, kLimit);
    EXPECT_EQ(s.refusals, 0u);
    EXPECT_EQ(s.server.Stats().queueFull, 0u);
    EXPECT_LT(s.messages * one.size(), written + 1);
}

INSTANTIATE_TEST_SUITE_P(Bodies, NonReader, ::testing::Values(std::size_t(0), std::size_t(1)),
                         [](const ::testing::TestParamInfo<std::size_t>& c) {
                             return c.param == 0 ? std::string("Empty") : std::string("OneByte");
                         });

// Peers that each announce 16 MiB and send 11 bytes take neither memory nor
// budget: resident memory grows by far less than 32 MiB, an honest client's
// 7-byte, 64 KiB and 1 MiB messages all come back intact while they hold
// their connections, and the attackers are closed by the body deadline.
TEST(ServiceLockAttack, HonestMessagesFlowWhileAnnouncedBodiesWait)
{
    const int attackers = Scaled(300, 20);
    if (!RaiseDescriptorLimit(2 * attackers + 100))
        GTEST_SKIP() << "the hard descriptor limit is below " << 2 * attackers + 100;
    IPC_Options options;
    options.bodyDeadline = 3s;
    Echo s(options);
    const std::string attack = WireHeader(9, 16u << 20) + std::string(11, 'a');

    const std::size_t before = resident();
    std::vector<std::unique_ptr<ServicePeer>> peers;
    for (int i = 0; i < attackers; ++i) {
        peers.push_back(std::make_unique<ServicePeer>(s.server.Port()));
        ASSERT_TRUE(peers.back()->Write(s.loop, attack));
    }
    ASSERT_TRUE(s.loop.RunUntil(
        [&] { return s.server.Stats().bodyBudgetInUse == static_cast<std::uint64_t>(attackers) * 11; }, 30s));
    const std::size_t grown = resident() - before;
    EXPECT_LT(grown, std::size_t(32) << 20) << "resident memory grew by " << grown;

    ServicePeer honest(s.server.Port());
    std::string expected;
    for (std::size_t length : {std::size_t(7), std::size_t(64) << 10, std::size_t(1) << 20}) {
        std::string body(length, '\0');
        for (std::size_t i = 0; i < length; ++i)
            body[i] = static_cast<char>(i * 131 + length);
        const std::string message = WireMessage(static_cast<int>(length), body);
        expected += message;
        ASSERT_TRUE(honest.Write(s.loop, message));
        ASSERT_TRUE(honest.ReadAtLeast(s.loop, expected.size()));
        EXPECT_TRUE(honest.Received() == expected) << "echo of " << length << " bytes differs";
    }
    EXPECT_TRUE(s.closes.empty()) << "attackers closed before the honest exchange ended";

    ASSERT_TRUE(s.loop.RunUntil([&] { return s.closes.size() >= static_cast<std::size_t>(attackers); }, 60s));
    for (const ClosedConnection& c : s.closes) {
        EXPECT_FALSE(c.clean);
        EXPECT_EQ(c.code, IPC_ERR_OS_BASE + ETIMEDOUT);
    }
    EXPECT_EQ(s.server.Stats().bodyDeadline, static_cast<std::uint64_t>(attackers));
    EXPECT_EQ(s.server.Stats().bodyBudgetInUse, 0u);
}

// A header whose first bytes came and the rest never: closed by the header
// deadline and counted.
TEST(ServiceDeadlines, StartedHeaderClosedAtItsDeadline)
{
    IPC_Options options;
    options.headerDeadline = 200ms;
    Echo s(options);
    ServicePeer quiet(s.server.Port());
    ServicePeer partial(s.server.Port());
    ASSERT_TRUE(partial.Write(s.loop, WireHeader(1, 10).substr(0, 11)));
    ASSERT_TRUE(partial.ReadToEnd(s.loop));
    ASSERT_EQ(s.closes.size(), 1u);
    EXPECT_FALSE(s.closes[0].clean);
    EXPECT_EQ(s.closes[0].code, IPC_ERR_OS_BASE + ETIMEDOUT);
    EXPECT_EQ(s.server.Stats().headerDeadline, 1u);
    // The quiet one, which sent nothing, is still served.
    ASSERT_TRUE(quiet.Write(s.loop, WireMessage(2, "still here")));
    ASSERT_TRUE(quiet.ReadAtLeast(s.loop, WireMessage(2, "still here").size()));
    EXPECT_EQ(quiet.Received(), WireMessage(2, "still here"));
}

// Close() on two connections and Stop() on all, toward peers that never read
// and have 10 MiB queued each: every one ends with onClose(clean
// false) and ETIMEDOUT after the close deadline, none is left, and every
// server-side descriptor is closed.
TEST(ServiceDeadlines, CloseAndStopTowardNonReadersEnd)
{
    IPC_Options options;
    options.closeDeadline = 300ms;
    Vsk_EventLoop loop;
    IPC_Server server(loop, options);
    const std::string chunk(64 << 10, 'q');
    std::vector<IPC_Connection*> open;
    std::vector<ClosedConnection> closes;
    server.onOpen = [&](IPC_Connection& c) {
        open.push_back(&c);
        // More than the kernel's buffers take, so that most stays queued.
        for (int i = 0; i < 160; ++i)
            ASSERT_EQ(c.Send(1, chunk.data(), chunk.size()), 0);
    };
    server.onClose = [&](IPC_Connection&, bool clean) { closes.push_back(ClosedConnection::Reported(clean)); };
    ASSERT_EQ(server.Listen(0), 0);
    const int baseline = OpenDescriptorCount();
    std::vector<std::unique_ptr<ServicePeer>> peers;
    for (int i = 0; i < 4; ++i)
        peers.push_back(std::make_unique<ServicePeer>(server.Port(), 16 << 10));
    ASSERT_TRUE(loop.RunUntil([&] { return open.size() == 4; }, 30s));
    open[0]->Close();
    open[1]->Close();
    server.Stop();
    ASSERT_TRUE(loop.RunUntil([&] { return closes.size() == 4; }, 30s));
    for (const ClosedConnection& c : closes) {
        EXPECT_FALSE(c.clean);
        EXPECT_EQ(c.code, IPC_ERR_OS_BASE + ETIMEDOUT);
    }
    EXPECT_EQ(server.Connections(), 0u);
    EXPECT_EQ(server.Stats().closeDeadline, 4u);
    for (auto& peer : peers)
        EXPECT_TRUE(peer->ReadToEnd(loop));
    peers.clear();
    // Every server end went with its connection.
    EXPECT_LE(OpenDescriptorCount(), baseline);
}

}  // namespace

// The limits of IPC_Options on an IPC_Server: oversize announcements refused
// before allocation, the body budget, the body deadline, the idle time-out,
// and back-pressure against a peer that does not read.
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Service.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "support/ReplacedNew.h"
#include "support/ServicePeer.h"

#include <cstring>

#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

// The largest single allocation made while watched: an announced body must
// never reach the allocator before it has been checked.
namespace {
std::atomic<bool> watchSizes{false};
std::atomic<std::size_t> largest{0};

void* tracked(std::size_t n) noexcept
{
    if (watchSizes.load(std::memory_order_relaxed)) {
        std::size_t seen = largest.load(std::memory_order_relaxed);
        while (n > seen && !largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
        }
    }
    return std::malloc(n ? n : 1);
}
}  // namespace

void* ipctest::ReplacedAllocate(std::size_t n, bool) noexcept
{
    return tracked(n);
}

namespace {

using namespace std::chrono_literals;
using namespace ipctest;

struct Limited {
    explicit Limited(IPC_Options options) : server(loop, options)
    {
        server.onMessage = [this](IPC_Connection& c, int type, const char* data, std::size_t length) {
            ++messages;
            if (c.Send(type, data, length) != 0)
                ++refusals;
            if (c.QueuedBytes() > mostQueued)
                mostQueued = c.QueuedBytes();
        };
        server.onClose = [this](IPC_Connection&, bool clean) {
            closes.push_back(ClosedConnection::Reported(clean));
        };
        EXPECT_EQ(server.Listen(0), 0);
    }

    Vsk_EventLoop loop;
    IPC_Server server;
    std::size_t messages = 0;
    std::size_t refusals = 0;
    std::size_t mostQueued = 0;
    std::vector<ClosedConnection> closes;
};

// A header beyond maxMessage closes the connection with IPC_ERR_BAD_COUNT,
// and nothing near the announced size was ever asked of the allocator.
TEST(ServiceLimits, OversizeRefusedBeforeAllocation)
{
    IPC_Options options;
    options.maxMessage = 1 << 20;
    Limited s(options);
    ServicePeer peer(s.server.Port());
    largest = 0;
    watchSizes = true;
    peer.Write(s.loop, WireHeader(1, 256u << 20));
    const bool closed = s.loop.RunUntil([&] { return !s.closes.empty(); }, 30s);
    watchSizes = false;
    ASSERT_TRUE(closed);
    EXPECT_FALSE(s.closes[0].clean);
    EXPECT_EQ(s.closes[0].code, IPC_ERR_BAD_COUNT);
    EXPECT_LT(largest.load(), std::size_t(1) << 20);
    EXPECT_TRUE(peer.ReadToEnd(s.loop));
}

// Bodies being received share the budget, counted by the bytes that have
// arrived. A body that finds it spent waits with its reception paused
// (counted); when the bodies holding it all wait for more, the one with the
// least progress is closed with ENOBUFS and the other goes on. Once a body
// is complete its share is free again.
TEST(ServiceLimits, BodyBudgetSharedByConnections)
{
    IPC_Options options;
    options.bodyBudget = 1 << 20;
    options.bodyReserve = 0;
    Limited s(options);
    const std::string message = WireMessage(3, std::string(700 << 10, 'b'));

    // The first body all but its last byte, then a second: it can have only
    // what the first leaves of the budget.
    ServicePeer first(s.server.Port());
    ASSERT_TRUE(first.Write(s.loop, message.substr(0, message.size() - 1)));
    ASSERT_TRUE(s.loop.RunUntil([&] { return s.server.Stats().bodyBudgetInUse == (700u << 10) - 1; }, 30s));
    ServicePeer second(s.server.Port());
    std::size_t written = 0;
    ASSERT_TRUE(s.loop.RunUntil(
        [&] {
            written += second.WriteSome(message, written);
            return !s.closes.empty();
        },
        30s));
    EXPECT_FALSE(s.closes[0].clean);
    EXPECT_EQ(s.closes[0].code, IPC_ERR_OS_BASE + ENOBUFS);
    EXPECT_GE(s.server.Stats().budget, 1u);
    EXPECT_EQ(s.messages, 0u);
    EXPECT_TRUE(second.ReadToEnd(s.loop));

    ASSERT_TRUE(first.Write(s.loop, message.substr(message.size() - 1)));
    ASSERT_TRUE(first.ReadAtLeast(s.loop, message.size()));
    EXPECT_TRUE(first.Received() == message);

    ServicePeer third(s.server.Port());
    ASSERT_TRUE(third.Write(s.loop, message));
    ASSERT_TRUE(third.ReadAtLeast(s.loop, message.size()));
    EXPECT_TRUE(third.Received() == message);
    EXPECT_EQ(s.closes.size(), 1u);
    EXPECT_EQ(s.server.Stats().bodyBudgetInUse, 0u);
}

// A large body's buffer stays, resident, for the connection's next large
// body, its budget held; a body that needs that budget gets it at once
// (nothing waits or is counted): an idle kept buffer goes, and of a body
// under way in one, the pages it has not reached. Bytes that had arrived are
// never lost on the way.
TEST(ServiceLimits, KeptBodyBufferGivesItsBudgetBackWhenAnotherBodyNeedsIt)
{
    IPC_Options options;
    options.bodyBudget = 1 << 20;
    options.bodyReserve = 0;
    Limited s(options);
    auto stats = [&] { return s.server.Stats(); };

    ServicePeer a(s.server.Port());
    const std::string first = WireMessage(3, std::string(900 << 10, 'a'));
    ASSERT_TRUE(a.Write(s.loop, first));
    ASSERT_TRUE(a.ReadAtLeast(s.loop, first.size()));
    EXPECT_TRUE(a.Received() == first);
    EXPECT_EQ(stats().bodyBudgetKept, 900u << 10);
    EXPECT_EQ(stats().bodyBudgetInUse, 0u);

    // The next body goes into the kept buffer and stops early: it holds the
    // buffer's budget.
    std::string second = WireMessage(4, std::string(800 << 10, 'b'));
    for (std::size_t i = 4093; i < second.size(); i += 4093)
        second[i] = static_cast<char>('c' + i % 7);
    const std::size_t part = (100 << 10) + 1234;
    ASSERT_TRUE(a.Write(s.loop, second.substr(0, part)));
    ASSERT_TRUE(s.loop.RunUntil([&] { return stats().bodyBudgetKept == 0 && stats().bodyBudgetInUse > 0; }, 30s));

    // Another connection's body needs most of the budget.
    ServicePeer b(s.server.Port());
    const std::string other = WireMessage(5, std::string(600 << 10, 'o'));
    ASSERT_TRUE(b.Write(s.loop, other));
    ASSERT_TRUE(b.ReadAtLeast(s.loop, other.size()));
    EXPECT_TRUE(b.Received() == other);
    EXPECT_EQ(stats().budget, 0u);

    ASSERT_TRUE(a.Write(s.loop, second.substr(part)));
    ASSERT_TRUE(a.ReadAtLeast(s.loop, first.size() + second.size()));
    EXPECT_TRUE(a.Received().substr(first.size()) == second);
    EXPECT_TRUE(s.closes.empty());
    EXPECT_EQ(stats().bodyBudgetInUse, 0u);
    EXPECT_LE(stats().bodyBudgetKept, options.bodyBudget);
}

struct StallCase {
    const char* name;
    std::chrono::milliseconds bodyDeadline;
    std::chrono::milliseconds idleTimeout;
    std::string sent;   // what the peer writes before it stalls
    std::string reply;  // what it gets back before the end
};

class ServiceStalls : public ::testing::TestWithParam<StallCase> {};

// A peer that stops mid-body, or sends nothing at all, is closed by the
// loop's timers with ETIMEDOUT; the peer sees the end of stream.
TEST_P(ServiceStalls, ClosedWithTimedOut)
{
    IPC_Options options;
    options.bodyDeadline = GetParam().bodyDeadline;
    options.idleTimeout = GetParam().idleTimeout;
    Limited s(options);
    ServicePeer peer(s.server.Port());
    if (!GetParam().sent.empty()) {
        ASSERT_TRUE(peer.Write(s.loop, GetParam().sent));
    }
    ASSERT_TRUE(s.loop.RunUntil([&] { return !s.closes.empty(); }, 30s));
    EXPECT_FALSE(s.closes[0].clean);
    EXPECT_EQ(s.closes[0].code, IPC_ERR_OS_BASE + ETIMEDOUT);
    EXPECT_TRUE(peer.ReadToEnd(s.loop));
    EXPECT_EQ(peer.Received(), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(Timers, ServiceStalls,
                         ::testing::Values(StallCase{"StalledBody", 200ms, 0ms, WireHeader(1, 1000) + "0123456789", ""},
                                           StallCase{"Idle", 0ms, 200ms, "", ""},
                                           StallCase{"IdleAfterAMessage", 0ms, 200ms, WireMessage(1, "x"),
                                                     WireMessage(1, "x")}),
                         [](const ::testing::TestParamInfo<StallCase>& c) { return c.param.name; });

// A peer that sends without reading: the server stops reading while its
// queue is over half the limit, so nothing is refused and the queue stays
// within the limit; when the peer reads, every echo arrives, in order.
TEST(ServiceLimits, BackPressurePausesReception)
{
    constexpr std::size_t kLimit = 1 << 20;
    constexpr int kMessages = 200;
    IPC_Options options;
    options.queueLimit = kLimit;
    options.maxMessage = 64 << 10;
    Limited s(options);
    ServicePeer peer(s.server.Port(), 16 << 10);

    std::string all;
    for (int i = 0; i < kMessages; ++i)
        all += WireMessage(i, std::string(64 << 10, static_cast<char>('a' + i % 26)));

    // Write until the server has stopped taking more: no progress for a
    // while, with the loop running.
    std::size_t written = 0;
    int idleRounds = 0;
    while (written < all.size() && idleRounds < 200) {
        const std::size_t n = peer.WriteSome(all, written);
        written += n;
        idleRounds = n == 0 ? idleRounds + 1 : 0;
        s.loop.RunOnce(1);
    }
    EXPECT_LT(written, all.size()) << "the server never stopped reading";
    EXPECT_LT(s.messages, static_cast<std::size_t>(kMessages));
    EXPECT_EQ(s.refusals, 0u);
    EXPECT_LE(s.mostQueued, kLimit);

    // Now read, and write the rest.
    const bool done = s.loop.RunUntil(
        [&] {
            written += peer.WriteSome(all, written);
            peer.ReadSome();
            return peer.Received().size() >= all.size() || peer.Ended();
        },
        60s);
    ASSERT_TRUE(done);
    EXPECT_TRUE(peer.Received() == all) << "echoes differ from the requests";
    EXPECT_EQ(s.messages, static_cast<std::size_t>(kMessages));
    EXPECT_EQ(s.refusals, 0u);
    EXPECT_LE(s.mostQueued, kLimit);
}

// The descriptor of this process whose peer is `local` (the server's end of
// a connection made here), -1 when none.
int serverEndOf(int clientFd)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(clientFd, reinterpret_cast<sockaddr*>(&local), &length);
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        if (fd != clientFd && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
            peer.sin_port == local.sin_port && peer.sin_addr.s_addr == local.sin_addr.s_addr)
            return fd;
    }
    return -1;
}

// Accepted sockets are non-blocking and get the options' keepalive.
TEST(ServiceLimits, AcceptedSocketsNonBlockingWithKeepAlive)
{
    for (const bool keepAlive : {true, false}) {
        IPC_Options options;
        options.keepAlive = keepAlive;
        options.keepAliveIdleSeconds = 77;
        Limited s(options);
        ServicePeer peer(s.server.Port());
        ASSERT_TRUE(peer.Write(s.loop, WireMessage(1, "k")));
        ASSERT_TRUE(peer.ReadAtLeast(s.loop, 13));
        const int fd = serverEndOf(peer.Fd());
        ASSERT_GE(fd, 0);
        EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        int on = -1, idle = -1;
        socklen_t length = sizeof on;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &length), 0);
        EXPECT_EQ(on != 0, keepAlive);
        if (keepAlive) {
            length = sizeof idle;
            ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length), 0);
            EXPECT_EQ(idle, 77);
        }
    }
}

// Refused sends answer -1 with their code and leave the connection open:
// beyond the queue limit (the message sent at once never counts), and a body
// the wire format cannot carry; the accepted ones arrive.
TEST(ServiceLimits, RefusedSendsLeaveTheConnectionOpen)
{
    IPC_Options options;
    options.queueLimit = 100000;
    Vsk_EventLoop loop;
    IPC_Server server(loop, options);
    // The one in flight counts too: two fit, a third does not.
    const std::string body(40000, 'q');
    std::vector<std::pair<int, unsigned long>> results;
    server.onMessage = [&](IPC_Connection& c, int, const char*, std::size_t) {
        for (int i = 0; i < 3; ++i) {
            const int rc = c.Send(i, body.data(), body.size());
            results.push_back({rc, rc == 0 ? 0 : VskGError.Get()});
        }
        const int rc = c.Send(3, body.data(), std::size_t(1) << 31);
        results.push_back({rc, rc == 0 ? 0 : VskGError.Get()});
        EXPECT_TRUE(c.Open());
        EXPECT_EQ(c.QueuedBytes(), body.size());
    };
    ASSERT_EQ(server.Listen(0), 0);
    ServicePeer peer(server.Port());
    ASSERT_TRUE(peer.Write(loop, WireMessage(9, "go")));
    const std::string expected = WireMessage(0, body) + WireMessage(1, body);
    ASSERT_TRUE(peer.ReadAtLeast(loop, expected.size()));
    EXPECT_EQ(peer.Received(), expected);
    const std::vector<std::pair<int, unsigned long>> want = {
        {0, 0}, {0, 0}, {-1, IPC_ERR_QUEUE_FULL}, {-1, IPC_ERR_BAD_COUNT}};
    EXPECT_EQ(results, want);
    EXPECT_EQ(server.Connections(), 1u);
}

}  // namespace

namespace {

// Bodies handed over without a copy: one owned by the connection, one shared
// by two connections. The shared one is counted whole in each queue, kept
// referenced until sent, and both arrive intact on both connections; an
// owned body beyond the limit is refused.
TEST(ServiceSend, OwnedAndSharedBodiesGoOutWithoutCopies)
{
    IPC_Options options;
    options.queueLimit = 1 << 20;
    Vsk_EventLoop loop;
    IPC_Server server(loop, options);
    const std::string ownedText(300000, 'o'), sharedText(200000, 's');
    auto shared = std::make_shared<const IPC_Body>(sharedText.data(), sharedText.size());
    std::vector<std::size_t> queued;
    std::vector<long> references;
    std::vector<std::pair<int, unsigned long>> refused;
    server.onOpen = [&](IPC_Connection& c) {
        std::unique_ptr<char[]> owned(new char[ownedText.size()]);
        std::memcpy(owned.get(), ownedText.data(), ownedText.size());
        EXPECT_EQ(c.Send(1, std::move(owned), ownedText.size()), 0);
        EXPECT_EQ(c.Send(2, shared), 0);
        queued.push_back(c.QueuedBytes());
        references.push_back(shared.use_count());
        std::unique_ptr<char[]> tooLarge(new char[2 << 20]);
        const int rc = c.Send(3, std::move(tooLarge), 2 << 20);
        refused.push_back({rc, VskGError.Get()});
    };
    ASSERT_EQ(server.Listen(0), 0);
    ServicePeer first(server.Port()), second(server.Port());
    const std::string expected = WireMessage(1, ownedText) + WireMessage(2, sharedText);
    ASSERT_TRUE(first.ReadAtLeast(loop, expected.size()));
    ASSERT_TRUE(second.ReadAtLeast(loop, expected.size()));
    EXPECT_TRUE(first.Received() == expected);
    EXPECT_TRUE(second.Received() == expected);
    EXPECT_EQ(queued, (std::vector<std::size_t>{sharedText.size(), sharedText.size()}));
    EXPECT_EQ(references, (std::vector<long>{2, 3}));
    EXPECT_EQ(refused, (std::vector<std::pair<int, unsigned long>>{{-1, IPC_ERR_QUEUE_FULL}, {-1, IPC_ERR_QUEUE_FULL}}));
    EXPECT_EQ(shared.use_count(), 1) << "a connection still holds the sent body";
}

// A queue made deep at once, through several growths of its ring and with
// bodies of every kind behind one another, sends each body whole, in order.
struct QueuedRun {
    const char* name;
    std::string kinds;  // per message: c copied, o owned, s shared
};

class ServiceQueueOrder : public ::testing::TestWithParam<QueuedRun> {};

TEST_P(ServiceQueueOrder, EveryBodyGoesOutWholeInOrder)
{
    const std::string& kinds = GetParam().kinds;
    Vsk_EventLoop loop;
    IPC_Server server(loop);
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < kinds.size(); ++i)
        bodies.push_back(std::string(20 + 37 * i, static_cast<char>('a' + i % 26)) + std::to_string(i));
    std::vector<std::shared_ptr<const IPC_Body>> shared;
    server.onOpen = [&](IPC_Connection& c) {
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            const std::string& b = bodies[i];
            const int type = static_cast<int>(i) + 1;
            if (kinds[i] == 'o') {
                std::unique_ptr<char[]> owned(new char[b.size()]);
                std::memcpy(owned.get(), b.data(), b.size());
                EXPECT_EQ(c.Send(type, std::move(owned), b.size()), 0);
            } else if (kinds[i] == 's') {
                shared.push_back(std::make_shared<const IPC_Body>(b.data(), b.size()));
                EXPECT_EQ(c.Send(type, shared.back()), 0);
            } else {
                EXPECT_EQ(c.Send(type, b.data(), b.size()), 0);
            }
        }
    };
    ASSERT_EQ(server.Listen(0), 0);
    ServicePeer peer(server.Port());
    std::string expected;
    for (std::size_t i = 0; i < kinds.size(); ++i)
        expected += WireMessage(static_cast<int>(i) + 1, bodies[i]);
    ASSERT_TRUE(peer.ReadAtLeast(loop, expected.size()));
    EXPECT_TRUE(peer.Received() == expected) << "a body was lost, cut or sent out of order";
    for (const auto& body : shared)
        EXPECT_EQ(body.use_count(), 1) << "a connection still holds a sent body";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ServiceQueueOrder,
    ::testing::Values(QueuedRun{"CopiesPastTwoGrowths", std::string(40, 'c')},
                      QueuedRun{"KindsAlternateAcrossGrowths", "cosocsoscocsoscocsoscocsoscocs"},
                      QueuedRun{"HandedOverBehindACopyInFlight", "coooooooooossssssssssc"},
                      QueuedRun{"SharedFirstThenCopies", "sccccccccccccccccccs"}),
    [](const ::testing::TestParamInfo<QueuedRun>& run) { return std::string(run.param.name); });

// The re-use pool follows the queue's depth: after a deep run it holds the
// buffers that run needed, and a shallow run's drain gives them back.
TEST(ServiceSend, PoolGivesMemoryBackAsTheQueueDrains)
{
    Vsk_EventLoop loop;
    IPC_Server server(loop);
    const std::string body(1000, 'p');
    IPC_Connection* connection = nullptr;
    server.onOpen = [&](IPC_Connection& c) { connection = &c; };
    ASSERT_EQ(server.Listen(0), 0);
    ServicePeer peer(server.Port());
    ASSERT_TRUE(loop.RunUntil([&] { return connection != nullptr; }, 30s));
    auto run = [&](int messages) {
        const std::size_t before = peer.Received().size();
        for (int i = 0; i < messages; ++i)
            EXPECT_EQ(connection->Send(i, body.data(), body.size()), 0);
        return peer.ReadAtLeast(loop, before + messages * (12 + body.size()));
    };
    ASSERT_TRUE(run(300));
    ASSERT_TRUE(loop.RunUntil([&] { return connection->QueuedBytes() == 0; }, 30s));
    const std::size_t afterDeep = connection->HeldBytes();
    ASSERT_TRUE(run(1));
    ASSERT_TRUE(loop.RunUntil([&] { return connection->QueuedBytes() == 0; }, 30s));
    const std::size_t afterShallow = connection->HeldBytes();
    EXPECT_GT(afterDeep, std::size_t(100) * 1000) << "the deep run's buffers were not kept";
    // What is always kept (64 KiB of buffers) and its bookkeeping.
    EXPECT_LE(afterShallow, (std::size_t(64) << 10) + 4096) << "the shallow run gave nothing back";
}

}  // namespace

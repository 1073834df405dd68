// What a connection carries for the application: its user data, and its
// traffic counters, per connection and summed per server (Stats() for the
// closed connections, GatherStats() for the open ones too), on the server's
// own loop and over worker loops.
#include "IPC/IPC_Service.h"
#include "framework/Vsk_EventLoop.h"
#include "support/WorkerServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace ipctest;

// Each client sends these, the server echoes each.
const std::vector<std::size_t> kSizes = {0, 5, 70000};
constexpr std::uint64_t kBytes = 70005;

bool sameTraffic(const IPC_Traffic& t, std::uint64_t messages, std::uint64_t bytes)
{
    return t.messagesReceived == messages && t.bytesReceived == bytes && t.messagesSent == messages &&
           t.bytesSent == bytes;
}

bool sameTraffic(const IPC_ServerStats& s, std::uint64_t messages, std::uint64_t bytes)
{
    return s.messagesReceived == messages && s.bytesReceived == bytes && s.messagesSent == messages &&
           s.bytesSent == bytes;
}

// The application's state of one server connection, held as its user data.
struct Session {
    std::uint64_t id;
    std::size_t messages = 0;
};

struct Closed {
    std::size_t messages;  // as the session counted them
    IPC_Traffic traffic;
};

class ServiceTraffic : public ::testing::TestWithParam<std::size_t> {};

// Two clients exchange three messages each with an echo server, then stay
// open: the per-connection counters match on both sides, the server's
// gathered totals include the open connections while Stats() does not yet,
// and after the close both give the same totals, counted once.
TEST_P(ServiceTraffic, CountedPerConnectionAndPerServerOverWorkerThreads)
{
    std::mutex m;
    std::vector<Closed> closes;
    std::atomic<int> wrongSession{0};
    WorkerServer ws(GetParam(), IPC_Options{}, [&](IPC_Server& server) {
        server.onOpen = [&](IPC_Connection& c) {
            EXPECT_EQ(c.UserData(), nullptr);
            c.SetUserData(new Session{c.Id()});
        };
        server.onMessage = [&](IPC_Connection& c, int type, const char* data, std::size_t length) {
            auto* session = static_cast<Session*>(c.UserData());
            if (session == nullptr || session->id != c.Id())
                ++wrongSession;
            else
                ++session->messages;
            c.Send(type, data, length);
        };
        server.onClose = [&](IPC_Connection& c, bool) {
            std::unique_ptr<Session> session(static_cast<Session*>(c.UserData()));
            std::lock_guard<std::mutex> lock(m);
            closes.push_back({session ? session->messages : 0, c.Traffic()});
        };
    });
    ASSERT_GT(ws.Port(), 0);

    Vsk_EventLoop loop;
    loop.RunEvery(1ms, [] {});  // the server's answers come on other threads
    std::vector<std::unique_ptr<IPC_Client>> clients;
    std::size_t echoes = 0;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<IPC_Client>(loop));
        clients.back()->onOpen = [](IPC_Connection& c) {
            for (std::size_t size : kSizes)
                c.Send(1, std::string(size, 'x').data(), size);
        };
        clients.back()->onMessage = [&](IPC_Connection&, int, const char*, std::size_t) { ++echoes; };
        ASSERT_EQ(clients.back()->Connect("127.0.0.1", ws.Port()), 0);
    }
    ASSERT_TRUE(loop.RunUntil([&] { return echoes == 2 * kSizes.size(); }, 30s));
    for (auto& client : clients)
        EXPECT_TRUE(sameTraffic(client->Connection()->Traffic(), kSizes.size(), kBytes));

    // Asked on the server's thread; the answer comes later, on that thread.
    auto gather = [&] {
        std::promise<IPC_ServerStats> answer;
        std::atomic<bool> inside{true}, onServerThread{false};
        std::thread::id serverThread;
        ws.OnServer([&](IPC_Server& s) {
            serverThread = std::this_thread::get_id();
            s.GatherStats([&](const IPC_ServerStats& stats) {
                onServerThread = std::this_thread::get_id() == serverThread;
                EXPECT_FALSE(inside.load());
                answer.set_value(stats);
            });
            inside = false;
        });
        std::future<IPC_ServerStats> f = answer.get_future();
        EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
        const IPC_ServerStats stats = f.get();
        EXPECT_TRUE(onServerThread.load());
        return stats;
    };
    IPC_ServerStats closedOnly;
    ws.OnServer([&](IPC_Server& s) { closedOnly = s.Stats(); });
    EXPECT_TRUE(sameTraffic(closedOnly, 0, 0));
    EXPECT_TRUE(sameTraffic(gather(), 2 * kSizes.size(), 2 * kBytes));

    for (auto& client : clients)
        client->Connection()->Close();
    ASSERT_TRUE(loop.RunUntil(
        [&] {
            std::lock_guard<std::mutex> lock(m);
            return closes.size() == 2;
        },
        30s));
    for (const Closed& c : closes) {
        EXPECT_EQ(c.messages, kSizes.size());
        EXPECT_TRUE(sameTraffic(c.traffic, kSizes.size(), kBytes));
    }
    EXPECT_EQ(wrongSession.load(), 0);
    ws.OnServer([&](IPC_Server& s) { EXPECT_TRUE(sameTraffic(s.Stats(), 2 * kSizes.size(), 2 * kBytes)); });
    EXPECT_TRUE(sameTraffic(gather(), 2 * kSizes.size(), 2 * kBytes));
}

// On the server's own loop, and over two worker loops.
INSTANTIATE_TEST_SUITE_P(Loops, ServiceTraffic, ::testing::Values(std::size_t(0), std::size_t(2)),
                         [](const ::testing::TestParamInfo<std::size_t>& p) {
                             return "Workers" + std::to_string(p.param);
                         });

// A server destroyed before its loops answered never calls back.
TEST(ServiceTraffic, GatherAfterTheServerHasGoneNeverAnswers)
{
    Vsk_EventLoop loop;
    bool called = false;
    {
        IPC_Server server(loop);
        ASSERT_EQ(server.Listen(0), 0);
        server.GatherStats([&](const IPC_ServerStats&) { called = true; });
        EXPECT_FALSE(called);
    }
    for (int i = 0; i < 4; ++i)
        loop.RunOnce(0);
    EXPECT_FALSE(called);

    IPC_Server server(loop);
    server.GatherStats([&](const IPC_ServerStats&) { called = true; });
    EXPECT_TRUE(loop.RunUntil([&] { return called; }, 30s));
}

}  // namespace

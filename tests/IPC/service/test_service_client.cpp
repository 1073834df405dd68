// IPC_Client: failed and given-up attempts, services by name, and reconnect
// keeping the queue across a server restart.
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Service.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "support/FullQueue.h"
#include "support/PortsFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A refused attempt and one given up at the connect time-out both reach
// onConnectFailed with their code, from the loop and never inside Connect;
// nothing is left open.
TEST(ServiceClient, FailedAttemptsReported)
{
    ipctest::BoundPort refused;
    ipctest::FullQueue full;
    ASSERT_TRUE(full.full());
    struct Case {
        int port;
        unsigned long code;
    } cases[] = {
        {refused.port(), IPC_ERR_OS_BASE + ECONNREFUSED},
        {full.port(), IPC_ERR_OS_BASE + ETIMEDOUT},
    };
    const int descriptors = ipctest::OpenDescriptorCount();
    for (const Case& c : cases) {
        Vsk_EventLoop loop;
        IPC_Options options;
        options.connectTimeout = 200ms;
        IPC_Client client(loop, options);
        std::vector<unsigned long> failures;
        bool inConnect = false;
        client.onConnectFailed = [&](unsigned long code) {
            EXPECT_FALSE(inConnect);
            EXPECT_EQ(VskGError.Get(), code);
            failures.push_back(code);
        };
        client.onOpen = [](IPC_Connection&) { ADD_FAILURE() << "connected"; };
        inConnect = true;
        ASSERT_EQ(client.Connect("127.0.0.1", c.port), 0);
        inConnect = false;
        ASSERT_TRUE(loop.RunUntil([&] { return !failures.empty(); }, 30s));
        EXPECT_EQ(failures, std::vector<unsigned long>{c.code});
        EXPECT_EQ(client.Connection(), nullptr);
        EXPECT_EQ(loop.WatchCount(), 0u);
    }
    EXPECT_EQ(ipctest::OpenDescriptorCount(), descriptors);
}

// Connect refuses at once what it cannot start.
TEST(ServiceClient, ConnectRefusesAtOnce)
{
    Vsk_EventLoop loop;
    IPC_Client client(loop);
    EXPECT_EQ(client.Connect("not an address", 1), -1);
    EXPECT_EQ(VskGError.Get(), IPC_ERR_OS_BASE + EINVAL);
    ipctest::BoundPort refused;
    EXPECT_EQ(client.Connect("127.0.0.1", refused.port()), 0);
    EXPECT_EQ(client.Connect("127.0.0.1", refused.port()), -1);
    EXPECT_EQ(VskGError.Get(), IPC_ERR_HAS_SOCKET);
}

// A service listened on by name is reached by name, on the port the ports
// file gives; an unknown name is refused by both sides.
TEST(ServiceClient, ServiceByName)
{
    ipctest::PortsFile ports("svc_echo");
    Vsk_EventLoop loop;
    IPC_Server server(loop);
    server.onMessage = [](IPC_Connection& c, int type, const char* data, std::size_t length) {
        c.Send(type, data, length);
    };
    ASSERT_EQ(server.ListenService("svc_echo"), 0);
    EXPECT_EQ(server.Port(), ports.port());

    IPC_Client client(loop);
    std::string echo;
    client.onOpen = [](IPC_Connection& c) { c.Send(4, "ping", 4); };
    client.onMessage = [&](IPC_Connection& c, int type, const char* data, std::size_t length) {
        EXPECT_EQ(type, 4);
        echo.assign(data, length);
        c.Close();
    };
    ASSERT_EQ(client.ConnectService("svc_echo"), 0);
    ASSERT_TRUE(loop.RunUntil([&] { return !echo.empty(); }, 30s));
    EXPECT_EQ(echo, "ping");

    IPC_Server other(loop);
    EXPECT_EQ(other.ListenService("no_such_service"), -1);
    IPC_Client lost(loop);
    EXPECT_EQ(lost.ConnectService("no_such_service"), -1);
}

// Reconnect: messages queued when the connection broke, and those sent
// through the kept connection while it was down, reach the restarted server
// in order, each at most once; only the one in flight at the break may be
// lost. The block size survives the reconnect.
class ServiceReconnect : public ::testing::TestWithParam<unsigned long> {};

TEST_P(ServiceReconnect, QueueDeliveredInOrderAfterRestart)
{
    constexpr int kQueued = 20;
    constexpr int kWhileDown = 5;
    IPC_Options options;
    options.blockSize = GetParam();
    Vsk_EventLoop loop;
    std::vector<int> first, second;
    auto makeServer = [&](std::vector<int>& got) {
        auto server = std::make_unique<IPC_Server>(loop, options);
        server->onMessage = [&got](IPC_Connection&, int type, const char* data, std::size_t length) {
            EXPECT_EQ(length, static_cast<std::size_t>(type >= 0 ? 64 << 10 : 1));
            EXPECT_TRUE(length == 0 || data[length - 1] == static_cast<char>(type));
            got.push_back(type);
        };
        return server;
    };
    auto server = makeServer(first);
    ASSERT_EQ(server->Listen(0), 0);
    const int port = server->Port();

    IPC_Client client(loop, options);
    client.EnableReconnect(10ms, 100ms);
    int opens = 0;
    std::vector<bool> closes;
    client.onOpen = [&](IPC_Connection&) { ++opens; };
    client.onClose = [&](IPC_Connection&, bool clean) { closes.push_back(clean); };
    ASSERT_EQ(client.Connect("127.0.0.1", port), 0);
    ASSERT_TRUE(loop.RunUntil([&] { return opens == 1; }, 30s));
    IPC_Connection& connection = *client.Connection();
    const char hello = static_cast<char>(-1);
    ASSERT_EQ(connection.Send(-1, &hello, 1), 0);
    ASSERT_TRUE(loop.RunUntil([&] { return first.size() == 1; }, 30s));

    auto send = [&](int type) {
        const std::string body(64 << 10, static_cast<char>(type));
        return connection.Send(type, body.data(), body.size());
    };
    for (int i = 0; i < kQueued; ++i)
        ASSERT_EQ(send(i), 0);
    server.reset();  // gone before any of them was read
    ASSERT_TRUE(loop.RunUntil([&] { return closes.size() == 1; }, 30s));
    EXPECT_EQ(client.Connection(), nullptr);
    for (int i = kQueued; i < kQueued + kWhileDown; ++i)
        ASSERT_EQ(send(i), 0);

    server = makeServer(second);
    ASSERT_EQ(server->Listen(port), 0);
    const int last = kQueued + kWhileDown - 1;
    ASSERT_TRUE(loop.RunUntil([&] { return !second.empty() && second.back() == last; }, 30s));
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(client.Connection(), &connection);
    for (std::size_t i = 1; i < second.size(); ++i)
        EXPECT_LT(second[i - 1], second[i]) << "out of order or repeated at " << i;
    // First came the greeting alone; at most the message in flight is lost.
    EXPECT_EQ(first, std::vector<int>{-1});
    EXPECT_GE(second.size(), static_cast<std::size_t>(kQueued + kWhileDown - 1));

    // Stop: closed after its queue, and no reconnect follows.
    client.Stop();
    ASSERT_TRUE(loop.RunUntil([&] { return closes.size() == 2; }, 30s));
    EXPECT_TRUE(closes[1]);
    EXPECT_EQ(client.Connection(), nullptr);
    for (int i = 0; i < 5; ++i)
        loop.RunOnce(10);
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(server->Connections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Blocks, ServiceReconnect, ::testing::Values(12ul, 64ul),
                         [](const ::testing::TestParamInfo<unsigned long>& c) {
                             return "Block" + std::to_string(c.param);
                         });

}  // namespace

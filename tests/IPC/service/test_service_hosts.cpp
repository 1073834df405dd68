// A service across hosts: two network namespaces made here, each serving
// the service on its own address over a veth pair to a third, where the
// client finds both through SRV records of the test's nameserver (on the
// third's loopback). Fresh connections reach both hosts; a reconnecting
// client whose host stops moves to the other, and later ones all go there.
// Skipped, saying why, where namespaces cannot be made (not root).
#include "IPC/IPC_ErrorText.h"
#include "IPC/IPC_Service.h"
#include "support/AddressSupport.h"
#include "support/DnsResponder.h"
#include "support/TestHosts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

namespace {

using ipctest::DnsResponder;

// An echo server on `address` inside host `host`, on a thread and loop of
// its own, until Stop().
class HostServer {
public:
    HostServer(const std::string& host, const std::string& address)
        : thread_([this, host, address] { serve(host, address); })
    {
        while (state_.load() == kStarting)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HostServer() { Stop(); }
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    bool Listening() const { return state_.load() == kListening; }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    enum { kStarting, kListening, kFailed };

    void serve(const std::string& host, const std::string& address)
    {
        ipctest::TestHosts::Entered entered(host);
        if (!entered) {
            state_ = kFailed;
            return;
        }
        Vsk_EventLoop loop;
        IPC_Server server(loop);
        server.onMessage = [](IPC_Connection& c, int type, const char* data, std::size_t length) {
            c.Send(type, data, length);
        };
        if (server.Listen(address.c_str()) != 0) {
            state_ = kFailed;
            return;
        }
        state_ = kListening;
        while (!stop_)
            loop.RunUntil([this] { return stop_.load(); }, std::chrono::milliseconds(50));
    }

    std::atomic<int> state_{kStarting};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ServiceAcrossHosts, ClientReachesBothHostsByNameAndMovesWhenOneStops)
{
    ipctest::TestHosts hosts;
    if (!hosts.Usable())
        GTEST_SKIP() << "skipped: " << hosts.Why();
    const std::string client = hosts.Add("c");
    if (client.empty())
        GTEST_SKIP() << "skipped: cannot make a network namespace: " << hosts.Why();
    const std::string a = hosts.Add("a"), b = hosts.Add("b");
    ASSERT_FALSE(a.empty() || b.empty()) << hosts.Why();
    // Addresses of the benchmarking range, only inside these namespaces.
    ASSERT_TRUE(hosts.Link(client, "198.18.27.1/30", a, "198.18.27.2/30")) << hosts.Why();
    ASSERT_TRUE(hosts.Link(client, "198.18.27.5/30", b, "198.18.27.6/30")) << hosts.Why();
    const std::string atA = "198.18.27.2:7100", atB = "198.18.27.6:7100";
    HostServer serverA(a, atA), serverB(b, atB);
    ASSERT_TRUE(serverA.Listening() && serverB.Listening());

    ipctest::TestHosts::Entered inClient(client);
    ASSERT_TRUE(inClient) << "cannot enter the client's namespace";
    DnsResponder dns;
    ASSERT_NE(dns.Port(), 0);
    DnsResponder::Entry service;
    service.srv = {{10, 50, 7100, "a.svc.test"}, {10, 50, 7100, "b.svc.test"}};
    dns.Set("_echo._tcp.svc.test", service);
    dns.Set("a.svc.test", DnsResponder::Entry{{}, {"198.18.27.2"}, {}, {}, {}});
    dns.Set("b.svc.test", DnsResponder::Entry{{}, {"198.18.27.6"}, {}, {}, {}});
    Vsk_EventLoop loop;
    IPC_Options options;
    options.serviceDomain = "svc.test";    // ConnectService("echo") asks for _echo._tcp.svc.test
    options.nameServers = {dns.Server()};  // "127.0.0.1:PORT"; left empty, the system's

    // Equal weights: each connection goes to either; 60 miss one host with
    // a chance of 2^-59.
    std::set<std::string> reached;
    for (int i = 0; i < 60 && reached.size() < 2; ++i) {
        const ipctest::EchoResult r = ipctest::EchoService(loop, options, "echo");
        ASSERT_TRUE(r.echoed) << IPC_ErrorText(r.failure);
        reached.insert(r.peer);
    }
    EXPECT_EQ(reached, (std::set<std::string>{atA, atB}));

    std::vector<std::string> peers;
    IPC_Client moving(loop, options);
    moving.EnableReconnect(std::chrono::milliseconds(10), std::chrono::milliseconds(100));
    moving.onOpen = [&](IPC_Connection& c) { peers.push_back(c.Peer()); };
    moving.onConnectFailed = [](unsigned long code) { std::printf("not yet: %s\n", IPC_ErrorText(code)); };
    const int started = moving.ConnectService("echo");  // resolved on the loop, again at every reconnect
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(loop.RunUntil([&] { return peers.size() == 1; }, std::chrono::seconds(10)));
    const bool onA = peers[0] == atA;
    (onA ? serverA : serverB).Stop();
    const std::string other = onA ? atB : atA;
    EXPECT_TRUE(loop.RunUntil([&] { return peers.size() == 2; }, std::chrono::seconds(10)))
        << "no reconnect after its host stopped";
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[1], other);
    // The stopped host is still in the records and refuses: each of these
    // that draws it first goes on to the other.
    for (int i = 0; i < 10; ++i) {
        const ipctest::EchoResult r = ipctest::EchoService(loop, options, "echo");
        EXPECT_TRUE(r.echoed) << IPC_ErrorText(r.failure);
        EXPECT_EQ(r.peer, other);
    }
    moving.Stop();
    loop.RunUntil([&] { return moving.Connection() == nullptr; }, std::chrono::seconds(5));
}

}  // namespace

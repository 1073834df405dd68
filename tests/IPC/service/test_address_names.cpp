// Host names through IPC_Client::Connect(text) and IPC_Server::Listen(text),
// without ever asking a nameserver: the resolver seam answering a given
// list, or c-ares kept to the hosts file ("localhost", and a name under
// ".invalid", which no hosts file has). Every address of a
// name tried in order, the next on a failure or when the previous one does
// not answer; a name that does not exist and a resolver that fails; a
// reconnect resolves again.
#include "IPC/IPC_ErrorText.h"
#include "IPC/IPC_Errors.h"
#include "IPC/service/IPC_Resolver.h"
#include "support/AddressSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using ipctest::EchoServer;
using ipctest::EchoThrough;

IPC_Address Parsed(const std::string& text)
{
    IPC_Address a;
    EXPECT_EQ(IPC_Address::Parse(text.c_str(), a), 0) << text;
    return a;
}

// Each test answers names from a table of its own (the seam), or lets
// c-ares answer from the hosts file alone.
class AddressNames : public ::testing::Test {
protected:
    void TearDown() override
    {
        IPC_Resolver::SetSeam({});
        IPC_Resolver::SetLookups(nullptr);
        IPC_Resolver::SetServers(nullptr);
        IPC_Resolver::SetTimeouts(0, 0);
    }

    // Names answered from `table`; every question is noted in `asked`.
    void Answer(std::map<std::string, std::vector<std::string>> table)
    {
        table_ = std::move(table);
        IPC_Resolver::SetSeam([this](const char* name, std::vector<IPC_Address>& found) -> unsigned long {
            asked.push_back(name);
            const auto it = table_.find(name);
            if (it == table_.end())
                return IPC_ERR_NAME_NOT_FOUND;
            if (it->second.empty())
                return IPC_ERR_RESOLVER;
            for (const std::string& a : it->second)
                found.push_back(Parsed(a + ":0"));
            return 0;
        });
    }

    // c-ares with the hosts file as its only source.
    void HostsFileOnly() { IPC_Resolver::SetLookups("f"); }

    // A TCP socket on ::1 at `port`, bound but not listening: refuses.
    int RefusingIPv6(int port)
    {
        const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }

    std::vector<std::string> asked;

private:
    std::map<std::string, std::vector<std::string>> table_;
};

// The first address (::1) refuses, the second (127.0.0.1) serves: connected
// there, after a refused attempt on the first.
TEST_F(AddressNames, FirstAddressRefusesSecondServes)
{
    IPC_SKIP_WITHOUT_IPV6();
    Answer({{"twoaddr", {"[::1]", "127.0.0.1"}}});
    Vsk_EventLoop loop;
    EchoServer echo(loop);
    ASSERT_EQ(echo.server.Listen("127.0.0.1:0"), 0);
    const int port = echo.PortOf();
    const int refusing = RefusingIPv6(port);

    ipctest::LogCapture log(3);
    const ipctest::EchoResult r = EchoThrough(loop, "twoaddr:" + std::to_string(port));
    EXPECT_TRUE(r.echoed);
    EXPECT_EQ(r.peer, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(asked, std::vector<std::string>{"twoaddr"});
    // The refusal is recorded at once or when the attempt's event comes,
    // as the kernel reports it.
    const std::string refused = std::to_string(IPC_ERR_OS_BASE + ECONNREFUSED);
    const int tried = log.count("NetEvent of connect: error = " + refused + ".\n") +
                      log.count("Connect: Failed connecting to host [::1] port [" + std::to_string(port) +
                                "], error = [" + refused + "].\n");
    EXPECT_EQ(tried, 1) << "the first address was not tried first";
    ::close(refusing);
}

// When every address fails, onConnectFailed has the last one's code.
TEST_F(AddressNames, EveryAddressFailingReportsTheLast)
{
    IPC_SKIP_WITHOUT_IPV6();
    ipctest::BoundPort v4;
    const int refusing = RefusingIPv6(v4.port());
    Answer({{"none", {"[::1]", "127.0.0.1"}}});
    Vsk_EventLoop loop;
    const ipctest::EchoResult r = EchoThrough(loop, "none:" + std::to_string(v4.port()));
    EXPECT_FALSE(r.echoed);
    EXPECT_EQ(r.failure, IPC_ERR_OS_BASE + ECONNREFUSED);
    ::close(refusing);
}

// An address that never answers (its listener's accept queue full, so SYNs
// are dropped) does not hold the attempt: the next one starts after the
// stagger and wins, and the silent attempt is given up.
TEST_F(AddressNames, SilentAddressIsPassedAfterTheStagger)
{
    IPC_SKIP_WITHOUT_IPV6();
    Vsk_EventLoop loop;
    EchoServer echo(loop);
    ASSERT_EQ(echo.server.Listen("127.0.0.1:0"), 0);
    const int port = echo.PortOf();
    const int silent = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {  // fill the accept queue; later ones may stay pending
        const int f = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    Answer({{"slowfirst", {"[::1]", "127.0.0.1"}}});
    const int before = ipctest::OpenDescriptorCount();
    const ipctest::EchoResult r = EchoThrough(loop, "slowfirst:" + std::to_string(port));
    EXPECT_TRUE(r.echoed);
    EXPECT_EQ(r.peer, "127.0.0.1:" + std::to_string(port));
    loop.RunOnce(0);
    EXPECT_EQ(ipctest::OpenDescriptorCount(), before) << "the silent attempt's socket was kept";
    for (int f : fillers)
        ::close(f);
    ::close(silent);
}

// A name that does not exist: 121019 through onConnectFailed, its text, and
// one record naming it. From c-ares itself (hosts file only), and from the
// seam; the seam's resolver failure gives 121020.
TEST_F(AddressNames, NonexistentNameAndResolverFailure)
{
    Vsk_EventLoop loop;
    EchoServer echo(loop);
    ASSERT_EQ(echo.server.Listen(ipctest::HasIPv6Loopback() ? "[::]:0" : "127.0.0.1:0"), 0);
    const std::string port = std::to_string(echo.PortOf());
    HostsFileOnly();
    {
        ipctest::LogCapture log(3);
        const ipctest::EchoResult r = EchoThrough(loop, "missing.invalid:" + port);
        EXPECT_EQ(r.failure, IPC_ERR_NAME_NOT_FOUND);
        EXPECT_EQ(std::string(IPC_ErrorText(r.failure)).rfind("IPC_ERR_NAME_NOT_FOUND: ", 0), 0u);
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].text.rfind("Resolve: [missing.invalid] failed: ", 0), 0u)
            << log.records()[0].text;
        EXPECT_EQ(log.records()[0].severity, 3);
    }
    // A name the file has is reached through c-ares driven by the loop.
    EXPECT_TRUE(EchoThrough(loop, "localhost:" + port).echoed);

    Answer({{"broken", {}}});
    ipctest::LogCapture log(3);
    const ipctest::EchoResult r = EchoThrough(loop, "broken:" + port);
    EXPECT_EQ(r.failure, IPC_ERR_RESOLVER);
    EXPECT_EQ(log.count("Resolve: [broken] failed: answered by the resolver seam, error = [121020].\n"), 1);
    EXPECT_EQ(EchoThrough(loop, "elsewhere:" + port).failure, IPC_ERR_NAME_NOT_FOUND);
}

// c-ares itself on the loop: its query goes out on a socket the loop
// watches, to a UDP socket of the test's own on 127.0.0.1 that never
// answers, and the loop's timer ends it: 121020 with c-ares's reason. The
// loop's other work goes on meanwhile.
TEST_F(AddressNames, UnansweredResolverFailsThroughTheLoop)
{
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    IPC_Resolver::SetLookups("b");
    IPC_Resolver::SetServers(("127.0.0.1:" + std::to_string(ipctest::LocalPort(silent))).c_str());
    IPC_Resolver::SetTimeouts(50, 1);

    Vsk_EventLoop loop;
    int ticks = 0;
    std::size_t watched = 0;  // the most sockets the loop watched meanwhile: c-ares's
    const Vsk_EventLoop::TimerId tick = loop.RunEvery(std::chrono::milliseconds(1), [&] {
        ++ticks;
        watched = std::max(watched, loop.WatchCount());
    });
    ipctest::LogCapture log(3);
    const ipctest::EchoResult r = EchoThrough(loop, "unanswered.invalid:1");
    loop.CancelTimer(tick);
    EXPECT_EQ(r.failure, IPC_ERR_RESOLVER);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].text,
              "Resolve: [unanswered.invalid] failed: Timeout while contacting DNS servers, error = [121020].\n");
    EXPECT_GT(ticks, 0) << "the loop was held while resolving";
    EXPECT_EQ(watched, 1u) << "the resolver's socket was not watched by the loop";
    char query[512];
    EXPECT_GT(::recv(silent, query, sizeof query, MSG_DONTWAIT), 12) << "no query reached the test's socket";
    EXPECT_EQ(loop.WatchCount(), 0u) << "the resolver's socket is still watched";
    ::close(silent);
}

// Every reconnect asks the resolver again.
TEST_F(AddressNames, ReconnectResolvesAgain)
{
    Answer({{"again", {"127.0.0.1"}}});
    Vsk_EventLoop loop;
    EchoServer echo(loop);
    echo.server.onMessage = [](IPC_Connection& c, int, const char*, std::size_t) { c.Abort(); };
    ASSERT_EQ(echo.server.Listen("127.0.0.1:0"), 0);
    IPC_Client client(loop);
    client.EnableReconnect(std::chrono::milliseconds(1), std::chrono::milliseconds(1));
    int opened = 0;
    client.onOpen = [&](IPC_Connection& c) {
        ++opened;
        c.Send(1, "x", 1);
    };
    ASSERT_EQ(client.Connect(("again:" + std::to_string(echo.PortOf())).c_str()), 0);
    EXPECT_TRUE(loop.RunUntil([&] { return opened >= 3; }, std::chrono::seconds(10)));
    client.Stop();
    loop.RunUntil([&] { return echo.server.Connections() == 0; }, std::chrono::seconds(5));
    EXPECT_GE(asked.size(), 3u);
    EXPECT_EQ(asked.size(), static_cast<std::size_t>(opened));
}

// Listen(text) takes a name too (resolved before it returns), and refuses
// what it cannot parse or resolve with the code.
TEST_F(AddressNames, ListenOnANameAndRefusals)
{
    Answer({{"here", {"127.0.0.1"}}});
    Vsk_EventLoop loop;
    EchoServer echo(loop);
    ASSERT_EQ(echo.server.Listen("here:0"), 0);
    EXPECT_EQ(echo.server.Addresses()[0].Text(), "127.0.0.1:" + std::to_string(echo.PortOf()));
    EXPECT_TRUE(EchoThrough(loop, "here:" + std::to_string(echo.PortOf())).echoed);

    IPC_Server other(loop);
    EXPECT_EQ(other.Listen("nowhere:0"), -1);
    EXPECT_EQ(VskGError.Get(), IPC_ERR_NAME_NOT_FOUND);
    EXPECT_EQ(other.Listen("127.0.0.1"), -1);
    EXPECT_EQ(VskGError.Get(), IPC_ERR_BAD_ADDRESS);
    IPC_Client client(loop);
    EXPECT_EQ(client.Connect("[::1]5"), -1);
    EXPECT_EQ(VskGError.Get(), IPC_ERR_BAD_ADDRESS);
    // One attempt at a time, whatever the form.
    EXPECT_EQ(client.Connect("here:1"), 0);
    EXPECT_EQ(client.Connect("127.0.0.1:1"), -1);
    EXPECT_EQ(VskGError.Get(), IPC_ERR_HAS_SOCKET);
    EXPECT_EQ(client.Connect("127.0.0.1", 1), -1);
    EXPECT_EQ(VskGError.Get(), IPC_ERR_HAS_SOCKET);
    client.Stop();
}

}  // namespace

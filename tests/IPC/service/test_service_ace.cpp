// IPC_Server and IPC_Client on the library's ACE reactor, through the loop
// it runs on: the same classes, driven by handle_events; and a reactor-bound
// transmission reaching an IPC_Server by service name on the same reactor.
#include "IPC/IPC_AceInterface.h"
#include "IPC/IPC_AceReactor.h"
#include "IPC/IPC_Service.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "support/AceBodyReader.h"
#include "support/PortsFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <ace/Time_Value.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs the reactor until `done` holds; false after the hang guard.
bool runReactor(IPC_AceReactor& reactor, const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        ACE_Time_Value slice(0, 10000);
        reactor.handle_events(slice);
    }
    return true;
}

struct EchoServer {
    explicit EchoServer(Vsk_EventLoop& loop) : server(loop)
    {
        server.onMessage = [this](IPC_Connection& c, int type, const char* data, std::size_t length) {
            ++messages;
            c.Send(type, data, length);
        };
        server.onClose = [this](IPC_Connection&, bool clean) { closes.push_back(clean); };
    }
    IPC_Server server;
    int messages = 0;
    std::vector<bool> closes;
};

// Messages of several sizes each way, then a close between messages: every
// echo intact, both sides see a clean end.
TEST(ServiceOnAceReactor, ServerAndClientExchange)
{
    IPC_AceReactor reactor;
    EchoServer echo(reactor.Loop());
    ASSERT_EQ(echo.server.Listen(0), 0);

    const std::vector<std::size_t> sizes = {0, 1, 100, 4096, 65536, 1 << 20};
    std::size_t next = 0;
    std::vector<std::string> echoes;
    bool clientClean = false, clientClosed = false;
    IPC_Client client(reactor.Loop());
    auto sendNext = [&](IPC_Connection& c) {
        const std::string body(sizes[next], static_cast<char>('a' + next));
        ASSERT_EQ(c.Send(static_cast<int>(next), body.data(), body.size()), 0);
        ++next;
    };
    client.onOpen = sendNext;
    client.onMessage = [&](IPC_Connection& c, int type, const char* data, std::size_t length) {
        EXPECT_EQ(type, static_cast<int>(echoes.size()));
        echoes.emplace_back(data, length);
        if (next < sizes.size())
            sendNext(c);
        else
            c.Close();
    };
    client.onClose = [&](IPC_Connection&, bool clean) {
        clientClosed = true;
        clientClean = clean;
    };
    ASSERT_EQ(client.Connect("127.0.0.1", echo.server.Port()), 0);
    ASSERT_TRUE(runReactor(reactor, [&] { return clientClosed && echo.closes.size() == 1; }));

    ASSERT_EQ(echoes.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(echoes[i], std::string(sizes[i], static_cast<char>('a' + i))) << "echo " << i;
    EXPECT_TRUE(clientClean);
    EXPECT_TRUE(echo.closes[0]);
    EXPECT_EQ(echo.server.Connections(), 0u);
}

// The reactor binding's side of one exchange.
class ReactorPeer : public ipctest::AceBodyReader {
public:
    explicit ReactorPeer(ACE_Reactor* reactor) : AceBodyReader(reactor) {}
    int Open(const char* service) { return OpenConnection(service); }
    std::string echo;
    bool got = false;

protected:
    void MessageReceived(int, char* data, unsigned long length) override
    {
        echo.assign(data, length);
        got = true;
    }
};

// One front door for both worlds: a service listened on by name with
// IPC_Server answers IPC_AceInterface::OpenConnection of the same name,
// everything on one reactor.
TEST(ServiceOnAceReactor, ReactorBindingReachesServiceByName)
{
    ipctest::PortsFile ports("svc_ace_echo");
    IPC_AceReactor reactor;
    EchoServer echo(reactor.Loop());
    ASSERT_EQ(echo.server.ListenService("svc_ace_echo"), 0);

    ReactorPeer peer(&reactor);
    ASSERT_EQ(peer.Open("svc_ace_echo"), 0);
    ASSERT_EQ(peer.ReceiveHeader(), 0);
    const std::string body = "over the reactor binding";
    ASSERT_EQ(peer.TransmitMessage(11, body.data(), body.size()), 0);
    ASSERT_TRUE(runReactor(reactor, [&] { return peer.got; }));
    EXPECT_EQ(peer.echo, body);
    peer.CloseConnection();
    ASSERT_TRUE(runReactor(reactor, [&] { return echo.closes.size() == 1; }));
    EXPECT_TRUE(echo.closes[0]);
}

}  // namespace

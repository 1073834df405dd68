// TLS under the reactor binding on the library's reactor: a client that
// reaches the service with OpenConnection() (verifying "localhost") and a
// server on an accepted socket, each switched to TLS with UseTls(); every
// byte of the echo checked, and the client's close an orderly end. The server has a reactor and a thread of its
// own, since the client's blocking socket runs its handshake inside
// OpenConnection().
#include "IPC/IPC_AceInterface.h"
#include "IPC/IPC_AceReactor.h"
#include "IPC/IPC_Errors.h"
#include "framework/Vsk_GError.h"
#include "support/AceSupport.h"
#include "support/TestSupport.h"
#include "support/TlsCerts.h"

#include <ace/Reactor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using ipctest::TlsCerts;

// Both ends of the exchange are one class, which sizes a buffer when a header arrives, stores the
// body, asks for the next header, and then echoes or calls a hook. The server thread hands its
// port over through a promise, and the test writes it to a ports entry before the client connects
// by name. The hook sends the client's next message, so one message is in flight at a time.
// Results are copied out of both ends and checked once the server thread has been joined.
std::string Pattern(std::size_t size, unsigned seed)
{
    std::string s(size, '\0');
    // The shifted term changes the pattern every 1,024 bytes, so misplaced blocks show up. With
    // seed 1, bytes 0 and 256 are both 29, but byte 1,024 is 30.
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 97 + seed * 29 + (i >> 10)) & 0xff);
    return s;
}

class Peer : public IPC_AceInterface {
public:
    explicit Peer(ACE_Reactor* reactor, bool echo) : IPC_AceInterface(reactor), echo_(echo) {}

    using IPC_AceInterface::OpenConnection;
    using IPC_AceInterface::UseTls;

    std::vector<std::string> bodies;
    std::vector<unsigned long> errors;
    std::function<void()> onMessage;

protected:
    void HeaderReceived(int, unsigned long length) override
    {
        // The extra byte keeps the buffer non-empty for a body of length 0.
        in_.resize(length + 1);
        ReceiveMessage(in_.data());
    }
    void MessageReceived(int type, char* data, unsigned long length) override
    {
        bodies.emplace_back(data, length);
        ReceiveHeader();
        if (echo_) {
            // A member keeps the bytes alive after this callback returns. The next message
            // overwrites them, which relies on the client waiting for each echo.
            echo_out_.assign(data, length);
            TransmitMessage(type, echo_out_.data(), length);
        }
        if (onMessage)
            onMessage();
    }
    void MessageTransmitted() override {}
    void Error() override
    {
        // Read before the base handler runs, so the code recorded is the one current on entry.
        errors.push_back(VskGError.Get());
        IPC_AceInterface::Error();
    }

private:
    bool echo_;
    std::vector<char> in_;
    std::string echo_out_;
};

TEST(TlsAce, VerifiedEchoOnTheLibraryReactor)
{
    TlsCerts certs;
    ASSERT_TRUE(certs.Ok());
    const IPC_TlsConfig serverConfig = certs.ServerConfig();
    IPC_TlsConfig clientConfig;
    clientConfig.caFile = certs.Path(TlsCerts::kCa);
    clientConfig.handshakeDeadline = std::chrono::seconds(5);

    std::atomic<unsigned long> serverEnd{0};
    std::atomic<bool> serverClean{false};
    std::promise<int> portReady;
    std::thread serverThread([&] {
        IPC_AceReactor reactor;
        Peer server(&reactor, true);
        if (server.UseTls(serverConfig, IPC_TlsContext::SERVER) != 0) {
            // Without a value here, the test thread would wait on the future forever.
            portReady.set_value(-1);
            return;
        }
        ipctest::ReactorListener listener(&reactor, [&](int sock) {
            if (server.SetSock(static_cast<SOCKET>(sock)) == 0)
                server.ReceiveHeader();
        });
        portReady.set_value(listener.Listen());
        // Until the client's close arrives (or the watchdog).
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (server.errors.empty() && std::chrono::steady_clock::now() < limit) {
            // Made anew each round, because ACE subtracts the time spent from the value it is
            // given.
            ACE_Time_Value wait(0, 20000);
            reactor.handle_events(wait);
        }
        serverEnd = server.errors.size() == 1 ? server.errors[0] : 0;
        serverClean = server.EndedAtMessageBoundary();
        server.CloseConnection();
        listener.Terminate();
    });
    const int port = portReady.get_future().get();
    ipctest::TempRoot root;
    root.WritePorts("tlsexchange = " + std::to_string(port) + "\n");

    // A TLS record carries at most 16,384 bytes of plaintext, so the 100,000-byte body needs at
    // least seven.
    const std::vector<std::size_t> sizes = {0, 1, 12, 5000, 16384, 100000, 1 << 20};
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        sent.push_back(Pattern(sizes[i], static_cast<unsigned>(i)));
    std::vector<std::string> echoed;
    std::vector<unsigned long> clientErrors;
    if (port > 0) {
        IPC_AceReactor reactor;
        Peer client(&reactor, false);
        // Each message once the echo of the one before is back.
        client.onMessage = [&] {
            // The stored echo count is the next index: after the first echo it is 1, and after the
            // seventh nothing is left to send.
            const std::size_t next = client.bodies.size();
            if (next < sent.size())
                client.TransmitMessage(static_cast<int>(next), sent[next].data(),
                                       static_cast<unsigned long>(sent[next].size()));
        };
        if (client.UseTls(clientConfig) == 0 && client.OpenConnection("tlsexchange") == 0 &&
            client.ReceiveHeader() == 0 && client.TransmitMessage(0, sent[0].data(), 0) == 0) {
            // Shorter than the server's 60 seconds, so a stalled client gives up first and its
            // close can still end the server's loop.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (client.bodies.size() < sent.size() && client.errors.empty() &&
                   std::chrono::steady_clock::now() < deadline) {
                ACE_Time_Value wait(0, 20000);
                reactor.handle_events(wait);
            }
        }
        echoed = client.bodies;
        clientErrors = client.errors;
        client.CloseConnection();
    }
    // Joined before any further ASSERT, since returning with a joinable thread would terminate the
    // process.
    serverThread.join();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(clientErrors.empty());
    ASSERT_EQ(echoed.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(echoed[i], sent[i]) << "message " << i;
    // The client's close_notify, between two messages: the orderly end.
    EXPECT_EQ(serverEnd.load(), IPC_ERR_BROKEN_SOCKET);
    EXPECT_TRUE(serverClean.load());
}

}  // namespace

// A downstream program on an ACE reactor, built against the installed
// reactor binding: a client connects through the binding's own connector to
// a loopback socket, the accepted side echoes, the client checks the echo.
#include "IPC/IPC_AceInterface.h"

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

static_assert(__cplusplus >= 201703L, "the IPC targets carry C++17 to their users");

namespace {

class Peer : public IPC_AceInterface {
public:
    Peer(ACE_Reactor* reactor, bool echo) : IPC_AceInterface(reactor), echo_(echo) {}
    // Closes while the object is still a Peer, so virtual calls made by the close still reach the
    // overrides below.
    ~Peer() override
    {
        if (!IsConnectionClosed())
            CloseConnection();
    }
    using IPC_AceInterface::Connect;

    bool done = false;
    bool failed = false;
    int type = 0;
    std::string received;

protected:
    void Error() override
    {
        IPC_AceInterface::Error();
        // Only the client's failure ends the wait in main(); the echoing side closes and leaves
        // its flag false.
        failed = !echo_;
        CloseConnection();
    }
    void HeaderReceived(int, unsigned long length) override
    {
        // An empty body still gets one byte, so that data() is a real address. The buffer is a
        // member because it must outlive this call.
        body_.resize(length > 0 ? length : 1);
        ReceiveMessage(body_.data());
    }
    void MessageReceived(int messageType, char* data, unsigned long length) override
    {
        if (echo_) {
            // The echo is sent from its own copy, because the next header resizes body_.
            echo_body_.assign(data, data + length);
            TransmitMessage(messageType, echo_body_.data(), length);
            ReceiveHeader();
            return;
        }
        type = messageType;
        received.assign(data, length);
        done = true;
    }
    void MessageTransmitted() override {}

private:
    bool echo_;
    std::vector<char> body_;
    std::vector<char> echo_body_;
};

int fail(const char* what)
{
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

}  // namespace

int main()
{
    ACE_Select_Reactor impl;
    // The reactor only borrows impl, which is declared first and so destroyed last.
    ACE_Reactor reactor(&impl);

    const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is left at zero, so bind() lets the system choose one; getsockname() then writes
    // the chosen port back for Connect below.
    if (listening < 0 || bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listening, 4) != 0 ||
        getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return fail("cannot listen");

    int status = 0;
    {
        // The inner scope destroys both peers, and so closes their connections, before the
        // listening socket is closed and while the reactor still exists.
        Peer client(&reactor, false);
        Peer server(&reactor, true);
        // Connect blocks until the attempt has ended; the backlog takes it.
        if (client.Connect(static_cast<int>(address.sin_addr.s_addr), ntohs(address.sin_port)) != 0)
            return fail("cannot connect");
        const int accepted = accept(listening, nullptr, nullptr);
        if (accepted < 0 || server.SetSock(accepted) != 0 || server.ReceiveHeader() != 0)
            return fail("cannot start the server side");
        if (client.ReceiveHeader() != 0)
            return fail("cannot start the client");

        const std::string message = "a message over the reactor";
        if (client.TransmitMessage(42, message.data(), message.size()) != 0)
            return fail("cannot send");
        ACE_Time_Value wait(0, 100000);
        // At most 200 waits of 100 ms, about 20 seconds, so a lost echo ends the program instead
        // of hanging it. handle_events() reduces the time value it is given by the time spent,
        // hence a fresh copy in each round.
        for (int round = 0; round < 200 && !client.done && !client.failed; ++round) {
            ACE_Time_Value left = wait;
            reactor.handle_events(left);
        }
        // Reached without done either because the client failed or because the rounds ran out.
        if (!client.done)
            status = fail("no echo");
        else if (client.type != 42 || client.received != message)
            status = fail("the echo differs from the message");
    }
    close(listening);
    return status;
}

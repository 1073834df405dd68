// A downstream program on the plain loop, built against the installed
// library: a listener accepts on loopback, the accepted side echoes, a
// client sends one message through the queued sender and checks the echo.
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_InetListener.h"
#include "IPC/IPC_QTransmission.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_oBuffer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// The consumer asks for an older standard: the targets must raise it.
static_assert(__cplusplus >= 201703L, "the IPC targets carry C++17 to their users");

namespace {

// Either end of the connection, chosen by echo_: the server returns each message under its own
// type, the client records one message and closes. The loop is held by reference and must outlive
// the peer.
class Peer : public IPC_QTransmission {
public:
    Peer(Vsk_EventLoop& loop, bool echo) : loop_(loop), echo_(echo) {}

    bool done = false;
    bool failed = false;
    int type = 0;
    std::string received;

protected:
    void Select(SOCKET fd, unsigned short conditions) override { loop_.Select(this, fd, conditions); }
    void Error() override
    {
        // A failure on the echoing side is not recorded, so the client hanging up after its echo
        // does not count against the run.
        failed = !echo_;
        // The qualified name calls this class's version directly, bypassing virtual dispatch.
        IPC_ILTransmission::CloseConnection();
    }
    void HeaderReceived(int, unsigned long length) override
    {
        body_.resize(length > 0 ? length : 1);
        ReceiveMessage(body_.data());
    }
    void MessageReceived(int messageType, char* data, unsigned long length) override
    {
        if (echo_) {
            // The body is copied into a new stream for each echo, so body_ can be resized for the
            // next header. The stream is not touched here once TransmitMessage has it.
            auto* out = new Vsk_oBuffer;
            out->write(data, static_cast<std::streamsize>(length));
            TransmitMessage(messageType, out);
            ReceiveHeader();
            return;
        }
        type = messageType;
        // Takes length rather than body_.size(), which is 1 for an empty message.
        received.assign(data, length);
        done = true;
        CloseConnection();
    }

private:
    Vsk_EventLoop& loop_;
    bool echo_;
    std::vector<char> body_;
};

class Acceptor : public IPC_InetListener {
public:
    Acceptor(Vsk_EventLoop& loop, Peer& server) : loop_(loop), server_(server) {}

    SOCKET socket = INVALID_SOCKET;
    bool failed = false;

protected:
    void Select(SOCKET fd, unsigned short conditions) override
    {
        // Kept so that main() can ask for the address the listener was bound to.
        socket = fd;
        loop_.Select(this, fd, conditions);
    }
    void ConnectionAccepted(int fd) override
    {
        // The steps run left to right and stop at the first failure, so SetSock never sees a
        // negative descriptor and ReceiveHeader needs an attached socket.
        failed = fd < 0 || server_.SetSock(fd) != 0 || server_.ReceiveHeader() != 0;
    }
    void Error() override { failed = true; }

private:
    Vsk_EventLoop& loop_;
    Peer& server_;
};

int fail(const char* what)
{
    std::fprintf(stderr, "consumer: %s (register %lu)\n", what, VskGError.Get());
    return 1;
}

}  // namespace

int main()
{
    // Before SetSock a transmission is closed: the register says so.
    Vsk_EventLoop loop;
    {
        Peer probe(loop, false);
        // The refusal must show in three places: the return value, the error register and a call
        // of Error(), which sets failed.
        if (probe.ReceiveHeader() != -1 || VskGError.Get() != IPC_ERR_CLOSED || !probe.failed)
            return fail("a closed transmission accepted ReceiveHeader");
    }

    // Declared after the loop, so the peers and the acceptor are destroyed before the loop they
    // refer to.
    Peer client(loop, false);
    Peer server(loop, true);
    Acceptor acceptor(loop, server);
    if (acceptor.Init(0) != 0)
        return fail("cannot listen");
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getsockname(acceptor.socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return fail("no bound address");
    // Keeps the bound port but replaces the address, since a listener's own address may be the
    // wildcard.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // This connect can finish before the loop runs, because the system completes it from the
    // listen queue; the accept follows inside RunUntil.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail("cannot connect");
    if (client.SetSock(fd) != 0 || client.ReceiveHeader() != 0)
        return fail("cannot start the client");

    const std::string message = "a message from a downstream program";
    auto* out = new Vsk_oBuffer;
    *out << message;
    if (client.TransmitMessage(-7, out) != 0)
        return fail("cannot send");
    // The server's state is not watched: if it fails without the client noticing, the 20 seconds
    // run out and the result is "no echo".
    loop.RunUntil([&] { return client.done || client.failed || acceptor.failed; },
                  std::chrono::seconds(20));
    acceptor.Terminate();
    // The loop stops as soon as the client is done, possibly before the server has seen the
    // client's close.
    if (!server.IsConnectionClosed())
        server.IPC_ILTransmission::CloseConnection();
    // Checked first, because a failed accept also leaves the client without an echo and would hide
    // the cause.
    if (acceptor.failed)
        return fail("the listening endpoint failed");
    if (!client.done)
        return fail(client.failed ? "the client failed" : "no echo");
    if (client.type != -7 || client.received != message)
        return fail("the echo differs from the message");
    return 0;
}

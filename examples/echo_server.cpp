// echo_server: a TCP server that sends every message it receives back to its
// sender, type and body unchanged.
//
// Shows IPC_InetListener accepting connections and one IPC_QTransmission per
// accepted connection, all driven by one Vsk_EventLoop; and how a receiver
// refuses a header announcing more than it is willing to allocate.
//
//   echo_server [--port P] [--block N] [--max-message BYTES] [--count N]
//
//   --port P             port on every local address; 0 (default) picks a
//                        free one. "listening on port N" goes to stdout.
//   --block N            message block size; the clients must use the same.
//   --max-message BYTES  longest body accepted (default 16 MiB); a longer
//                        announcement closes that connection.
//   --count N            stop after N connections have finished.
//
// Runs until stdin closes, --count connections have finished, or SIGTERM /
// SIGINT arrives. Log records go to stderr (VSK_LOG_LEVEL=7 shows traces).
#include "IPC/IPC_InetListener.h"
#include "IPC/IPC_QTransmission.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_LogFile.h"
#include "framework/Vsk_SocketLayer.h"
#include "framework/Vsk_oBuffer.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t gStopSignal = 0;

void onSignal(int)
{
    gStopSignal = 1;
}

class EchoServer;

// Echoes queued on one connection before it stops reading: a client that
// sends without reading its echoes cannot make the server grow without end.
constexpr std::size_t kMaxQueuedEchoes = 8;

// One accepted connection: receives a message, queues its echo, asks for the
// next header. The queue lets the next message arrive while an echo is still
// being written.
class EchoConnection : public IPC_QTransmission {
public:
    EchoConnection(EchoServer& server, Vsk_EventLoop& loop, unsigned long blockSize,
                   unsigned long maxMessage)
        : IPC_QTransmission(blockSize), server_(server), loop_(loop), maxMessage_(maxMessage)
    {
    }

    // Takes over `sock`; false when that failed (the socket is then closed).
    bool Attach(int sock);

    bool Finished() const { return finished_; }

    // Starts reading again once enough queued echoes have gone out.
    void ResumeIfDrained()
    {
        if (paused_ && !finished_ && QueuedRequests() < kMaxQueuedEchoes) {
            paused_ = false;
            ReceiveHeader();
        }
    }

protected:
    void Select(SOCKET fd, unsigned short conditions) override
    {
        loop_.Select(this, fd, conditions);
    }

    void HeaderReceived(int type, unsigned long length) override;
    void MessageReceived(int type, char* data, unsigned long length) override;

    // The peer went away or the connection broke; the library has logged it.
    void Error() override { finish(); }

private:
    // Closes at once, dropping queued echoes: the peer is gone or misbehaved.
    // The object itself is deleted by the server after the current event.
    void finish();

    EchoServer& server_;
    Vsk_EventLoop& loop_;
    unsigned long maxMessage_;
    std::vector<char> body_;
    bool finished_ = false;
    bool paused_ = false;
};

class EchoServer : public IPC_InetListener {
public:
    EchoServer(Vsk_EventLoop& loop, unsigned long blockSize, unsigned long maxMessage)
        : loop_(loop), blockSize_(blockSize), maxMessage_(maxMessage)
    {
    }

    SOCKET ListeningSocket() const { return listening_; }
    int FinishedCount() const { return finishedCount_; }
    void ConnectionFinished() { ++finishedCount_; }

    // Deletes the connections that have finished and resumes those whose
    // echoes have drained; called between events, so that no connection is
    // destroyed inside its own callback.
    void AfterEvents()
    {
        for (std::size_t i = 0; i < connections_.size();) {
            if (connections_[i]->Finished()) {
                connections_[i] = std::move(connections_.back());
                connections_.pop_back();
            } else {
                connections_[i++]->ResumeIfDrained();
            }
        }
    }

    // Closes every open connection (queued echoes are dropped).
    void CloseAll()
    {
        for (auto& c : connections_)
            if (!c->IsConnectionClosed())
                c->IPC_ILTransmission::CloseConnection();
        connections_.clear();
    }

protected:
    void ConnectionAccepted(int sock) override
    {
        if (sock < 0)
            return;  // the peer gave up before we accepted it: nothing to do
        auto connection = std::make_unique<EchoConnection>(*this, loop_, blockSize_, maxMessage_);
        if (!connection->Attach(sock))
            return;
        connections_.push_back(std::move(connection));
        // A failure here has already closed the connection through Error().
        connections_.back()->ReceiveHeader();
    }

    void Select(SOCKET fd, unsigned short conditions) override
    {
        if (conditions != 0)
            listening_ = fd;
        loop_.Select(this, fd, conditions);
    }

    void Error() override
    {
        std::fprintf(stderr, "echo_server: listener failure, code %lu\n", VskGError.Get());
    }

private:
    Vsk_EventLoop& loop_;
    unsigned long blockSize_;
    unsigned long maxMessage_;
    SOCKET listening_ = INVALID_SOCKET;
    int finishedCount_ = 0;
    std::vector<std::unique_ptr<EchoConnection>> connections_;
};

bool EchoConnection::Attach(int sock)
{
    // The listener hands a socket over as accept() made it, blocking: a
    // write to one slow client would then hold the loop for every client.
    unsigned long nonBlocking = 1;
    const unsigned long command = FIONBIO;
    if (ioctlsocket(static_cast<SOCKET>(sock), command, &nonBlocking) == 0 && SetSock(sock) == 0)
        return true;
    ::close(sock);
    return false;
}

void EchoConnection::HeaderReceived(int, unsigned long length)
{
    if (length > maxMessage_) {
        // Refused before anything is allocated for it.
        if (VskGLog.StoreParams(__FILE__, "EchoConnection::HeaderReceived", __LINE__, 3, 12, 1))
            VskGLog.Log("message of %lu bytes exceeds the maximum of %lu; closing the connection\n",
                        length, maxMessage_);
        finish();
        return;
    }
    // At least one byte, so that an empty body is not received into null.
    body_.resize(length > 0 ? length : 1);
    ReceiveMessage(body_.data());
}

void EchoConnection::MessageReceived(int type, char* data, unsigned long length)
{
    // The queue owns the buffer from here on, whatever TransmitMessage answers.
    auto* echo = new Vsk_oBuffer(length);
    echo->write(data, static_cast<std::streamsize>(length));
    if (TransmitMessage(type, echo) != 0 || Finished())
        return;  // Error() has closed the connection
    if (QueuedRequests() >= kMaxQueuedEchoes)
        paused_ = true;
    else
        ReceiveHeader();
}

void EchoConnection::finish()
{
    if (finished_)
        return;
    finished_ = true;
    if (!IsConnectionClosed())
        IPC_ILTransmission::CloseConnection();
    server_.ConnectionFinished();
}

// Stops the loop when stdin reaches its end.
class StdinWatch : public Vsk_Listener {
public:
    explicit StdinWatch(Vsk_EventLoop& loop) : loop_(loop) { loop_.Select(this, STDIN_FILENO, IN); }
    ~StdinWatch() override { loop_.Select(this, STDIN_FILENO, 0); }

    bool Closed() const { return closed_; }

    int NetEvent(SOCKET, unsigned short) override
    {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            closed_ = true;
            loop_.Select(this, STDIN_FILENO, 0);
        }
        return 0;
    }

private:
    Vsk_EventLoop& loop_;
    bool closed_ = false;
};

void usage()
{
    std::fprintf(stderr,
                 "usage: echo_server [--port P] [--block N] [--max-message BYTES] [--count N]\n");
}

}  // namespace

int main(int argc, char** argv)
{
    int port = 0;
    unsigned long blockSize = 12;
    unsigned long maxMessage = 16UL << 20;
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const char* value = argv[++i];
        if (std::strcmp(option, "--port") == 0)
            port = std::atoi(value);
        else if (std::strcmp(option, "--block") == 0)
            blockSize = std::strtoul(value, nullptr, 10);
        else if (std::strcmp(option, "--max-message") == 0)
            maxMessage = std::strtoul(value, nullptr, 10);
        else if (std::strcmp(option, "--count") == 0)
            count = std::atoi(value);
        else {
            usage();
            return 2;
        }
    }

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    Vsk_EventLoop loop;
    EchoServer server(loop, blockSize, maxMessage);
    if (server.Init(port) != 0) {
        std::fprintf(stderr, "echo_server: cannot listen on port %d (code %lu)\n", port,
                     VskGError.Get());
        return 1;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(static_cast<int>(server.ListeningSocket()), reinterpret_cast<sockaddr*>(&local),
                  &length);
    std::printf("listening on port %d\n", ntohs(local.sin_port));
    std::fflush(stdout);

    StdinWatch input(loop);
    while (!gStopSignal && !input.Closed() && (count == 0 || server.FinishedCount() < count)) {
        // A bounded wait, so that a signal is noticed even without traffic.
        if (loop.RunOnce(200) < 0)
            break;
        server.AfterEvents();
    }
    server.CloseAll();
    server.Terminate();
    std::printf("served %d connections\n", server.FinishedCount());
    return 0;
}

// echo_server: a TCP server that sends every message it receives back to its
// sender, type and body unchanged.
//
// Shows IPC_InetListener accepting connections and one IPC_QTransmission per
// accepted connection, all driven by one Vsk_EventLoop; and how a server
// keeps hostile or careless peers from taking its memory:
//
// - a header announcing more than --max-message bytes is refused before
//   anything is allocated for it;
// - the bodies being received, over all connections, may hold at most
//   --budget bytes: a header that would go beyond it is refused the same way;
// - a message that has started must be complete within --body-timeout
//   seconds, and a connection with nothing to do is closed after
//   --idle-timeout seconds (0, the default, keeps it);
// - a connection whose echoes waiting to be sent exceed --queue-limit bytes
//   (or number 8) is not read until they drain, so a peer that never reads
//   holds at most the limit plus one message.
//
// A peer that ends its sending side between two messages still gets every
// echo it is owed: input is withdrawn, the queue is sent, then the
// connection is closed; that clean end is logged at severity 6. An end
// inside a message, or any other failure, is logged as a failure and closes
// at once. TCP keepalive notices a peer that vanished without a reset.
//
// Worst case per connection: --max-message of body being received (counted
// against --budget), plus --queue-limit + --max-message of echoes, plus up to
// 64 KiB of a body buffer kept for re-use. With the defaults: 16 MiB of body
// and 48 MiB of echoes; the bodies of all connections together stay within
// 256 MiB.
//
// Runs until stdin closes, --count connections have finished, or SIGTERM /
// SIGINT arrives. "listening on port N" goes to stdout when it is ready. Log
// records go to stderr (VSK_LOG_LEVEL=7 shows traces).
#include "IPC/IPC_ErrorText.h"
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_InetListener.h"
#include "IPC/IPC_QTransmission.h"
#include "IPC/IPC_SocketOptions.h"
#include "ProgramOptions.h"
#include "framework/Com_INetDevice.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_LogFile.h"
#include "framework/Vsk_SocketLayer.h"
#include "framework/Vsk_oBuffer.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <malloc.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t gStopSignal = 0;

void onSignal(int)
{
    gStopSignal = 1;
}

// Echoes queued on one connection before it stops reading, whatever their
// size: empty messages would otherwise pile up without end.
constexpr std::size_t kMaxQueuedEchoes = 8;

// TCP keepalive: probes after 60 s without traffic, every 10 s, 6 of them.
constexpr int kKeepAliveIdle = 60;
constexpr int kKeepAliveInterval = 10;
constexpr int kKeepAliveProbes = 6;

// A body buffer up to this size is kept for the connection's next message;
// a larger one is given back at once.
constexpr std::size_t kKeptBodyCapacity = 64 << 10;

struct Limits {
    unsigned long blockSize = 12;
    unsigned long maxMessage = 16UL << 20;
    unsigned long long budget = 256ULL << 20;
    unsigned long long queueLimit = 32ULL << 20;
    unsigned bodyTimeout = 30;  // seconds; 0: none
    unsigned idleTimeout = 0;   // seconds; 0: none
};

// The body memory committed to messages being received, over the process.
class BodyBudget {
public:
    explicit BodyBudget(unsigned long long limit) : limit_(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    bool TryCommit(unsigned long long bytes)
    {
        if (bytes > limit_ - committed_)
            return false;
        committed_ += bytes;
        return true;
    }
    void Release(unsigned long long bytes) { committed_ -= bytes; }
    unsigned long long Committed() const { return committed_; }
    unsigned long long Limit() const { return limit_; }

private:
    unsigned long long limit_;
    unsigned long long committed_ = 0;
};

// The plain device, counting what it reads: any byte is activity, and the
// first byte of a header starts its message's deadline.
class CountingDevice : public Com_INetDevice {
public:
    explicit CountingDevice(Vsk_SocketWrapper& socket) : Com_INetDevice(socket) {}

    int Read(char* buffer, int length, int flags) override
    {
        const int n = Com_INetDevice::Read(buffer, length, flags);
        if (n > 0)
            bytesRead_ += static_cast<unsigned long long>(n);
        return n;
    }

    unsigned long long BytesRead() const { return bytesRead_; }

private:
    unsigned long long bytesRead_ = 0;
};

class EchoServer;

// One accepted connection: receives a message, queues its echo, asks for the
// next header. The queue lets the next message arrive while an echo is still
// being written.
class EchoConnection : public IPC_QTransmission {
public:
    EchoConnection(EchoServer& server, Vsk_EventLoop& loop, const Limits& limits, BodyBudget& budget,
                   CountingDevice* device, Clock::time_point now)
        : IPC_QTransmission(device, limits.blockSize), server_(server), loop_(loop), limits_(limits),
          budget_(budget), device_(device), lastActivity_(now)
    {
    }
    ~EchoConnection() override { budget_.Release(committed_); }

    bool Finished() const { return finished_; }

    int ReceiveHeader() override
    {
        headerStart_ = device_->BytesRead();
        return IPC_QTransmission::ReceiveHeader();
    }

    // Once per loop round: the deadlines, the end of a drain, and reading
    // again once enough echoes have gone out.
    void AfterEvents(Clock::time_point now);

protected:
    void Select(SOCKET fd, unsigned short conditions) override
    {
        selected_ = conditions;
        if (inputEnded_)
            conditions &= static_cast<unsigned short>(~IN);
        loop_.Select(this, fd, conditions);
    }

    void HeaderReceived(int type, unsigned long length) override;
    void MessageReceived(int type, char* data, unsigned long length) override;
    void Error() override;

private:
    // Closes at once, dropping queued echoes: the peer is gone or misbehaved.
    // The object itself is deleted by the server after the current event.
    void finish();
    void releaseBody();
    // Forgets the echoes that have left the queue.
    void forgetSent();
    // Echoes waiting beyond the limits: reading waits until they drain.
    bool overLimit() const;

    EchoServer& server_;
    Vsk_EventLoop& loop_;
    const Limits& limits_;
    BodyBudget& budget_;
    CountingDevice* device_;  // owned by the transmission
    std::vector<char> body_;
    unsigned long long committed_ = 0;  // of the budget, for body_
    std::deque<unsigned long> echoes_;  // lengths of echoes not yet sent, oldest first
    unsigned long long echoBytes_ = 0;
    unsigned long long headerStart_ = 0;  // BytesRead() when the header was asked for
    unsigned long long lastBytes_ = 0;    // BytesRead() at the last round
    Clock::time_point lastActivity_;
    Clock::time_point messageStart_{};
    bool inMessage_ = false;
    unsigned short selected_ = 0;
    bool inputEnded_ = false;  // ended between messages: sending what is queued
    bool finished_ = false;
    bool paused_ = false;
};

class EchoServer : public IPC_InetListener {
public:
    EchoServer(Vsk_EventLoop& loop, const Limits& limits) : loop_(loop), limits_(limits), budget_(limits.budget) {}

    SOCKET ListeningSocket() const { return listening_; }
    int FinishedCount() const { return finishedCount_; }
    void ConnectionFinished() { ++finishedCount_; }

    // Deletes the connections that have finished and gives the others their
    // round; called between events, so that no connection is destroyed
    // inside its own callback.
    void AfterEvents()
    {
        const Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < connections_.size();) {
            connections_[i]->AfterEvents(now);
            if (connections_[i]->Finished()) {
                connections_[i] = std::move(connections_.back());
                connections_.pop_back();
            } else {
                ++i;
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
        // The listener hands a socket over as accept() made it, blocking: a
        // write to one slow client would then hold the loop for every client.
        unsigned long nonBlocking = 1;
        const unsigned long command = FIONBIO;
        if (ioctlsocket(static_cast<SOCKET>(sock), command, &nonBlocking) != 0) {
            ::close(sock);
            return;
        }
        // A peer that vanishes without a reset is noticed after about two
        // minutes of silence; a refusal only costs that.
        if (IPC_SetKeepAlive(static_cast<SOCKET>(sock), kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes) != 0)
            VSK_LOG(3, "EchoServer::ConnectionAccepted", "no keepalive: %s\n", IPC_ErrorText(VskGError.Get()));
        Vsk_SocketWrapper wrapper(static_cast<SOCKET>(sock));
        auto* device = new CountingDevice(wrapper);
        connections_.push_back(
            std::make_unique<EchoConnection>(*this, loop_, limits_, budget_, device, Clock::now()));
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
    const Limits& limits_;
    BodyBudget budget_;
    SOCKET listening_ = INVALID_SOCKET;
    int finishedCount_ = 0;
    std::vector<std::unique_ptr<EchoConnection>> connections_;
};

void EchoConnection::HeaderReceived(int, unsigned long length)
{
    // Both refusals come before anything is allocated for the body.
    if (length > limits_.maxMessage) {
        VSK_LOG(3, "EchoConnection::HeaderReceived",
                "message of %lu bytes exceeds the maximum of %lu; closing the connection\n", length,
                limits_.maxMessage);
        finish();
        return;
    }
    if (!budget_.TryCommit(length)) {
        VSK_LOG(3, "EchoConnection::HeaderReceived",
                "message of %lu bytes would take the bodies being received beyond the budget of %llu "
                "bytes (%llu committed); closing the connection\n",
                length, budget_.Limit(), budget_.Committed());
        finish();
        return;
    }
    committed_ = length;
    // At least one byte, so that an empty body is not received into null.
    body_.resize(length > 0 ? length : 1);
    ReceiveMessage(body_.data());
}

void EchoConnection::MessageReceived(int type, char* data, unsigned long length)
{
    inMessage_ = false;
    // The queue owns the buffer from here on, whatever TransmitMessage answers.
    auto* echo = new Vsk_oBuffer(length);
    echo->write(data, static_cast<std::streamsize>(length));
    releaseBody();
    echoes_.push_back(length);
    echoBytes_ += length;
    if (TransmitMessage(type, echo) != 0 || Finished())
        return;  // Error() has closed the connection
    forgetSent();
    if (overLimit())
        paused_ = true;
    else
        ReceiveHeader();
}

void EchoConnection::Error()
{
    const unsigned long code = VskGError.Get();
    if (inputEnded_ || code != IPC_ERR_BROKEN_SOCKET || !EndedAtMessageBoundary()) {
        VSK_LOG(3, "EchoConnection::Error", "connection failed: %s; closing it\n", IPC_ErrorText(code));
        finish();
        return;
    }
    // The peer has finished sending: what it is owed still goes out, then
    // the queued close ends the connection (at once when nothing is queued).
    VSK_LOG(6, "EchoConnection::Error", "peer ended between messages; closing after %zu queued echoes\n",
            echoes_.size());
    inputEnded_ = true;
    Select(GetSocket(), selected_);
    CloseConnection();
}

void EchoConnection::AfterEvents(Clock::time_point now)
{
    if (finished_)
        return;
    if (IsConnectionClosed()) {
        // The queued close after an end of stream has been carried out.
        finish();
        return;
    }
    if (inputEnded_)
        return;
    forgetSent();
    const unsigned long long bytes = device_->BytesRead();
    if (bytes != lastBytes_) {
        lastBytes_ = bytes;
        lastActivity_ = now;
    }
    // The round that first sees bytes of a message starts its clock.
    if (!inMessage_ && bytes != headerStart_ && (messageState & (IL_HEADER_PENDING | IL_BODY_PENDING)) != 0) {
        inMessage_ = true;
        messageStart_ = now;
    }
    if (inMessage_ && limits_.bodyTimeout != 0 && now - messageStart_ >= std::chrono::seconds(limits_.bodyTimeout)) {
        VSK_LOG(3, "EchoConnection::AfterEvents",
                "message not complete %u s after it started; closing the connection\n", limits_.bodyTimeout);
        finish();
        return;
    }
    const bool idle = !inMessage_ && !paused_ && echoes_.empty();
    if (!idle) {
        lastActivity_ = now;
    } else if (limits_.idleTimeout != 0 && now - lastActivity_ >= std::chrono::seconds(limits_.idleTimeout)) {
        VSK_LOG(6, "EchoConnection::AfterEvents", "connection idle for %u s; closing it\n", limits_.idleTimeout);
        finish();
        return;
    }
    if (paused_ && !overLimit()) {
        paused_ = false;
        ReceiveHeader();
    }
}

void EchoConnection::forgetSent()
{
    // QueuedRequests() counts the echoes waiting behind the one in flight.
    const std::size_t left = QueuedRequests() + (IsTransmittingMsg() ? 1 : 0);
    while (echoes_.size() > left) {
        echoBytes_ -= echoes_.front();
        echoes_.pop_front();
    }
}

bool EchoConnection::overLimit() const
{
    return QueuedRequests() >= kMaxQueuedEchoes || echoBytes_ > limits_.queueLimit;
}

void EchoConnection::releaseBody()
{
    budget_.Release(committed_);
    committed_ = 0;
    if (body_.capacity() > kKeptBodyCapacity)
        std::vector<char>().swap(body_);
}

void EchoConnection::finish()
{
    if (finished_)
        return;
    finished_ = true;
    inMessage_ = false;
    releaseBody();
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

}  // namespace

int main(int argc, char** argv)
{
    int port = 0;
    int count = 0;
    Limits limits;
    ProgramOptions::Parser options("echo_server", "[options]");
    options.Number("port", port, 0, 65535, "port on every local address; 0 (default) picks a free one")
        .Number("block", limits.blockSize, 12, 1UL << 20, "message block size; the clients must use the same (12)")
        .Number("max-message", limits.maxMessage, 0, 0xFFFFFFFFUL,
                "longest body accepted, in bytes (16777216); a longer one closes the connection")
        .Number("budget", limits.budget, 0, 1ULL << 48,
                "bytes of bodies being received, all connections together (268435456)")
        .Number("body-timeout", limits.bodyTimeout, 0, 86400,
                "seconds a started message may take to arrive; 0: no limit (30)")
        .Number("idle-timeout", limits.idleTimeout, 0, 86400,
                "seconds a connection may wait for its next message; 0: no limit (0)")
        .Number("queue-limit", limits.queueLimit, 0, 1ULL << 48,
                "bytes of echoes waiting to be sent before a connection is not read (33554432)")
        .Number("count", count, 0, 1UL << 30, "stop after N connections have finished; 0: no limit (0)");
    options.Parse(argc, argv);

    // A fixed threshold keeps every large body in a mapping of its own, given
    // back to the system when it is released; glibc would otherwise raise the
    // threshold after the first release and keep later bodies' pages.
    mallopt(M_MMAP_THRESHOLD, 256 << 10);

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    Vsk_EventLoop loop;
    EchoServer server(loop, limits);
    if (server.Init(port) != 0) {
        std::fprintf(stderr, "echo_server: cannot listen on port %d (code %lu)\n", port, VskGError.Get());
        return 1;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(static_cast<int>(server.ListeningSocket()), reinterpret_cast<sockaddr*>(&local), &length);
    std::printf("listening on port %d\n", ntohs(local.sin_port));
    std::fflush(stdout);

    StdinWatch input(loop);
    while (!gStopSignal && !input.Closed() && (count == 0 || server.FinishedCount() < count)) {
        // A bounded wait, so that a signal or a deadline is noticed even
        // without traffic.
        if (loop.RunOnce(200) < 0)
            break;
        server.AfterEvents();
    }
    server.CloseAll();
    server.Terminate();
    std::printf("served %d connections\n", server.FinishedCount());
    return 0;
}

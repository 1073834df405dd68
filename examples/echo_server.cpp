// echo_server: a TCP server that sends every message it receives back to its
// sender, type and body unchanged.
//
// Shows IPC_InetListener accepting connections and one IPC_QTransmission per
// accepted connection, all driven by one Vsk_EventLoop; and how a server
// applies the library's admission policy (IPC/IPC_AdmissionPolicy.h, which
// states every limit and its worst case) to keep hostile or careless peers
// from taking its memory and descriptors:
//
// - a header announcing more than --max-message bytes is refused before
//   anything is allocated for it;
// - a body is received into address space committed as its bytes arrive
//   (IPC_BodyBuffer), and every read of it is paid from --budget by the bytes
//   that arrive (IPC_BudgetedReception): an announcement holds nothing, and a
//   body that finds the budget spent waits with its reception paused;
// - a header that has started must be complete within --header-timeout
//   seconds, a body within --body-timeout, the echoes owed to a peer that
//   ended its sending side must be taken within --close-timeout (then the
//   connection is reset), and a connection with nothing to do is closed
//   after --idle-timeout seconds (0, the default, keeps it): one periodic
//   timer of the loop sweeps every connection;
// - at the descriptor limit, the connection silent longest without ever
//   completing a message is closed to make room;
// - a connection whose echoes waiting to be sent hold more than half of
//   --queue-limit, or number 8, is not read until MessageSent() says they
//   have drained.
//
// A peer that ends its sending side between two messages still gets every
// echo it is owed: input is withdrawn, the queue is sent, then the
// connection is closed; that clean end is logged at severity 6. An end
// inside a message, or any other failure, is logged as a failure and closes
// at once. TCP keepalive notices a peer that vanished without a reset.
//
// Worst case per connection: the bytes of a body that have arrived, at most
// --max-message (counted against --budget), plus --queue-limit of echoes
// (paused at half; one echo sent while nothing is queued may be larger),
// plus up to 64 KiB of a body buffer kept for re-use. With the defaults:
// 16 MiB of body and 32 MiB of echoes; the bodies of all connections
// together stay within 256 MiB of arrived bytes and the 16 MiB reserve.
//
// Stopping. SIGTERM or SIGINT, taken on the loop (Vsk_EventLoop::OnSignal),
// drains the server: it stops listening, every connection stops reading and
// closes after the echoes it is owed (reset when its peer does not take them
// within --close-timeout), then the program exits 0; a second signal closes
// the rest at once. --count N stops, closing at once, after N connections
// have finished; with --stdin-stop the end of stdin does too (so that a
// parent can stop it by closing a pipe). "listening on port N" goes to
// stdout when it is ready. Log records go to stderr (VSK_LOG_LEVEL=7 shows
// traces).
#include "IPC/IPC_AdmissionPolicy.h"
#include "IPC/IPC_BodyBuffer.h"
#include "IPC/IPC_BudgetedReception.h"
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
#include "framework/Vsk_SocketPlatform.h"
#include "framework/Vsk_oBuffer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <malloc.h>
#include <sys/socket.h>
#include <memory>
#include <unordered_map>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Echoes queued on one connection before it stops reading, whatever their
// size: empty messages would otherwise pile up without end.
constexpr std::size_t kMaxQueuedEchoes = 8;

// TCP keepalive: probes after 60 s without traffic, every 10 s, 6 of them.
constexpr int kKeepAliveIdle = 60;
constexpr int kKeepAliveInterval = 10;
constexpr int kKeepAliveProbes = 6;

struct Limits {
    unsigned long blockSize = 12;
    unsigned long maxMessage = 16UL << 20;
    unsigned long long budget = 256ULL << 20;
    unsigned long long queueLimit = 32ULL << 20;
    unsigned headerTimeout = 10;  // seconds; 0: none
    unsigned bodyTimeout = 30;
    unsigned idleTimeout = 0;
    unsigned closeTimeout = 10;

    IPC_AdmissionPolicy::Limits Policy() const
    {
        IPC_AdmissionPolicy::Limits p;
        p.maxMessage = maxMessage;
        p.bodyBudget = static_cast<std::size_t>(budget);
        p.queueLimit = static_cast<std::size_t>(queueLimit);
        p.headerDeadline = std::chrono::seconds(headerTimeout);
        p.bodyDeadline = std::chrono::seconds(bodyTimeout);
        p.idleTimeout = std::chrono::seconds(idleTimeout);
        p.closeDeadline = std::chrono::seconds(closeTimeout);
        return p;
    }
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
class EchoConnection : public IPC_BudgetedReception<IPC_QTransmission> {
public:
    EchoConnection(EchoServer& server, Vsk_EventLoop& loop, const Limits& limits, IPC_AdmissionPolicy& policy,
                   CountingDevice* device, Clock::time_point now)
        : IPC_BudgetedReception<IPC_QTransmission>(device, limits.blockSize), server_(server), loop_(loop),
          limits_(limits), policy_(policy), device_(device), body_(policy.KeptLimit()), lastActivity_(now)
    {
        UseBudget(policy);
        // The pause below keeps the queue within half the limit plus one
        // message; the sender's own limit makes the limit a hard bound.
        SetQueueLimit(static_cast<std::size_t>(limits.queueLimit));
    }
    ~EchoConnection() override { BodyEnded(); }

    bool Finished() const { return finished_; }
    // Open, no message ever completed: when it was last heard from.
    bool Silent(Clock::time_point& since) const
    {
        since = lastActivity_;
        return !finished_ && !completed_ && !inputEnded_;
    }
    // Closes to make room at the descriptor limit.
    void Evict();
    // The server stops: reading ends, the connection closes after its echoes.
    void Drain();

    int ReceiveHeader() override
    {
        headerStart_ = device_->BytesRead();
        return IPC_QTransmission::ReceiveHeader();
    }

    // The deadlines, from the server's periodic sweep.
    void Sweep(Clock::time_point now);

protected:
    void Select(SOCKET fd, unsigned short conditions) override
    {
        selected_ = conditions;
        if (inputEnded_ || BudgetWaiting())
            conditions &= static_cast<unsigned short>(~IN);
        loop_.Select(this, fd, conditions);
    }

    void HeaderReceived(int type, unsigned long length) override;
    void MessageReceived(int type, char* data, unsigned long length) override;
    void MessageSent() override;
    void CarryOutClose() override;
    void Error() override;
    // Input is withheld until the sweep finds budget again.
    void BudgetSpent() override { Select(GetSocket(), selected_); }

private:
    // Closes at once, dropping queued echoes: the peer is gone or misbehaved.
    // The object itself is deleted by the server after the current event.
    void finish();
    void releaseBody();
    // Bytes of echoes held: the queue, and the one being written, which
    // QueuedBytes() leaves out.
    std::size_t heldBytes() const { return QueuedBytes() + inFlight_; }
    // Echoes waiting beyond the limits: reading waits until they drain.
    bool overLimit() const;

    EchoServer& server_;
    Vsk_EventLoop& loop_;
    const Limits& limits_;
    IPC_AdmissionPolicy& policy_;
    CountingDevice* device_;  // owned by the transmission
    IPC_BodyBuffer body_;
    std::size_t inFlight_ = 0;            // body bytes of the echo being written
    std::size_t queuedSeen_ = 0;          // QueuedBytes() when last looked at
    unsigned long long headerStart_ = 0;  // BytesRead() when the header was asked for
    unsigned long long lastBytes_ = 0;    // BytesRead() at the last sweep
    unsigned long long timedHeader_ = 0;  // headerStart_ of the message being timed
    Clock::time_point lastActivity_;
    Clock::time_point messageStart_{};
    Clock::time_point bodyStart_{};
    Clock::time_point closeStart_{};
    bool inMessage_ = false;              // a sweep has seen the timed message under way
    bool bodyTimed_ = false;              // a sweep has seen its body under way
    bool completed_ = false;              // a message has been received whole
    unsigned short selected_ = 0;
    bool inputEnded_ = false;  // ended between messages: sending what is queued
    bool finished_ = false;
    bool paused_ = false;
};

class EchoServer : public IPC_InetListener {
public:
    EchoServer(Vsk_EventLoop& loop, const Limits& limits) : loop_(loop), limits_(limits), policy_(limits.Policy())
    {
        // One sweep for every connection, a quarter of the shortest deadline
        // apart (at most a second): nothing is done per message, and a
        // deadline is met at most one period late, never early. A timer per
        // connection re-armed on activity would cost a cancel and a start for
        // every message.
        // The sweep also gives a body waiting for budget its next chance.
        unsigned shortest = 4;
        for (unsigned t : {limits.headerTimeout, limits.bodyTimeout, limits.idleTimeout, limits.closeTimeout})
            if (t != 0)
                shortest = std::min(shortest, t);
        const auto period = std::chrono::milliseconds(std::min(250ULL * shortest, 1000ULL));
        sweep_ = loop_.RunEvery(period, [this] { sweep(); });
    }
    ~EchoServer() override
    {
        if (sweep_ != 0)
            loop_.CancelTimer(sweep_);
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    int FinishedCount() const { return finishedCount_; }
    // Connections not yet destroyed.
    std::size_t Open() const { return connections_.size(); }

    // Stops listening; every connection closes after the echoes it is owed.
    void Drain()
    {
        Terminate();
        VSK_LOG(6, "EchoServer::Drain", "stopping: %zu connections close after their echoes\n", connections_.size());
        for (auto& entry : connections_)
            entry.second->Drain();
    }
    const IPC_AdmissionPolicy& Policy() const { return policy_; }

    // A connection has closed; it is destroyed after the current event, so
    // that none is destroyed inside its own callback.
    void ConnectionFinished(EchoConnection* connection)
    {
        ++finishedCount_;
        finished_.push_back(connection);
        if (!reapPosted_) {
            reapPosted_ = true;
            loop_.Post([this] { reap(); });
        }
    }

    // Closes every open connection (queued echoes are dropped).
    void CloseAll()
    {
        for (auto& entry : connections_)
            if (!entry.second->IsConnectionClosed())
                entry.second->IPC_ILTransmission::CloseConnection();
        connections_.clear();
        finished_.clear();
    }

protected:
    void ConnectionAccepted(int sock) override
    {
        if (sock < 0) {
            // At the descriptor limit the listener has turned the waiting
            // clients away: the next finds room made by the connection
            // silent longest without a message.
            if (errno == EMFILE || errno == ENFILE)
                evictSilent();
            return;  // or the peer gave up before we accepted it
        }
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
        auto connection = std::make_unique<EchoConnection>(*this, loop_, limits_, policy_, device, Clock::now());
        EchoConnection* raw = connection.get();
        connections_.emplace(raw, std::move(connection));
        // A failure here has already closed the connection through Error().
        raw->ReceiveHeader();
    }

    void Select(SOCKET fd, unsigned short conditions) override { loop_.Select(this, fd, conditions); }

    void Error() override
    {
        std::fprintf(stderr, "echo_server: listener failure: %s\n", IPC_ErrorText(VskGError.Get()));
    }

private:
    void sweep()
    {
        const Clock::time_point now = Clock::now();
        for (auto& entry : connections_)
            entry.second->Sweep(now);
    }

    void evictSilent()
    {
        IPC_AdmissionPolicy::SilentLongest<EchoConnection> choice;
        for (auto& entry : connections_)
            choice.Offer(entry.second.get());
        if (choice.Chosen() != nullptr)
            choice.Chosen()->Evict();
    }

    void reap()
    {
        reapPosted_ = false;
        for (EchoConnection* connection : finished_)
            connections_.erase(connection);
        finished_.clear();
    }

    Vsk_EventLoop& loop_;
    const Limits& limits_;
    IPC_AdmissionPolicy policy_;
    Vsk_EventLoop::TimerId sweep_ = 0;
    int finishedCount_ = 0;
    std::unordered_map<EchoConnection*, std::unique_ptr<EchoConnection>> connections_;
    std::vector<EchoConnection*> finished_;  // closed, destroyed by the next reap
    bool reapPosted_ = false;
};

void EchoConnection::HeaderReceived(int, unsigned long length)
{
    // Refused before anything is allocated for the body.
    if (!policy_.AdmitsLength(length)) {
        policy_.Count(IPC_AdmissionPolicy::Refusal::Oversize);
        VSK_LOG(3, "EchoConnection::HeaderReceived",
                "message of %lu bytes exceeds the maximum of %lu; closing the connection\n", length,
                limits_.maxMessage);
        finish();
        return;
    }
    // Address space only: its pages are committed as the bytes land, and
    // each read is paid from the budget by what arrives.
    char* buffer = body_.Prepare(length);
    if (buffer == nullptr) {
        VSK_LOG(3, "EchoConnection::HeaderReceived", "no memory for a body of %lu bytes; closing the connection\n",
                length);
        finish();
        return;
    }
    BodyStarting(length);
    ReceiveMessage(buffer);
    if (!finished_)
        BodyStarted();
}

void EchoConnection::MessageReceived(int type, char* data, unsigned long length)
{
    // The queue owns the buffer from here on, whatever TransmitMessage answers.
    auto* echo = new Vsk_oBuffer(length);
    echo->write(data, static_cast<std::streamsize>(length));
    completed_ = true;
    bodyTimed_ = false;
    releaseBody();
    const std::size_t queued = QueuedRequests();
    if (TransmitMessage(type, echo) != 0 || finished_)
        return;  // Error() has closed the connection
    // Not queued: it went out at once, and is in flight unless already sent.
    if (QueuedRequests() == queued)
        inFlight_ = IsTransmittingMsg() ? length : 0;
    queuedSeen_ = QueuedBytes();
    if (overLimit())
        paused_ = true;
    else
        ReceiveHeader();
}

void EchoConnection::MessageSent()
{
    if (finished_)
        return;
    // The next echo has started from the queue: its bytes left QueuedBytes().
    const std::size_t queued = QueuedBytes();
    inFlight_ = IsTransmittingMsg() ? queuedSeen_ - queued : 0;
    queuedSeen_ = queued;
    if (paused_ && !overLimit()) {
        paused_ = false;
        ReceiveHeader();
    }
}

void EchoConnection::CarryOutClose()
{
    IPC_QTransmission::CarryOutClose();
    // The queued close after an end of stream: every echo has gone.
    finish();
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
            QueuedRequests() + (IsTransmittingMsg() ? 1 : 0));
    inputEnded_ = true;
    closeStart_ = Clock::now();
    Select(GetSocket(), selected_);
    CloseConnection();
}

void EchoConnection::Sweep(Clock::time_point now)
{
    if (finished_)
        return;
    if (inputEnded_) {
        if (limits_.closeTimeout != 0 && now - closeStart_ >= std::chrono::seconds(limits_.closeTimeout)) {
            policy_.Count(IPC_AdmissionPolicy::Refusal::CloseDeadline);
            VSK_LOG(3, "EchoConnection::Sweep", "echoes not taken %u s after the peer ended; resetting the connection\n",
                    limits_.closeTimeout);
            linger abortive{1, 0};
            ::setsockopt(Vsk_Fd(GetSocket()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            finish();
        }
        return;
    }
    if (BudgetWaiting() && RetryBudget()) {
        Select(GetSocket(), selected_);
        // Bytes the device read ahead raise no readiness of their own.
        NetEvent(GetSocket(), IN);
        if (finished_)
            return;
    }
    const unsigned long long bytes = device_->BytesRead();
    if (bytes != lastBytes_) {
        lastBytes_ = bytes;
        lastActivity_ = now;
    }
    // A message is under way once a byte of its header has arrived; the
    // sweep that first sees it starts its clock, so the clock never starts
    // early. headerStart_ tells one message from the next.
    const bool underWay = bytes != headerStart_ && (messageState & (IL_HEADER_PENDING | IL_BODY_PENDING)) != 0;
    if (!underWay) {
        inMessage_ = bodyTimed_ = false;
    } else if (!inMessage_ || timedHeader_ != headerStart_) {
        inMessage_ = true;
        bodyTimed_ = false;
        timedHeader_ = headerStart_;
        messageStart_ = now;
    }
    if (inMessage_ && !bodyTimed_ && (messageState & IL_BODY_PENDING) != 0) {
        bodyTimed_ = true;
        bodyStart_ = now;
    }
    const bool inHeader = inMessage_ && (messageState & IL_HEADER_PENDING) != 0;
    if (inHeader && limits_.headerTimeout != 0 && now - messageStart_ >= std::chrono::seconds(limits_.headerTimeout)) {
        policy_.Count(IPC_AdmissionPolicy::Refusal::HeaderDeadline);
        VSK_LOG(3, "EchoConnection::Sweep", "header not complete %u s after it started; closing the connection\n",
                limits_.headerTimeout);
        finish();
        return;
    }
    if (bodyTimed_ && limits_.bodyTimeout != 0 && now - bodyStart_ >= std::chrono::seconds(limits_.bodyTimeout)) {
        policy_.Count(IPC_AdmissionPolicy::Refusal::BodyDeadline);
        VSK_LOG(3, "EchoConnection::Sweep", "message not complete %u s after it started; closing the connection\n",
                limits_.bodyTimeout);
        finish();
        return;
    }
    const bool idle = !inMessage_ && !paused_ && QueuedRequests() == 0 && !IsTransmittingMsg();
    if (!idle) {
        lastActivity_ = now;
    } else if (limits_.idleTimeout != 0 && now - lastActivity_ >= std::chrono::seconds(limits_.idleTimeout)) {
        policy_.Count(IPC_AdmissionPolicy::Refusal::IdleTimeout);
        VSK_LOG(6, "EchoConnection::Sweep", "connection idle for %u s; closing it\n", limits_.idleTimeout);
        finish();
    }
}

void EchoConnection::Drain()
{
    if (finished_ || inputEnded_)
        return;
    // As after a peer's end between messages, save that a message under way
    // is dropped: the close deadline applies from here (Sweep).
    inputEnded_ = true;
    paused_ = false;
    closeStart_ = Clock::now();
    Select(GetSocket(), selected_);
    CloseConnection();
}

void EchoConnection::Evict()
{
    policy_.Count(IPC_AdmissionPolicy::Refusal::Evicted);
    VSK_LOG(3, "EchoConnection::Evict", "silent without a message; closing the connection to make room\n");
    finish();
}

bool EchoConnection::overLimit() const
{
    return QueuedRequests() >= kMaxQueuedEchoes || policy_.PausesReception(heldBytes());
}

void EchoConnection::releaseBody()
{
    BodyEnded();
    body_.Done();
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
    server_.ConnectionFinished(this);
}

// Tells when stdin reaches its end (--stdin-stop).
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
    bool stdinStop = false;
    Limits limits;
    ProgramOptions::Parser options("echo_server", "[options]");
    options.Number("port", port, 0, 65535, "port on every local address; 0 (default) picks a free one")
        .Number("block", limits.blockSize, 12, 1UL << 20, "message block size; the clients must use the same (12)")
        .Number("max-message", limits.maxMessage, 0, 0xFFFFFFFFUL,
                "longest body accepted, in bytes (16777216); a longer one closes the connection")
        .Number("budget", limits.budget, 0, 1ULL << 48,
                "body bytes arrived in bodies being received, all connections together (268435456)")
        .Number("header-timeout", limits.headerTimeout, 0, 86400,
                "seconds a started header may take to arrive; 0: no limit (10)")
        .Number("body-timeout", limits.bodyTimeout, 0, 86400,
                "seconds a started body may take to arrive; 0: no limit (30)")
        .Number("close-timeout", limits.closeTimeout, 0, 86400,
                "seconds a peer that ended has to take its echoes; 0: no limit (10)")
        .Number("idle-timeout", limits.idleTimeout, 0, 86400,
                "seconds a connection may wait for its next message; 0: no limit (0)")
        .Number("queue-limit", limits.queueLimit, 0, 1ULL << 48,
                "bytes of echoes per connection; reading pauses at half of it (33554432)")
        .Number("count", count, 0, 1UL << 30, "stop after N connections have finished; 0: no limit (0)")
        .Flag("stdin-stop", stdinStop, "also stop (closing at once) when stdin reaches its end");
    options.Parse(argc, argv);

    // A fixed threshold keeps every large body in a mapping of its own, given
    // back to the system when it is released; glibc would otherwise raise the
    // threshold after the first release and keep later bodies' pages.
    mallopt(M_MMAP_THRESHOLD, 256 << 10);

    std::signal(SIGPIPE, SIG_IGN);
    // Blocked, the stop signals wait for the loop's signalfd: a handler
    // would have to be polled for, and could not drain from where it runs.
    Vsk_BlockSignals({SIGTERM, SIGINT});

    Vsk_EventLoop loop;
    EchoServer server(loop, limits);
    bool draining = false, stopNow = false;
    const auto stop = [&](int) {
        if (draining) {
            stopNow = true;  // a second signal: the rest close at once
            return;
        }
        draining = true;
        server.Drain();
    };
    for (int signum : {SIGTERM, SIGINT}) {
        if (loop.OnSignal(signum, stop) != 0) {
            std::fprintf(stderr, "echo_server: cannot take signal %d: %s\n", signum,
                         IPC_ErrorText(IPC_ERR_OS_BASE + static_cast<unsigned long>(errno)));
            return 1;
        }
    }
    if (server.Init(port) != 0) {
        std::fprintf(stderr, "echo_server: cannot listen on port %d: %s\n", port, IPC_ErrorText(VskGError.Get()));
        return 1;
    }
    std::printf("listening on port %d\n", server.Port());
    std::fflush(stdout);

    std::unique_ptr<StdinWatch> input;
    if (stdinStop)
        input = std::make_unique<StdinWatch>(loop);
    // Every way out is set by a callback of the loop, so the wait needs no
    // limit; the deadlines are the loop's timers.
    while (!stopNow && !(draining && server.Open() == 0) && !(input && input->Closed()) &&
           (count == 0 || server.FinishedCount() < count)) {
        if (loop.RunOnce(-1) < 0)
            break;
    }
    server.CloseAll();
    server.Terminate();
    std::printf("served %d connections\n", server.FinishedCount());
    return 0;
}

// The life of a connection on the plain loop, in one process and from
// start to end: a listener on a free loopback port hands each accepted
// socket to a session that echoes, with back-pressure; a first client
// connects blocking with a time limit, watches its connection (keepalive,
// user time-out, a heartbeat of its own), sends its requests, says goodbye
// and closes after its queue; a second connects without blocking, with a
// timer to give up, and aborts once answered. Every connection that ends
// is deleted between rounds. Exits 0 when every request came back and both
// clients ended as they should, 1 otherwise.
#include "IPC/IPC_Address.h"
#include "IPC/IPC_ErrorText.h"
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_InetConnector.h"
#include "IPC/IPC_InetListener.h"
#include "IPC/IPC_QTransmission.h"
#include "IPC/IPC_SocketOptions.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_SocketLayer.h"
#include "framework/Vsk_oBuffer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kHeartbeat = -100;   // reserved by both ends of this application
constexpr int kRequest = 1;
constexpr int kBye = 2;            // the client's last message; not answered
constexpr int kRequests = 20;
// A real application beats every 10 s and gives a peer up after 30 s of
// silence; the beat is short here so that a run shows one.
constexpr std::chrono::milliseconds kHeartbeatPeriod(100);
constexpr std::chrono::seconds kSilenceLimit(30);

int echoes = 0;     // answers the clients got
int failures = 0;   // connections that did not end cleanly, aborted ones aside

void report_failure(const char* reason)
{
    std::fprintf(stderr, "connection_life: connection failed: %s\n", reason);
    ++failures;
}

// One end of a connection: a session of the server echoes, a client asks.
class Peer : public IPC_QTransmission {
public:
    enum class Role { Session, Client, AbortingClient };
    Peer(Vsk_EventLoop& loop, Role role) : loop_(loop), role_(role) {}
    ~Peer() override { loop_.CancelTimer(heartbeat_); }

    // Ended, and its close carried out (a close waits behind the queue).
    bool Finished() { return finished_ && IsConnectionClosed(); }
    void GiveUp() { finished_ = true; }   // the connection never came

    bool Attach(int sock);
    int Send(int type, const std::string& body);
    void StartHeartbeat();

protected:
    void Select(SOCKET fd, unsigned short conditions) override { loop_.Select(this, fd, conditions); }

    void Error() override
    {
        const unsigned long code = VskGError.Get();
        const bool clean = code == IPC_ERR_BROKEN_SOCKET && EndedAtMessageBoundary();
        if (clean)
            CloseConnection();   // after the answers still queued
        else
            AbortConnection();
        if (!clean && role_ == Role::Client)
            report_failure(IPC_ErrorText(code));
        end();
    }

    void HeaderReceived(int type, unsigned long length) override
    {
        lastHeard_ = std::chrono::steady_clock::now();
        if (type == kHeartbeat && length == 0) {
            ReceiveHeader();
            return;
        }
        if (length > kMaxMessage) {   // never allocate what a peer announces unchecked
            AbortConnection();
            end();
            return;
        }
        body_.resize(length);
        ReceiveMessage(body_.data());
    }

    void MessageReceived(int type, char* data, unsigned long length) override
    {
        if (role_ != Role::Session) {
            answered();
            return;
        }
        if (type == kBye) {   // the peer closes next: wait for its end
            ReceiveHeader();
            return;
        }
        auto* echo = new Vsk_oBuffer(length);
        echo->write(data, static_cast<std::streamsize>(length));
        if (TransmitMessage(type, echo) != 0)
            return;                       // refused: Error() has been called
        if (QueuedRequests() >= 8)
            paused_ = true;               // no new request until the replies drain
        else
            ReceiveHeader();
    }

    void MessageSent() override           // anything queued here goes behind the queue
    {
        if (paused_ && QueuedRequests() < 8) {
            paused_ = false;
            ReceiveHeader();
        }
    }

private:
    static constexpr unsigned long kMaxMessage = 1ul << 20;

    void say_bye()
    {
        auto* bye = new Vsk_oBuffer;
        TransmitMessage(kBye, bye);           // queued behind the messages in flight
        CloseConnection();                    // carried out once the bye has gone
        end();
    }

    void answered()
    {
        ++echoes;
        if (role_ == Role::AbortingClient) {
            AbortConnection();                // now; QueuedRequests() and QueuedBytes() are 0
            end();
            return;
        }
        ++answers_;
        ReceiveHeader();
    }

    void end()
    {
        loop_.CancelTimer(heartbeat_);
        heartbeat_ = 0;
        finished_ = true;   // deleted between rounds, by the owner
    }

    Vsk_EventLoop& loop_;
    const Role role_;
    std::vector<char> body_;
    bool paused_ = false;
    bool finished_ = false;
    int answers_ = 0;
    Vsk_EventLoop::TimerId heartbeat_ = 0;
    std::chrono::steady_clock::time_point lastHeard_ = std::chrono::steady_clock::now();
};

bool Peer::Attach(int sock)
{
    unsigned long nonBlocking = 1;
    if (ioctlsocket(static_cast<SOCKET>(sock), FIONBIO, &nonBlocking) == 0 && SetSock(sock) == 0)
        return true;
    closesocket(static_cast<SOCKET>(sock));   // still ours: nobody else will close it
    return false;
}

int Peer::Send(int type, const std::string& body)
{
    auto* out = new Vsk_oBuffer(body.size());
    out->write(body.data(), static_cast<std::streamsize>(body.size()));
    return TransmitMessage(type, out);   // takes the buffer, whatever happens
}

void Peer::StartHeartbeat()
{
    heartbeat_ = loop_.RunEvery(kHeartbeatPeriod, [this] {
        if (std::chrono::steady_clock::now() - lastHeard_ > kSilenceLimit) {
            loop_.CancelTimer(heartbeat_);   // nothing heard for that long: gone
            AbortConnection();
            finished_ = true;                // deleted between rounds, see below
            return;
        }
        TransmitMessage(kHeartbeat, new Vsk_oBuffer);   // queued behind other messages
        if (answers_ == kRequests)
            say_bye();                       // every answer is in: this run is over
    });
}

using Peers = std::vector<std::unique_ptr<Peer>>;

// Accepts each connection into a new session.
class Listener : public IPC_InetListener {
public:
    Listener(Vsk_EventLoop& loop, Peers& connections) : loop_(loop), connections_(connections) {}

protected:
    void ConnectionAccepted(int sock) override
    {
        if (sock < 0)
            return;  // accept failed, errno says why: nothing to close
        auto session = std::make_unique<Peer>(loop_, Peer::Role::Session);
        if (!session->Attach(sock))
            return;
        session->SetQueueLimit(1 << 20);          // 1 MiB of queued bodies at most
        if (session->ReceiveHeader() == 0)
            connections_.push_back(std::move(session));
    }
    void Select(SOCKET fd, unsigned short conditions) override { loop_.Select(this, fd, conditions); }
    void Error() override { report_failure(IPC_ErrorText(VskGError.Get())); }

private:
    Vsk_EventLoop& loop_;
    Peers& connections_;
};

// Opens one connection and hands the socket on.
class Connector : public IPC_InetConnector {
public:
    explicit Connector(Vsk_EventLoop& loop) : loop_(loop) {}
    std::function<void(SOCKET)> established;
    std::function<void()> failed;

protected:
    void ConnectionEstablished(SOCKET sock) override { established(sock); }
    void Select(SOCKET fd, unsigned short conditions) override { loop_.Select(this, fd, conditions); }
    void Error() override { failed(); }

private:
    Vsk_EventLoop& loop_;
};

// A connected socket (blocking, as the connector hands it over): watched
// for a vanished peer, then the client starts.
bool Start(Peer& peer, SOCKET sock)
{
    IPC_SetKeepAlive(sock, 30, 5, 3);    // idle 30 s, then a probe every 5 s, 3 unanswered: failed
    IPC_SetUserTimeout(sock, 45000);     // data unacknowledged for 45 s: failed
    return peer.Attach(static_cast<int>(sock)) && peer.ReceiveHeader() == 0;
}

}  // namespace

int main()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;   // the soft limit up to the hard one
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    Vsk_EventLoop loop;
    Peers connections;
    Listener listener(loop, connections);
    if (listener.Init(IPC_Address::FromIPv4(htonl(INADDR_LOOPBACK), 0)) != 0)   // a free port
        return 1;
    const int port = listener.Port();
    std::printf("listening on port %d\n", port);

    // The first client: a blocking attempt, given half a second.
    auto first = std::make_unique<Peer>(loop, Peer::Role::Client);
    Connector connector(loop);
    connector.established = [peer = first.get()](SOCKET sock) {
        if (!Start(*peer, sock))
            return;
        peer->StartHeartbeat();
        for (int i = 0; i < kRequests; ++i)
            peer->Send(kRequest, "request " + std::to_string(i));
    };
    connector.failed = [peer = first.get()] { peer->GiveUp(); };
    connector.SetConnectTimeout(std::chrono::milliseconds(500));
    connector.Connect(inet_addr("127.0.0.1"), port, 1);   // at most 0.5 s
    connections.push_back(std::move(first));

    // The second: a non-blocking attempt, given up by a timer unless it ends first.
    auto second = std::make_unique<Peer>(loop, Peer::Role::AbortingClient);
    Connector other(loop);
    Vsk_EventLoop::TimerId giveUp = 0;
    other.established = [&, peer = second.get()](SOCKET sock) {
        loop.CancelTimer(giveUp);
        if (Start(*peer, sock))
            peer->Send(kRequest, "one question");
    };
    other.failed = [&, peer = second.get()] {
        loop.CancelTimer(giveUp);
        peer->GiveUp();
    };
    other.Connect(inet_addr("127.0.0.1"), port, 0);   // Select(socket, OUT)
    giveUp = loop.RunAfter(std::chrono::seconds(2), [&, peer = second.get()] {
        other.CancelAttempt();   // no callback follows
        peer->GiveUp();
    });
    connections.push_back(std::move(second));

    bool running = true;
    const Vsk_EventLoop::TimerId deadline = loop.RunAfter(std::chrono::seconds(15), [&] { running = false; });
    while (running) {
        if (loop.RunOnce(200) < 0)
            break;
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                                         [](const auto& c) { return c->Finished(); }),
                          connections.end());
        if (connections.empty())
            running = false;
    }
    loop.CancelTimer(deadline);
    listener.Terminate();
    std::printf("answers %d of %d, failures %d\n", echoes, kRequests + 1, failures);
    return echoes == kRequests + 1 && failures == 0 && connections.empty() ? 0 : 1;
}

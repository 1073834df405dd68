// IPC_Service: a message service and its client in a few lines, on top of
// the transmissions, the connector and the listening endpoint.
//
//   IPC_Options     the limits every connection of a server or client obeys
//   IPC_Connection  one accepted or connected peer
//   IPC_Server      listens, accepts, serves on one loop or on worker loops
//   IPC_Client      connects without blocking, optionally reconnects
//
// Thread rule. Every object and every callback belongs to the thread that
// runs its loop (for a server with worker loops, each connection belongs to
// its worker's loop). From another thread, Post() to that loop. The data
// passed to onMessage is valid until the callback returns.
//
// Ownership. A server or client owns its connections. A reference to an
// IPC_Connection stays valid until onClose for it has returned; it is then
// destroyed on its loop's thread by work posted to the loop, never inside a
// callback of its own. onClose itself always comes from posted work, never
// from inside Send(), Close(), Abort() or another callback.
//
// The same classes run on the library's reactor through the loop it runs on.
#pragma once

#include "IPC/IPC_Address.h"
#include "IPC/IPC_AdmissionPolicy.h"
#include "IPC/IPC_Body.h"
#include "IPC/IPC_Export.h"
#include "IPC/tls/IPC_TlsConfig.h"
#include "framework/Vsk_EventLoop.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class IPC_ConnectionLink;
class IPC_ConnectionHome;
class IPC_TlsContext;

// Who may connect to a server's Unix socket: its file's mode, and a check of
// each peer's credentials when it is accepted. Root always passes the check,
// since it passes the file mode anyway and can read the server's memory.
enum class IPC_PeerAccess {
    User,    // 0600: the server's own user only (the default)
    Group,   // 0660: also users whose group is the server's group
    Anyone,  // 0666: every local user
};

// Limits of every connection of one server or client, applied by the
// server's IPC_AdmissionPolicy: its header states each limit's worst case.
// With the defaults a connection holds at most 32 MiB for sending (queued
// bodies with their per-message overhead and the buffers kept for re-use)
// plus at most 16 MiB of a body being received, resident only as far as it
// has arrived and counted against the server's 256 MiB body budget; a server
// holds at most connections x 32 MiB + 272 MiB. Send() copies the body once
// into a re-used buffer and it goes out from there.
struct IPC_Options {
    // Message block size; both ends must use the same. Default 12.
    unsigned long blockSize = 12;
    // Longest body accepted. A longer announcement is refused before
    // anything is allocated for it: the connection is closed with
    // IPC_ERR_BAD_COUNT. Default 16 MiB.
    std::size_t maxMessage = std::size_t(16) << 20;
    // Body bytes that have arrived in bodies being received, for all
    // connections of the server (or client) together; an announcement takes
    // none of it. A body that finds it spent waits with its reception paused
    // (counted) until bytes are given back. Default 256 MiB.
    std::size_t bodyBudget = std::size_t(256) << 20;
    // Kept apart for bodies of at most 64 KiB once bodyBudget is spent.
    // Default 16 MiB.
    std::size_t bodyReserve = std::size_t(16) << 20;
    // Memory one connection holds for sending: queued bodies and the one in
    // flight, each with its allocation overhead, the queue's slots and the
    // buffers kept for re-use. A Send() beyond it is refused with
    // IPC_ERR_QUEUE_FULL (one made while nothing is queued or in flight
    // never is). Reception pauses while more than half is held, so that the
    // answers to the message just received still fit, and resumes as the
    // queue drains. 0: no limit and no pausing. Default 32 MiB.
    std::size_t queueLimit = std::size_t(32) << 20;
    // A header whose first byte has arrived must be complete within this
    // time, or the connection is closed with 120000 + ETIMEDOUT. 0: none.
    // Default 10 s.
    std::chrono::milliseconds headerDeadline{10000};
    // A body that has started must be complete within this time, or the
    // connection is closed with 120000 + ETIMEDOUT. 0: none. Default 30 s.
    std::chrono::milliseconds bodyDeadline{30000};
    // A Close() or Stop() (or a peer's end between messages) whose queue
    // the peer does not take within this time resets the connection:
    // onClose(clean false) with 120000 + ETIMEDOUT. 0: none. Default 10 s.
    std::chrono::milliseconds closeDeadline{10000};
    // A connection that has received and sent no message for this long is
    // closed with 120000 + ETIMEDOUT. 0: none, the default.
    std::chrono::milliseconds idleTimeout{0};
    // TCP keepalive on every socket (IPC_SetKeepAlive), on by default: a
    // probe after 60 s without traffic, then every 10 s; 6 unanswered fail
    // the connection (a peer gone for about two minutes is noticed).
    bool keepAlive = true;
    int keepAliveIdleSeconds = 60;
    int keepAliveIntervalSeconds = 10;
    int keepAliveProbes = 6;
    // TCP_USER_TIMEOUT on every socket (IPC_SetUserTimeout): data left
    // unacknowledged this long fails the connection with 120000 + ETIMEDOUT,
    // also while keepalive probes go unanswered. 0: the system's default
    // (about 15 minutes of retransmissions), the default.
    std::chrono::milliseconds userTimeout{0};
    // A connection attempt of a client that has not completed within this
    // time is given up: onConnectFailed(120000 + ETIMEDOUT). 0: none.
    // Default 10 s.
    std::chrono::milliseconds connectTimeout{10000};
    // Who may connect to a server's Unix sockets (above). A peer refused is
    // closed before anything is read from it, counted (IPC_Server::Refused),
    // IPC_ERR_PEER_NOT_ALLOWED set in the register of the server's thread,
    // and logged at severity 3 with its pid and uid. Not used on IP.
    IPC_PeerAccess allowPeers = IPC_PeerAccess::User;
    // TLS on every connection when tls.enabled (off by default). A server
    // needs tls.certFile and tls.keyFile; a client verifies the server
    // against tls.caFile / caDir and the name (tls.serverName, or the
    // address connected to; "localhost" for ConnectService of the ports
    // file, the SRV target's name with serviceDomain). Failures end
    // the connection with IPC_ERR_TLS_HANDSHAKE, IPC_ERR_TLS_VERIFY,
    // IPC_ERR_TLS_TIMEOUT (tls.handshakeDeadline) or IPC_ERR_TLS_TRUNCATED,
    // the reason in IPC_Connection::TlsError(); a configuration that cannot
    // be used makes Listen()/Connect() fail with IPC_ERR_TLS_CONFIG.
    IPC_TlsConfig tls;
    // A client's services across hosts: when not empty (for example
    // "service.consul" or "svc.cluster.local"), ConnectService(NAME) asks
    // DNS for the SRV records _NAME._tcp.serviceDomain and connects to their
    // targets instead of reading the ports file. Empty: the ports file, the
    // default.
    std::string serviceDomain;
    // Nameservers a client asks, each "a.b.c.d:port" or "[v6]:port", in
    // place of the system's (resolv.conf), for its host names and SRV
    // records alike. Empty: the system's, the default.
    std::vector<std::string> nameServers;
};

// Traffic of one connection: whole messages and their body bytes (headers
// not counted), received and sent. A message counts as sent once the socket
// has taken all of it.
struct IPC_Traffic {
    std::uint64_t messagesReceived = 0;
    std::uint64_t bytesReceived = 0;
    std::uint64_t messagesSent = 0;
    std::uint64_t bytesSent = 0;
};

// The admission policy's limits as these options set them.
IPC_EXPORT IPC_AdmissionPolicy::Limits IPC_PolicyLimits(const IPC_Options& options);

// One accepted or connected peer. Not constructed by applications: its
// server or client makes it, owns it and destroys it (see above).
class IPC_EXPORT IPC_Connection {
public:
    IPC_Connection(const IPC_Connection&) = delete;
    IPC_Connection& operator=(const IPC_Connection&) = delete;

    // Copies the body into a queued buffer and sends it behind what is
    // queued; 0, or -1 with the code in VskGError: IPC_ERR_QUEUE_FULL when
    // it would take the queue beyond the limit (nothing else changes: send
    // it later), IPC_ERR_CLOSED once the connection is closing or closed
    // (a reconnecting client's connection queues while it is down instead),
    // IPC_ERR_BAD_COUNT for a body the wire format cannot carry (beyond 32
    // bits, or 2^31 bytes or more after the first block).
    int Send(int type, const char* data, std::size_t length);

    // The same without copying: the connection takes `body` (`length`
    // bytes) and sends it from there, releasing it once sent; a refused
    // body is released at once. Counted against queueLimit as its block.
    int Send(int type, std::unique_ptr<char[]> body, std::size_t length);

    // One body sent to many: the connection keeps a reference until the
    // body has been sent; each queue counts it whole. A null body is
    // refused with 120000 + EINVAL.
    int Send(int type, std::shared_ptr<const IPC_Body> body);

    // Closes after what is queued has been sent; no message is delivered
    // after it. onClose(clean true) follows.
    void Close();

    // Closes now, dropping what is queued and the message in flight.
    // onClose(clean true) follows.
    void Abort();

    // True from onOpen until a close (ours or the peer's) is under way.
    bool Open() const;

    // Body bytes queued behind the message in flight.
    std::size_t QueuedBytes() const;

    // Memory held for sending, as counted against queueLimit; with TLS also
    // the bytes its device holds unsealed or decrypted ahead (a round's).
    std::size_t HeldBytes() const;

    // A small number for logs, unique within its server or client.
    std::uint64_t Id() const { return id_; }
    // The peer's address for logs, as IPC_Address prints it:
    // "a.b.c.d:port", "[::1]:port", or "unix:/path" (the socket's path).
    const char* Peer() const { return peer_; }
    // The peer's pid, uid and gid on a Unix socket; `known` false on IP.
    const IPC_Credentials& Credentials() const { return credentials_; }

    // Why TLS ended the connection (OpenSSL's reason, the verification
    // result); "" when it did not, or without TLS. Valid until the next
    // connection of a reconnecting client.
    const char* TlsError() const;

    // The application's pointer, null until set; the library never reads
    // or frees it. Kept across a reconnecting client's connections.
    void* UserData() const { return userData_; }
    void SetUserData(void* data) { userData_ = data; }

    // What this connection has carried so far (a reconnecting client's: all
    // its connections together). Counted on the connection's thread; ask
    // there.
    const IPC_Traffic& Traffic() const { return traffic_; }

private:
    friend class IPC_ConnectionLink;

    IPC_Connection(IPC_ConnectionLink& link, std::uint64_t id);
    ~IPC_Connection() = default;

    IPC_ConnectionLink& link_;
    std::uint64_t id_;
    char peer_[IPC_Address::kMaxPath + 16] = "?";  // the longest numeric form
    IPC_Credentials credentials_;
    void* userData_ = nullptr;
    IPC_Traffic traffic_;
};

// Callbacks of a server or client; each is optional.
struct IPC_ServiceCallbacks {
    // A connection is open; Send() may be called at once.
    std::function<void(IPC_Connection&)> onOpen;
    // A whole message; `data` is valid until the callback returns.
    std::function<void(IPC_Connection&, int type, const char* data, std::size_t length)> onMessage;
    // The connection has closed; once per onOpen. `clean`: the peer ended
    // between two messages, or we closed it (Close, Abort, Stop). Otherwise
    // VskGError holds the failure's code (IPC_ErrorText names it).
    std::function<void(IPC_Connection&, bool clean)> onClose;
};

// Listens on one port and serves every connection it accepts.
//
// Accepted sockets are made non-blocking and get the options' keepalive. At
// the descriptor limit the listener turns waiting clients away instead of
// spinning (IPC_InetListener), and the connection silent longest without
// ever completing a message is closed to make room (counted evicted). Destroy the server on its loop's thread; its
// loops must outlive it, and its worker loops must have stopped running
// (their threads joined). Connections still open then are closed without
// callbacks.
class IPC_EXPORT IPC_Server : public IPC_ServiceCallbacks {
public:
    explicit IPC_Server(Vsk_EventLoop& loop, IPC_Options options = {});
    ~IPC_Server();
    IPC_Server(const IPC_Server&) = delete;
    IPC_Server& operator=(const IPC_Server&) = delete;

    // Accept on this server's loop and hand each new socket, round-robin, to
    // one of `loops` (by Post): its connection's callbacks then run on that
    // loop's thread. Call before Listen(); an empty list serves on the
    // server's own loop (the default).
    void SetWorkerLoops(std::vector<Vsk_EventLoop*> loops);

    // Listens on `port` of every local IPv4 address (0 picks a free one).
    // 0, or -1 with the code in VskGError.
    int Listen(int port);
    // Listens on the port the ports file names for `name`, on 127.0.0.1
    // (IPC_InetListener::InitService). 0, or -1 (a missing file or entry is
    // logged and sets no code).
    int ListenService(const char* name);
    // Listens on any form of IPC_Address: IPv4, IPv6 ("[::]:P" serves IPv4
    // too), a name (resolved here, before it returns: a start-up call; the
    // first address it gives is used), or "unix:/path" with the file mode of
    // options.allowPeers. The first Listen of a server uses the listener
    // Port() reports on; each later one adds a listener. 0, or -1 with the
    // code in VskGError (IPC_ERR_BAD_ADDRESS, IPC_ERR_PATH_TOO_LONG,
    // IPC_ERR_NAME_NOT_FOUND, IPC_ERR_RESOLVER, or the listener's).
    int Listen(const char* address);
    // A named local service on a Unix socket, $VOSKE_ROOT/run/Vsk/NAME.sock
    // (run/Vsk made with mode 0700 when missing); IPC_ERR_PATH_TOO_LONG when
    // the path is longer than 107 bytes. The ports file is not read.
    int ListenLocal(const char* name);
    // Every address listened on, with the ports chosen for port 0.
    std::vector<IPC_Address> Addresses() const;
    // Unix-socket peers refused by options.allowPeers so far.
    std::size_t Refused() const { return refused_.load(std::memory_order_relaxed); }
    // The port listened on; -1 before a successful Listen.
    int Port() const;

    // Connections accepted whose onClose has not yet returned, on every loop
    // (a socket on its way to a worker counts). Any thread may ask: the
    // answer is exact on the server's thread when no worker is running, and
    // otherwise a value that was true a moment ago.
    std::size_t Connections() const { return open_.load(std::memory_order_acquire); }

    // Stops accepting and closes every connection after its queue (on a
    // worker, by posted work). Each then gets its onClose; one whose peer
    // does not take its queue within closeDeadline is reset.
    void Stop();

    // The refusals and closes of the admission policy so far, by reason,
    // and the traffic of the connections that have closed. Any thread may
    // ask.
    IPC_ServerStats Stats() const;

    // The same with the traffic of the open connections too, gathered on
    // each serving loop by posted work (the messages themselves pay nothing
    // for it): `done` runs on the server's loop thread once every serving
    // loop has answered, never inside this call, and not at all when the
    // server has gone first. Call on the server's loop thread.
    void GatherStats(std::function<void(const IPC_ServerStats&)> done);

private:
    class Acceptor;

    void accepted(int sock, bool unixSocket = false);
    Acceptor& free_acceptor();
    void evict_silent();
    void adopt(const std::shared_ptr<IPC_ConnectionHome>& home, SOCKET sock, std::uint64_t id);
    void link_closed(IPC_ConnectionLink& link, bool clean);
    void link_homes();

    Vsk_EventLoop& loop_;
    const IPC_Options options_;
    std::shared_ptr<IPC_TlsContext> tls_;  // made from options_.tls when enabled
    std::unique_ptr<Acceptor> acceptor_;
    std::vector<std::unique_ptr<Acceptor>> more_;             // of later Listen(address) calls
    std::vector<std::shared_ptr<IPC_ConnectionHome>> homes_;  // one per serving loop
    std::size_t next_ = 0;                                    // round-robin position
    std::size_t evictNext_ = 0;                               // the worker asked next
    std::uint64_t nextId_ = 1;
    std::atomic<std::size_t> open_{0};
    IPC_AdmissionPolicy policy_;
    std::atomic<std::size_t> refused_{0};
    std::atomic<std::uint64_t> closedTraffic_[4] = {};  // as IPC_Traffic's fields
    std::shared_ptr<std::atomic<bool>> alive_;           // false once destroyed: for GatherStats
};

// Connects to one server without blocking, and optionally reconnects.
//
// Reconnect (off by default): after a connection ends otherwise than by our
// own Close(), Abort() or Stop(), or after an attempt fails, the client tries
// again after a delay that doubles from `first` up to `most`. The
// IPC_Connection object is then kept across reconnects: each end still gets
// its onClose and each new connection its onOpen, and a message Sent while
// down is queued. The messages not yet started when a connection broke are
// sent on the next one, in order; the one in flight then, and bytes the
// socket had accepted but the peer had not processed, may be lost: delivery
// is at most once. Destroy the client on its loop's thread; the loop must
// outlive it.
class IPC_EXPORT IPC_Client : public IPC_ServiceCallbacks {
public:
    explicit IPC_Client(Vsk_EventLoop& loop, IPC_Options options = {});
    ~IPC_Client();
    IPC_Client(const IPC_Client&) = delete;
    IPC_Client& operator=(const IPC_Client&) = delete;

    // An attempt that fails or is given up (options.connectTimeout); the
    // code is also in VskGError. Called from the loop, never inside Connect.
    std::function<void(unsigned long code)> onConnectFailed;

    // Starts a non-blocking attempt to `ipv4` ("a.b.c.d"), `port`. 0 when
    // under way (onOpen or onConnectFailed follows); -1 with the code in
    // VskGError when refused at once: an address that is not IPv4
    // (120000 + EINVAL), or a connection or attempt already under way
    // (IPC_ERR_HAS_SOCKET).
    int Connect(const char* ipv4, int port);
    // The same for a service of the ports file, at 127.0.0.1. A missing file
    // or entry is logged: -1 with no code.
    //
    // With options.serviceDomain set, the service is found through DNS
    // instead, at every attempt, reconnects included: the SRV records
    // _NAME._tcp.DOMAIN, then each target's addresses. Targets are tried by
    // priority and, within one priority, in an order drawn by weight
    // (RFC 2782); each target's addresses as for Connect(address), the next
    // target when they have all failed or after 250 ms without an answer
    // (to a connect or to the question for the target's name).
    // TLS checks the target's name. Through onConnectFailed:
    // IPC_ERR_SERVICE_NOT_FOUND when the name does not exist or has no SRV
    // record, IPC_ERR_SERVICE_UNREACHABLE when no target could be reached,
    // IPC_ERR_RESOLVER when the nameservers do not answer; each writes one
    // record naming the service and the domain. -1 at once for a name that
    // cannot be a DNS label, empty, with a dot or longer than 62 bytes
    // (120000 + EINVAL), or an attempt under way (IPC_ERR_HAS_SOCKET).
    int ConnectService(const char* name);
    // Starts an attempt to any form of IPC_Address. A name is resolved on
    // the loop (no thread) at every attempt, reconnects included; each
    // address it gives is tried in order, the next one when the previous
    // fails or after 250 ms, the first connected wins and the others are
    // given up. A name that does not exist fails with
    // IPC_ERR_NAME_NOT_FOUND, a resolver failure with IPC_ERR_RESOLVER
    // (its reason in the log), both through onConnectFailed; when every
    // address fails, with the last one's code. -1 at once for a malformed
    // text (IPC_ERR_BAD_ADDRESS, IPC_ERR_PATH_TOO_LONG) or an attempt or
    // connection under way (IPC_ERR_HAS_SOCKET).
    int Connect(const char* address);
    // A named local service on its Unix socket (IPC_Server::ListenLocal).
    int ConnectLocal(const char* name);

    // Turns reconnect on (see above); first > 0.
    void EnableReconnect(std::chrono::milliseconds first = std::chrono::milliseconds(100),
                         std::chrono::milliseconds most = std::chrono::seconds(10));

    // The open connection; null while not connected.
    IPC_Connection* Connection();

    // Gives up an attempt or a pending reconnect, and closes the connection
    // after its queue; no reconnect follows.
    void Stop();

private:
    class Connector;
    class NameAttempt;

    int begin(const IPC_Address& target);
    int begin_service(const char* name);
    void make_names();
    bool may_start();
    void start_attempts(bool byAddress, const char* tlsName);
    void start_attempt();
    void established(SOCKET sock);
    void attempt_failed(unsigned long code);
    void link_closed(IPC_ConnectionLink& link, bool clean, bool ours);
    void retry_later();

    Vsk_EventLoop& loop_;
    const IPC_Options options_;
    std::shared_ptr<IPC_TlsContext> tls_;  // made from options_.tls when enabled
    char tlsName_[256] = "";               // the host connected to, or "localhost"
    std::unique_ptr<Connector> connector_;
    std::unique_ptr<NameAttempt> names_;  // attempts of Connect(address), made at the first
    IPC_Address target_;                  // of Connect(address) and ConnectLocal
    bool byAddress_ = false;              // target_ is used, not address_ and port_
    std::string service_;                 // of ConnectService through DNS; "" otherwise
    std::shared_ptr<IPC_ConnectionHome> home_;
    IPC_ConnectionLink* link_ = nullptr;  // owned through home_
    unsigned int address_ = 0;
    int port_ = 0;
    bool attempting_ = false;
    bool stopped_ = true;
    bool reconnect_ = false;
    bool kept_ = false;     // link_ is down, kept for the next connection
    bool inClose_ = false;  // inside onClose
    std::chrono::milliseconds first_{100}, most_{10000}, delay_{100};
    Vsk_EventLoop::TimerId giveUp_ = 0;
    Vsk_EventLoop::TimerId retry_ = 0;
    std::uint64_t nextId_ = 1;
    IPC_AdmissionPolicy policy_;
};

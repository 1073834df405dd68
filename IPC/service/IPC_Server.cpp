#include "IPC/service/IPC_ConnectionLink.h"
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_InetListener.h"
#include "IPC/IPC_Log.h"
#include "IPC/service/IPC_PeerAccess.h"
#include "IPC/service/IPC_Resolver.h"
#include "IPC/IPC_Service.h"
#include "IPC/IPC_SocketOptions.h"
#include "IPC/tls/IPC_TlsContext.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_SocketLayer.h"
#include "framework/Vsk_SocketPlatform.h"

#include <cerrno>
#include <mutex>

// The listening endpoint, and the owner every connection of the server
// reports its end to.
class IPC_Server::Acceptor : public IPC_InetListener, public IPC_LinkOwner {
public:
    explicit Acceptor(IPC_Server& server) : server_(server) {}

    // Listens at `address`, a Unix socket with the file mode of the options.
    int Open(const IPC_Address& address)
    {
        unix_ = address.GetKind() == IPC_Address::Kind::Unix;
        if (unix_)
            SetSocketFileMode(IPC_SocketFileMode(server_.options_.allowPeers));
        return Init(address);
    }

    void LinkClosed(IPC_ConnectionLink& link, bool clean, bool) override
    {
        server_.link_closed(link, clean);
    }

protected:
    void ConnectionAccepted(int sock) override
    {
        if (sock >= 0 && unix_ && !allowed(static_cast<SOCKET>(sock)))
            return;
        server_.accepted(sock, unix_);
    }
    void Select(SOCKET fd, unsigned short conditions) override
    {
        server_.loop_.Select(this, fd, conditions);
    }
    // Listen() answers -1 with the code in the register; nothing else fails
    // here that the server could act on.
    void Error() override {}

private:
    // Closes a peer the options do not allow, before anything is read.
    bool allowed(SOCKET sock)
    {
        const IPC_Credentials peer = IPC_Address::CredentialsOf(sock);
        if (IPC_PeerAllowed(peer, server_.options_.allowPeers))
            return true;
        server_.refused_.fetch_add(1, std::memory_order_relaxed);
        VskGError.Set(IPC_ERR_PEER_NOT_ALLOWED);
        IPC_LOG(3, "IPC_Server::Accept",
                "Accept: peer pid %d uid %u gid %u not allowed on %s; closed\n", peer.pid, peer.uid,
                peer.gid, LocalAddress().Text().c_str());
        closesocket(sock);
        return false;
    }

    IPC_Server& server_;
    bool unix_ = false;
};

IPC_Server::IPC_Server(Vsk_EventLoop& loop, IPC_Options options)
    : loop_(loop), options_(options), acceptor_(std::make_unique<Acceptor>(*this)),
      policy_(IPC_PolicyLimits(options_))
{
    alive_ = std::make_shared<std::atomic<bool>>(true);
    homes_.push_back(std::make_shared<IPC_ConnectionHome>(loop_, &policy_));
    link_homes();
    if (options_.tls.enabled) {
        auto context = std::make_shared<IPC_TlsContext>();
        if (context->Init(options_.tls, IPC_TlsContext::SERVER) == 0)
            tls_ = std::move(context);
    }
}

IPC_Server::~IPC_Server()
{
    alive_->store(false, std::memory_order_release);
    acceptor_->Terminate();
    for (auto& a : more_)
        a->Terminate();
    for (auto& home : homes_)
        home->Shutdown();
}

void IPC_Server::SetWorkerLoops(std::vector<Vsk_EventLoop*> loops)
{
    if (loops.empty())
        return;
    for (auto& home : homes_)
        home->Shutdown();
    homes_.clear();
    for (Vsk_EventLoop* loop : loops)
        homes_.push_back(std::make_shared<IPC_ConnectionHome>(*loop, &policy_));
    link_homes();
}

// Each home may ask the others for their unused budget shares.
void IPC_Server::link_homes()
{
    std::vector<std::weak_ptr<IPC_ConnectionHome>> all(homes_.begin(), homes_.end());
    for (auto& home : homes_)
        home->SetSiblings(all);
}

IPC_ServerStats IPC_Server::Stats() const
{
    IPC_ServerStats s = policy_.Stats();
    s.messagesReceived = closedTraffic_[0].load(std::memory_order_relaxed);
    s.bytesReceived = closedTraffic_[1].load(std::memory_order_relaxed);
    s.messagesSent = closedTraffic_[2].load(std::memory_order_relaxed);
    s.bytesSent = closedTraffic_[3].load(std::memory_order_relaxed);
    return s;
}

void IPC_Server::GatherStats(std::function<void(const IPC_ServerStats&)> done)
{
    struct Gathering {
        std::mutex m;
        IPC_ServerStats stats;
        std::size_t left = 0;
        std::function<void(const IPC_ServerStats&)> done;
    };
    auto g = std::make_shared<Gathering>();
    g->stats = policy_.Stats();
    g->left = homes_.size();
    g->done = std::move(done);
    Vsk_EventLoop* own = &loop_;
    std::shared_ptr<std::atomic<bool>> alive = alive_;
    for (auto& home : homes_) {
        // Each loop adds what its links have carried, closed ones included,
        // read on its own thread; the last to answer hands the sum back.
        home->Loop().Post([g, home, own, alive] {
            bool last = false;
            {
                const IPC_Traffic t = home->Alive() ? home->Traffic() : IPC_Traffic();
                std::lock_guard<std::mutex> lock(g->m);
                g->stats.messagesReceived += t.messagesReceived;
                g->stats.bytesReceived += t.bytesReceived;
                g->stats.messagesSent += t.messagesSent;
                g->stats.bytesSent += t.bytesSent;
                last = --g->left == 0;
            }
            if (last)
                own->Post([g, alive] {
                    if (alive->load(std::memory_order_acquire) && g->done)
                        g->done(g->stats);
                });
        });
    }
}

int IPC_Server::Listen(int port)
{
    if (options_.tls.enabled && tls_ == nullptr) {
        VskGError.Set(IPC_ERR_TLS_CONFIG);
        return -1;
    }
    return acceptor_->Init(port);
}

int IPC_Server::ListenService(const char* name)
{
    return acceptor_->InitService(name);
}

int IPC_Server::Listen(const char* address)
{
    IPC_Address target;
    if (IPC_Address::Parse(address, target) != 0)
        return -1;
    if (target.GetKind() == IPC_Address::Kind::Name) {
        std::vector<IPC_Address> found;
        if (IPC_Resolver::ResolveNow(target, found) != 0)
            return -1;
        target = found.front();
    }
    return free_acceptor().Open(target);
}

int IPC_Server::ListenLocal(const char* name)
{
    IPC_Address path;
    if (IPC_Address::LocalService(name, true, path) != 0)
        return -1;
    return free_acceptor().Open(path);
}

std::vector<IPC_Address> IPC_Server::Addresses() const
{
    std::vector<IPC_Address> all;
    if (acceptor_->Listening())
        all.push_back(acceptor_->LocalAddress());
    for (const auto& a : more_) {
        if (a->Listening())
            all.push_back(a->LocalAddress());
    }
    return all;
}

// The first listener until it has listened (its address stays known after
// Terminate), a new one after.
IPC_Server::Acceptor& IPC_Server::free_acceptor()
{
    if (acceptor_->LocalAddress().GetKind() == IPC_Address::Kind::None)
        return *acceptor_;
    more_.push_back(std::make_unique<Acceptor>(*this));
    return *more_.back();
}

int IPC_Server::Port() const
{
    return acceptor_->Port();
}

void IPC_Server::Stop()
{
    acceptor_->Terminate();
    for (auto& a : more_)
        a->Terminate();
    for (auto& home : homes_) {
        if (&home->Loop() == &loop_) {
            home->CloseAll();
        } else {
            home->Loop().Post([home] {
                if (home->Alive())
                    home->CloseAll();
            });
        }
    }
}

void IPC_Server::accepted(int sock, bool unixSocket)
{
    if (sock < 0) {
        // At the descriptor limit the listener has turned the waiting clients
        // away: the next one finds room made by the connection silent
        // longest without a message.
        if (errno == EMFILE || errno == ENFILE)
            evict_silent();
        return;
    }
    const SOCKET s = static_cast<SOCKET>(sock);
    // Accepted sockets come blocking: one slow peer would hold the loop.
    unsigned long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        closesocket(s);
        return;
    }
    if (options_.keepAlive && !unixSocket)  // a Unix socket has no keepalive
        IPC_SetKeepAlive(s, options_.keepAliveIdleSeconds, options_.keepAliveIntervalSeconds,
                         options_.keepAliveProbes);
    if (options_.userTimeout.count() > 0)
        IPC_SetUserTimeout(s, static_cast<unsigned int>(options_.userTimeout.count()));
    open_.fetch_add(1, std::memory_order_acq_rel);
    const std::uint64_t id = nextId_++;
    std::shared_ptr<IPC_ConnectionHome> home = homes_[next_++ % homes_.size()];
    if (&home->Loop() == &loop_) {
        adopt(home, s, id);
        return;
    }
    home->Loop().Post([this, home, s, id] {
        // A server already destroyed is not touched.
        if (!home->Alive()) {
            closesocket(s);
            return;
        }
        adopt(home, s, id);
    });
}

void IPC_Server::adopt(const std::shared_ptr<IPC_ConnectionHome>& home, SOCKET sock,
                       std::uint64_t id)
{
    auto* link = new IPC_ConnectionLink(home, *acceptor_, *this, options_, policy_, id, false);
    home->Add(link);
    if (!link->Attach(sock, tls_.get())) {
        home->Destroy(link);
        open_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void IPC_Server::link_closed(IPC_ConnectionLink& link, bool clean)
{
    if (onClose)
        onClose(link.Face(), clean);
    // Counted once a connection, on its loop: nothing per message.
    const IPC_Traffic& t = link.Face().Traffic();
    link.Home().AddClosed(t);
    closedTraffic_[0].fetch_add(t.messagesReceived, std::memory_order_relaxed);
    closedTraffic_[1].fetch_add(t.bytesReceived, std::memory_order_relaxed);
    closedTraffic_[2].fetch_add(t.messagesSent, std::memory_order_relaxed);
    closedTraffic_[3].fetch_add(t.bytesSent, std::memory_order_relaxed);
    open_.fetch_sub(1, std::memory_order_acq_rel);
    link.Home().Destroy(&link);
}

void IPC_Server::evict_silent()
{
    // The server's own loop first; a worker's connections are asked by
    // posted work, one loop per refusal in turn.
    for (auto& home : homes_)
        if (&home->Loop() == &loop_ && home->EvictSilent())
            return;
    if (homes_.size() == 1 && &homes_[0]->Loop() == &loop_)
        return;
    std::shared_ptr<IPC_ConnectionHome> home = homes_[evictNext_++ % homes_.size()];
    if (&home->Loop() == &loop_)
        return;
    home->Loop().Post([home] {
        if (home->Alive())
            home->EvictSilent();
    });
}

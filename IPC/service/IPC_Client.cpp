/*
 * Keeps one outgoing connection for an application: it runs connect attempts, hands the connected
 * socket to a link, and tries again with growing delays when reconnecting is enabled. A connect
 * call only records the target and posts start_attempt; the outcome arrives in established or
 * attempt_failed, from the Connector or from the name attempt. When a link ends, link_closed
 * either keeps it for the next socket or destroys it. The state these steps share is attempting_,
 * the two timers, link_ and kept_.
 */
#include "IPC/service/IPC_ConnectionLink.h"
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_InetConnector.h"
#include "IPC/IPC_Log.h"
#include "IPC/service/IPC_NameAttempt.h"
#include "IPC/service/IPC_PeerAccess.h"
#include "IPC/IPC_Service.h"
#include "IPC/IPC_SocketOptions.h"
#include "IPC/tls/IPC_TlsContext.h"
#include "framework/Conf_Params.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_SocketPlatform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// The non-blocking connector, and the owner the client's connection reports
// its end to.
class IPC_Client::Connector : public IPC_InetConnector, public IPC_LinkOwner {
public:
    explicit Connector(IPC_Client& client) : client_(client) {}

    void LinkClosed(IPC_ConnectionLink& link, bool clean, bool ours) override
    {
        client_.link_closed(link, clean, ours);
    }

protected:
    void ConnectionEstablished(SOCKET socket) override { client_.established(socket); }
    void Select(SOCKET fd, unsigned short conditions) override
    {
        client_.loop_.Select(this, fd, conditions);
    }
    void Error() override { client_.attempt_failed(VskGError.Get()); }

private:
    IPC_Client& client_;
};

IPC_Client::IPC_Client(Vsk_EventLoop& loop, IPC_Options options)
    : loop_(loop),
      options_(options),
      connector_(std::make_unique<Connector>(*this)),
      home_(std::make_shared<IPC_ConnectionHome>(loop)),
      policy_(IPC_PolicyLimits(options_))
{
    if (options_.tls.enabled) {
        auto context = std::make_shared<IPC_TlsContext>();
        // When Init fails tls_ stays null, and may_start then refuses to connect rather than go on
        // without TLS.
        if (context->Init(options_.tls, IPC_TlsContext::CLIENT) == 0)
            tls_ = std::move(context);
    }
}

IPC_Client::~IPC_Client()
{
    if (attempting_)
        connector_->CancelAttempt();
    names_.reset();
    if (giveUp_ != 0)
        loop_.CancelTimer(giveUp_);
    if (retry_ != 0)
        loop_.CancelTimer(retry_);
    // Deletes the links without onClose and marks the home dead, so that a posted start_attempt no
    // longer touches this client.
    home_->Shutdown();
}

int IPC_Client::Connect(const char* ipv4, int port)
{
    in_addr address{};
    if (ipv4 == nullptr || ::inet_pton(AF_INET, ipv4, &address) != 1) {
        VskGError.Set(IPC_ERR_OS_BASE + EINVAL);
        return -1;
    }
    if (!may_start())
        return -1;
    address_ = address.s_addr;
    port_ = port;
    service_.clear();
    start_attempts(false, ipv4);
    return 0;
}

int IPC_Client::Connect(const char* address)
{
    IPC_Address target;
    if (IPC_Address::Parse(address, target) != 0)
        return -1;
    return begin(target);
}

int IPC_Client::ConnectLocal(const char* name)
{
    IPC_Address target;
    if (IPC_Address::LocalService(name, false, target) != 0)
        return -1;
    return begin(target);
}

int IPC_Client::begin(const IPC_Address& target)
{
    if (!may_start())
        return -1;
    make_names();
    target_ = target;
    service_.clear();
    // The certificate is checked against the host connected to (its name, or
    // its address without port and brackets); a local socket has none, so it
    // is "localhost" as for a named service.
    std::string host = target.GetKind() == IPC_Address::Kind::Unix ? "localhost" : target.Host();
    if (target.GetKind() == IPC_Address::Kind::IPv4 || target.GetKind() == IPC_Address::Kind::IPv6) {
        host = target.Text();
        // Cut at the last colon, since an IPv6 address has colons of its own: "[::1]:7000" becomes
        // "[::1]", and then "::1" without its brackets.
        host.erase(host.rfind(':'));
        if (!host.empty() && host.front() == '[')
            host = host.substr(1, host.size() - 2);
    }
    start_attempts(true, host.c_str());
    return 0;
}

void IPC_Client::make_names()
{
    if (names_)
        return;
    std::string servers;
    for (const std::string& s : options_.nameServers)
        servers += (servers.empty() ? "" : ",") + s;
    names_ = std::make_unique<NameAttempt>(
        loop_, [this](SOCKET sock) { established(sock); }, [this](unsigned long code) { attempt_failed(code); },
        servers);
}

bool IPC_Client::may_start()
{
    // A link that has ended and is not kept does not stand in the way, even while its onClose is
    // still to come.
    if (attempting_ || retry_ != 0 || (link_ != nullptr && (link_->Attached() || kept_))) {
        VskGError.Set(IPC_ERR_HAS_SOCKET);
        return false;
    }
    if (options_.tls.enabled && tls_ == nullptr) {
        VskGError.Set(IPC_ERR_TLS_CONFIG);
        return false;
    }
    return true;
}

void IPC_Client::start_attempts(bool byAddress, const char* tlsName)
{
    // Copied, because begin() passes a pointer into a string of its own that is gone before the
    // attempt runs.
    std::snprintf(tlsName_, sizeof tlsName_, "%s", tlsName);
    byAddress_ = byAddress;
    stopped_ = false;
    attempting_ = true;
    delay_ = first_;
    // Started from the loop, so that neither callback runs inside Connect().
    std::shared_ptr<IPC_ConnectionHome> home = home_;
    loop_.Post([this, home] {
        if (home->Alive())
            start_attempt();
    });
}

int IPC_Client::ConnectService(const char* name)
{
    if (!options_.serviceDomain.empty())
        return begin_service(name);
    int port = -1;
    {
        Conf_Params params;
        if (params.ReadFile(Conf_Params::kPortsRootVariable, Conf_Params::kPortsFile) == -1) {
            IPC_LOG(3, "IPC_Client::ConnectService", "Fail to open ports file \n");
            return -1;
        }
        params.GetPort(name, &port);
    }
    if (port == -1) {
        IPC_LOG(3, "IPC_Client::ConnectService", "Fail to get port number for %s \n",
                name != nullptr ? name : "");
        return -1;
    }
    const int result = Connect("127.0.0.1", port);
    if (result == 0)
        std::snprintf(tlsName_, sizeof tlsName_, "localhost");
    return result;
}

// A service found through DNS: its SRV records at every attempt.
int IPC_Client::begin_service(const char* name)
{
    // One DNS label with its leading underscore.
    if (name == nullptr || *name == '\0' || std::strchr(name, '.') != nullptr || std::strlen(name) > 62) {
        // 62 characters and the underscore make the 63 that a DNS label may have.
        VskGError.Set(IPC_ERR_OS_BASE + EINVAL);
        return -1;
    }
    if (!may_start())
        return -1;
    make_names();
    target_ = IPC_Address();
    service_ = name;
    start_attempts(true, "");  // the certificate's name is the target's, known when one connects
    return 0;
}

// Call it before connecting: a link learns at its construction whether to keep its queue while
// down. The first delay is at least 1 ms, because doubling 0 would retry without pause, and `most`
// is never below it.
void IPC_Client::EnableReconnect(std::chrono::milliseconds first, std::chrono::milliseconds most)
{
    reconnect_ = true;
    first_ = std::max(first, std::chrono::milliseconds(1));
    most_ = std::max(most, first_);
    delay_ = first_;
}

IPC_Connection* IPC_Client::Connection()
{
    return link_ != nullptr && link_->Attached() ? &link_->Face() : nullptr;
}

void IPC_Client::Stop()
{
    // Set first, so that neither attempt_failed nor link_closed schedules another try.
    stopped_ = true;
    if (attempting_) {
        attempting_ = false;
        connector_->CancelAttempt();
        if (names_)
            names_->Cancel();
    }
    if (giveUp_ != 0)
        loop_.CancelTimer(giveUp_);
    if (retry_ != 0)
        loop_.CancelTimer(retry_);
    giveUp_ = retry_ = 0;
    if (link_ == nullptr)
        return;
    // A link whose onClose is pending or running is not destroyed here: link_closed still uses it,
    // then finds stopped_ set and destroys it.
    if (link_->Attached()) {
        link_->Close();  // onClose follows, and the link goes with it
    } else if (!link_->ClosePending() && !inClose_) {
        // Down between reconnects, its onClose delivered: nothing refers to it.
        home_->Destroy(link_);
        link_ = nullptr;
        kept_ = false;
    }
}

void IPC_Client::start_attempt()
{
    if (!attempting_)
        return;  // stopped meanwhile
    // The timer is armed before the attempt starts, since an attempt may finish inside the calls
    // below and must then find the timer to cancel. It covers the whole attempt, name lookup
    // included.
    if (options_.connectTimeout.count() > 0) {
        giveUp_ = loop_.RunAfter(options_.connectTimeout, [this] {
            giveUp_ = 0;
            connector_->CancelAttempt();
            if (names_)
                names_->Cancel();
            attempt_failed(IPC_ERR_OS_BASE + ETIMEDOUT);
        });
    }
    // Failures come back through Error(), success through
    // ConnectionEstablished(), possibly before Connect() returns.
    if (byAddress_ && !service_.empty())
        names_->StartService(service_, options_.serviceDomain);
    else if (byAddress_)
        names_->Start(target_);
    else
        connector_->Connect(address_, port_, 0);
}

void IPC_Client::established(SOCKET sock)
{
    if (giveUp_ != 0)
        loop_.CancelTimer(giveUp_);
    giveUp_ = 0;
    attempting_ = false;
    // The next loss of connection starts again from the shortest delay.
    delay_ = first_;
    if (!service_.empty())
        std::snprintf(tlsName_, sizeof tlsName_, "%s", names_->WonHost().c_str());
    // A Unix socket has no keepalive.
    if (options_.keepAlive && !(byAddress_ && target_.GetKind() == IPC_Address::Kind::Unix))
        IPC_SetKeepAlive(sock, options_.keepAliveIdleSeconds, options_.keepAliveIntervalSeconds,
                         options_.keepAliveProbes);
    if (options_.userTimeout.count() > 0)
        IPC_SetUserTimeout(sock, static_cast<unsigned int>(options_.userTimeout.count()));
    // A kept link is used again, so its face, its id and the messages queued while it was down
    // carry over to the new socket.
    if (link_ == nullptr || !kept_) {
        // An earlier link still awaiting its onClose is destroyed by it.
        link_ = new IPC_ConnectionLink(home_, *connector_, *this, options_, policy_, nextId_++,
                                       reconnect_);
        home_->Add(link_);
    }
    kept_ = false;
    IPC_ConnectionLink* link = link_;
    // The configured name wins over the address connected to.
    if (!link->Attach(sock, tls_.get(), options_.tls.serverName.empty() ? tlsName_ : nullptr)) {
        // Cleared and destroyed before attempt_failed, whose onConnectFailed may start a new
        // connect. What a kept link had queued is lost with it.
        link_ = nullptr;
        home_->Destroy(link);
        attempt_failed(VskGError.Get());
    }
}

void IPC_Client::attempt_failed(unsigned long code)
{
    if (giveUp_ != 0)
        loop_.CancelTimer(giveUp_);
    giveUp_ = 0;
    attempting_ = false;
    VskGError.Set(code);
    if (onConnectFailed)
        onConnectFailed(code);
    // Checked after the callback, which may itself have called Stop() or begun another connect.
    if (reconnect_ && !stopped_ && !attempting_)
        retry_later();
}

void IPC_Client::retry_later()
{
    if (retry_ != 0)
        return;
    // Goes to start_attempt and not start_attempts, which would reset delay_ and end the growth.
    retry_ = loop_.RunAfter(delay_, [this] {
        retry_ = 0;
        if (stopped_ || attempting_)
            return;
        attempting_ = true;
        start_attempt();
    });
    // With first 100 ms and most 1000 ms the waits are 100, 200, 400, 800 and then 1000 ms.
    delay_ = std::min(delay_ * 2, most_);
}

void IPC_Client::link_closed(IPC_ConnectionLink& link, bool clean, bool ours)
{
    // While this is set Stop() does not destroy the link, whose face onClose is being given.
    inClose_ = true;
    if (onClose)
        onClose(link.Face(), clean);
    inClose_ = false;
    // Compared after the callback, which may have changed link_; a link that is no longer the
    // current one is just destroyed.
    const bool current = link_ == &link;
    if (current && reconnect_ && !ours && !stopped_) {
        // Only an end that this side did not ask for is followed by a reconnect. The link stays in
        // the home, without a socket, until established() attaches the next one.
        kept_ = true;
        if (!attempting_)
            retry_later();
        return;
    }
    if (current) {
        link_ = nullptr;
        kept_ = false;
    }
    home_->Destroy(&link);
}

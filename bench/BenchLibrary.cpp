#include "BenchLibrary.h"
#include "BenchTransport.h"

#include "BenchTls.h"

#include "BenchListener.h"
#include "BenchLoop.h"
#include "BenchPlain.h"
#include "BenchThreads.h"
#include "BenchTls.h"

#include "IPC/IPC_AceInterface.h"
#include "IPC/IPC_AceQInterface.h"
#include "IPC/reactor/IPC_AceReactorImpl.h"
#include "IPC/IPC_ILTransmission.h"
#include "IPC/IPC_InetConnector.h"
#include "IPC/IPC_InetListener.h"
#include "IPC/IPC_QTransmission.h"
#include "IPC/tls/IPC_TlsDevice.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_oBuffer.h"

#include <ace/Dev_Poll_Reactor.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace bench {

namespace {

// The client side of --send buffer: each body is written into a new
// Vsk_oBuffer made with the capacity constructor and handed over to the
// queue. The queued class keeps its completions to itself, so the protocol
// hears of one as soon as the queue has room again (pump(), from the main
// loop), which keeps at most kDepth messages queued behind the one in
// flight.
class PlainQConn final : public Bound<IPC_QTransmission, PlainQConn> {
public:
    static constexpr std::size_t kDepth = 2;

    PlainQConn(Vsk_EventLoop& loop, RunState& s) : Bound(s, false, s.o->block), loop_(loop) { peer_.Bind(this); }

    int Send(int type, const char* data, unsigned long length)
    {
        auto* b = new Vsk_oBuffer(length);
        b->write(data, static_cast<std::streamsize>(length));
        owed_ = true;
        return TransmitMessage(type, b);
    }

    void pump()
    {
        while (owed_ && QueuedRequests() < kDepth) {
            owed_ = false;
            peer_.OnTransmitted();
        }
    }

protected:
    void Select(SOCKET fd, unsigned short conditions) override { loop_.Select(this, fd, conditions); }

private:
    Vsk_EventLoop& loop_;
    bool owed_ = false;
};

// ---------------------------------------------------------------- ace: IPC_AceInterface on a reactor

class AceConn final : public Bound<IPC_AceInterface, AceConn> {
public:
    AceConn(ACE_Reactor* reactor, RunState& s, bool server) : Bound(s, server, reactor) { peer_.Bind(this); }
    ~AceConn() override = default;

    int Open(const char* service) { return OpenConnection(service); }

    int Send(int type, const char* data, unsigned long length)
    {
        return TransmitMessage(type, data, length);
    }

protected:
    void Error() override
    {
        IPC_AceInterface::Error();
        peer_.OnError();
    }
    void MessageTransmitted() override { peer_.OnTransmitted(); }
};

// The queued binding as a client: each body is copied into a Vsk_oBuffer
// from the transmission's TakeBuffer() (one of its transmitted messages',
// when there is one) and queued, and the protocol hears of a completion at once
// while fewer than kDepth requests wait, so the client streams without
// waiting for MessageTransmitted. MessageSent tops the queue up again from
// inside the reactor's round.
class AceQConn final : public Bound<IPC_AceQInterface, AceQConn> {
public:
    static constexpr std::size_t kDepth = 8;

    AceQConn(ACE_Reactor* reactor, RunState& s, bool server) : Bound(s, server, reactor) { peer_.Bind(this); }
    ~AceQConn() override = default;

    int Open(const char* service) { return OpenConnection(service); }

    int Send(int type, const char* data, unsigned long length)
    {
        Vsk_oBuffer* b = TakeBuffer(length);
        b->write(data, static_cast<std::streamsize>(length));
        owed_ = true;
        const int rc = TransmitMessage(type, b);
        pump();
        return rc;
    }

protected:
    void Error() override
    {
        IPC_AceQInterface::Error();
        peer_.OnError();
    }
    void MessageSent() override { pump(); }

private:
    // The protocol's next send comes from within OnTransmitted: the guard
    // turns that recursion into this loop.
    void pump()
    {
        if (pumping_)
            return;
        pumping_ = true;
        while (owed_ && QueuedRequests() < kDepth) {
            owed_ = false;
            peer_.OnTransmitted();
        }
        pumping_ = false;
    }

    bool owed_ = false;
    bool pumping_ = false;
};

// Brings a reactor's input readiness of one socket to a framework listener,
// the way the event loop would.
class AceWatcher final : public ACE_Event_Handler {
public:
    explicit AceWatcher(ACE_Reactor* reactor) : reactor_(reactor) {}

    void Watch(Vsk_Listener* l, SOCKET fd, unsigned short conditions)
    {
        listener_ = l;
        fd_ = fd;
        const ACE_HANDLE h = static_cast<ACE_HANDLE>(fd);
        if (conditions & Vsk_Listener::IN)
            reactor_->register_handler(h, this, ACE_Event_Handler::READ_MASK);
        else
            reactor_->remove_handler(h, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    }

    int handle_input(ACE_HANDLE) override
    {
        listener_->NetEvent(fd_, Vsk_Listener::IN);
        return 0;
    }

private:
    ACE_Reactor* reactor_;
    Vsk_Listener* listener_ = nullptr;
    SOCKET fd_ = INVALID_SOCKET;
};

class AceDriver {
public:
    using ServerConn = AceConn;

    AceDriver(ACE_Reactor_Impl* impl, const Options& o)
        : reactor(std::make_unique<ACE_Reactor>(impl, true)), watcher_(reactor.get())
    {
        // The library's reactor chooses the device of the transmissions it
        // serves; ACE's own reactors always get the direct one.
        if (auto* engine = dynamic_cast<IPC_AceReactorImpl*>(impl))
            SetUpLoop(engine->Loop(), o);
    }
    void Once(int timeoutMs)
    {
        ACE_Time_Value tv(timeoutMs / 1000, (timeoutMs % 1000) * 1000);
        reactor->handle_events(tv);
    }
    // Watches the one listening socket of a server.
    void Watch(Vsk_Listener* l, SOCKET fd, unsigned short conditions) { watcher_.Watch(l, fd, conditions); }
    std::unique_ptr<AceConn> NewServerConn(RunState& s)
    {
        return std::make_unique<AceConn>(reactor.get(), s, true);
    }

    std::unique_ptr<ACE_Reactor> reactor;

private:
    AceWatcher watcher_;
};

// ---------------------------------------------------------------- set-up

// Runs until `done` holds or the deadline passes; false when it passed.
template <class D, class Done>
bool runUntil(D& d, Clock::time_point deadline, const RunState& s, Done done)
{
    RoundDeadline late(deadline);
    while (!done()) {
        if (s.failures > 0 || late.Passed())
            return false;
        d.Once(100);
    }
    return true;
}

template <class Conns>
void closeAll(Conns& conns)
{
    for (auto& c : conns)
        c->CloseConnection();
}

// The server's listening endpoint on either driver. Accepted sockets are
// switched to non-blocking mode and get TCP_NODELAY, as an event-driven
// server of this format would do; each becomes a server connection.
template <class D>
class Listener final : public CountingListener {
public:
    using Conns = std::vector<std::unique_ptr<typename D::ServerConn>>;

    Listener(D& driver, RunState& s, Conns& conns) : CountingListener(s), driver_(driver), conns_(conns) {}

protected:
    void Adopt(int fd) override
    {
        SetNonBlocking(fd);
        SetNoDelay(fd);
        conns_.push_back(driver_.NewServerConn(s_));
        auto& c = *conns_.back();
        if (s_.o->tls)
            c.UseDevice(NewTlsDevice(true));
        if (c.SetSock(static_cast<SOCKET>(fd)) != 0) {
            ++s_.failures;
            return;
        }
        c.peer().Start();
    }
    void Select(SOCKET fd, unsigned short conditions) override
    {
        sock = fd;
        driver_.Watch(this, fd, conditions);
    }

private:
    D& driver_;
    Conns& conns_;
};

template <class D>
int serveLibrary(const Options& o, ServerLink& link, D& driver)
{
    RunState s;
    s.o = &o;
    typename Listener<D>::Conns conns;
    int rc;
    {
        Listener<D> listener(driver, s, conns);
        if (ListenOn(listener, o) != 0)
            return 1;
        const long before = ResidentKiB();
        link.ReportPort(o.transport == "tcp" ? BoundPort(static_cast<int>(listener.sock))
                                             : ReportedPort(listener, o));
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout);
        runUntil(driver, deadline, s, [&] { return s.ServerDone(); });
        link.ReportDone(s, before);
        link.AwaitParent();
        closeAll(conns);
        listener.Terminate();
        rc = s.failures == 0 ? 0 : 1;
    }
    conns.clear();
    return rc;
}

// Connects n sockets to `port` on loopback through the loop, at most 256
// attempts under way at once (well below the listener's backlog), and hands
// each established socket to got(), which answers false to give up.
template <class Got>
bool connectMany(const Options& o, PlainDriver& d, int port, int n, RunState& s, Clock::time_point deadline,
                 Got got)
{
    const unsigned int address = inet_addr("127.0.0.1");
    const IPC_Address target = Target(o, port);
    constexpr int kPendingAttempts = 256;
    std::vector<std::unique_ptr<PlainConnector>> pending;
    int started = 0;
    int made = 0;
    while (made < n) {
        while (started < n && started - made < kPendingAttempts) {
            pending.push_back(std::make_unique<PlainConnector>(d.loop, s));
            ++started;
            if (o.transport == "tcp")
                pending.back()->Connect(address, port, 0);
            else
                pending.back()->Connect(target, 0);
        }
        if (s.failures > 0 || Clock::now() > deadline)
            return false;
        d.Once(100);
        for (auto it = pending.begin(); it != pending.end();) {
            if ((*it)->established == INVALID_SOCKET) {
                ++it;
                continue;
            }
            ++made;
            if (!got((*it)->established))
                return false;
            it = pending.erase(it);
        }
    }
    return true;
}

}  // namespace

int ServePlain(const Options& o, ServerLink& link)
{
    if (o.threads > 0)
        return ServeThreads(o, link);
    PlainDriver d;
    SetUpLoop(d.loop, o);
    return serveLibrary(o, link, d);
}

bool ClientPlain(const Options& o, int port, RunState& s, Timing& t)
{
    if (o.threads > 0)
        return ClientThreads(o, port, s, t);
    PlainDriver d;
    SetUpLoop(d.loop, o);
    return ClientPlainOn(d, o, port, s, t, [] {});
}

bool ClientPlainOn(PlainDriver& d, const Options& o, int port, RunState& s, Timing& t,
                   const std::function<void()>& warmed)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout);
    const bool queued = o.send == "buffer";
    std::vector<std::unique_ptr<PlainConn>> conns;
    std::vector<std::unique_ptr<PlainQConn>> qconns;
    std::vector<PeerStart*> peers;
    auto hold = [&](SOCKET fd) {
        s.held.push_back(fd);
        return true;
    };
    // The idle connections first: the listener accepts in arrival order, so
    // the server has them all before it serves the first message.
    if (!connectMany(o, d, port, o.idle, s, deadline, hold))
        return false;
    if (o.accept()) {
        warmed();
        t.t0 = Clock::now();
        const bool ok = connectMany(o, d, port, static_cast<int>(o.count), s, deadline, [](SOCKET fd) {
            closesocket(fd);
            return true;
        });
        t.t1 = Clock::now();
        s.connected = ok ? 1 : 0;
        s.warmed = s.done = s.connected;
        return ok;
    }
    const bool made = connectMany(o, d, port, o.connections, s, deadline, [&](SOCKET fd) {
        if (queued) {
            qconns.push_back(std::make_unique<PlainQConn>(d.loop, s));
            peers.push_back(&qconns.back()->peer());
            return qconns.back()->SetSock(static_cast<int>(fd)) == 0;
        }
        conns.push_back(std::make_unique<PlainConn>(d.loop, s, false));
        peers.push_back(&conns.back()->peer());
        if (o.tls)
            conns.back()->UseDevice(NewTlsDevice(false));
        return conns.back()->SetSock(fd) == 0;
    });
    if (!made) {
        warmed();
        return false;
    }
    s.connected = o.connections;
    auto pumpAll = [&] {
        for (auto& q : qconns)
            q->pump();
    };
    auto until = [&](auto done) {
        RoundDeadline late(deadline);
        while (!done()) {
            if (s.failures > 0 || late.Passed())
                return false;
            d.Once(100);
            if (queued)
                pumpAll();
        }
        return true;
    };
    for (PeerStart* p : peers)
        p->Start();
    bool ok = until([&] { return s.warmed == o.connections; });
    warmed();
    t.t0 = Clock::now();
    if (ok) {
        for (PeerStart* p : peers)
            p->StartTimed();
        ok = until([&] { return s.done == o.connections; });
    }
    t.t1 = Clock::now();
    closeAll(conns);
    closeAll(qconns);
    return ok;
}

// Signal masking off in both: the reactor would otherwise block and unblock
// every signal around each dispatch, two system calls per iteration that the
// benchmark does not need.
ACE_Reactor_Impl* MakeSelectReactor(int)
{
    return new ACE_Select_Reactor(nullptr, nullptr, ACE_DISABLE_NOTIFY_PIPE_DEFAULT, nullptr, false);
}

ACE_Reactor_Impl* MakeDevPollReactor(int connections)
{
    return new ACE_Dev_Poll_Reactor(static_cast<size_t>(connections) + 64, false, nullptr, nullptr, 0, nullptr, 0);
}

// What IPC_AceReactor is made of: its implementation on the framework's
// event engine.
ACE_Reactor_Impl* MakeEngineReactor(int)
{
    return new IPC_AceReactorImpl;
}

int ServeAceOn(ACE_Reactor_Impl* impl, const Options& o, ServerLink& link)
{
    AceDriver d(impl, o);
    return serveLibrary(o, link, d);
}

namespace {

// The client of an ace kind with connections of class Conn.
template <class Conn>
bool clientAceWith(ACE_Reactor_Impl* impl, const Options& o, int port, RunState& s, Timing& t)
{
    AceDriver d(impl, o);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout);
    std::vector<std::unique_ptr<Conn>> conns;
    bool ok = WritePortsFile(port);
    for (int i = 0; ok && i < o.connections; ++i) {
        conns.push_back(std::make_unique<Conn>(d.reactor.get(), s, false));
        if (conns.back()->Open("bench") != 0) {
            std::fprintf(stderr, "ipc_bench: connection %d of %d failed, code %lu\n", i + 1, o.connections,
                         VskGError.Get());
            ok = false;
        }
    }
    RemovePortsFile();
    if (ok) {
        s.connected = o.connections;
        for (auto& c : conns)
            c->peer().Start();
        ok = runUntil(d, deadline, s, [&] { return s.warmed == o.connections; });
    }
    t.t0 = Clock::now();
    if (ok) {
        for (auto& c : conns)
            c->peer().StartTimed();
        ok = runUntil(d, deadline, s, [&] { return s.done == o.connections; });
    }
    t.t1 = Clock::now();
    closeAll(conns);
    // Let write notifications still queued for the objects drain before
    // they are destroyed.
    d.Once(0);
    conns.clear();
    return ok;
}

}  // namespace

bool ClientAceOn(ACE_Reactor_Impl* impl, const Options& o, int port, RunState& s, Timing& t)
{
    return clientAceWith<AceConn>(impl, o, port, s, t);
}

bool ClientAceQueued(const Options& o, int port, RunState& s, Timing& t)
{
    return clientAceWith<AceQConn>(MakeEngineReactor(o.connections), o, port, s, t);
}

}  // namespace bench

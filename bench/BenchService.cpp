#include "BenchService.h"

#include "BenchTls.h"
#include "BenchWire.h"
#include "IPC/IPC_Service.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"

#include <memory>
#include <vector>

namespace bench {

namespace {

// Stream sends keep at most this many body bytes queued per connection,
// topped up before every wait: the queue never runs dry between rounds, and
// stays far below the queue limit.
constexpr std::size_t kStreamWindow = 4096;

IPC_Options serviceOptions(const Options& o, bool server)
{
    IPC_Options options;
    options.blockSize = o.block;
    options.keepAlive = false;  // as the other kinds
    if (o.tls)
        ApplyTls(options, server);
    return options;
}

// The server: counts and checks what arrives, echoes in pingpong and
// acknowledges the end of each phase in stream, like the protocol's server.
struct ServerSide {
    ServerSide(const Options& o, RunState& s) : o_(o), s_(s) {}

    void OnMessage(IPC_Connection& c, int type, const char* data, std::size_t length)
    {
        unsigned long& got = got_[c.Id()];
        const unsigned long n = ++got;
        ++s_.received;
        s_.bytes += length;
        if (type != kTypeData || length != o_.size || !patternEnds(data, length))
            ++s_.bad;
        const unsigned long warm = o_.warm();
        const unsigned long all = warm + o_.count;
        if (o_.pingpong()) {
            if (c.Send(kTypeData, data, length) != 0)
                s_.Failed();
        } else if ((warm > 0 && n == warm) || n == all) {
            if (c.Send(kTypeAck, nullptr, 0) != 0)
                s_.Failed();
        }
        if (n == all)
            ++s_.finished;
    }

    const Options& o_;
    RunState& s_;
    std::vector<unsigned long> got_ = std::vector<unsigned long>(1, 0);
};

// One client connection's sequence, as the protocol's client.
struct ClientSide {
    enum Phase { kIdle, kWarmup, kWarmed, kTimed, kDone };

    ClientSide(Vsk_EventLoop& loop, const Options& o, RunState& s) : client(loop, serviceOptions(o, false)), o_(o), s_(s)
    {
        client.onOpen = [this](IPC_Connection&) { ++s_.connected; };
        client.onMessage = [this](IPC_Connection& c, int type, const char*, std::size_t length) {
            on_message(c, type, length);
        };
        client.onClose = [this](IPC_Connection&, bool clean) {
            if (!clean || phase_ != kDone)
                s_.Failed();
        };
        client.onConnectFailed = [this](unsigned long) { s_.Failed(); };
    }

    void Start()
    {
        begin(kWarmup, o_.warm());
        if (target_ == 0) {
            phase_ = kWarmed;
            ++s_.warmed;
        }
    }
    void StartTimed() { begin(kTimed, o_.count); }

    // Stream: tops up the queue; called before every wait.
    bool Pump()
    {
        IPC_Connection* c = client.Connection();
        if (o_.pingpong() || c == nullptr || (phase_ != kWarmup && phase_ != kTimed))
            return false;
        while (sent_ < target_ && c->QueuedBytes() < kStreamWindow)
            send(*c);
        return false;
    }

    IPC_Client client;

private:
    void begin(Phase phase, unsigned long target)
    {
        phase_ = phase;
        target_ = target;
        sent_ = 0;
        IPC_Connection* c = client.Connection();
        if (c == nullptr || target == 0)
            return;
        if (o_.pingpong())
            send(*c);
        else
            Pump();
    }

    void send(IPC_Connection& c)
    {
        ++sent_;
        if (phase_ == kTimed && o_.pingpong())
            stamp_ = Clock::now();
        if (c.Send(kTypeData, s_.body.data(), o_.size) != 0)
            s_.Failed();
    }

    void on_message(IPC_Connection& c, int type, std::size_t length)
    {
        if (!o_.pingpong()) {
            if (type != kTypeAck || length != 0) {
                ++s_.bad;
                s_.Failed();
                return;
            }
            end_phase();
            return;
        }
        if (type != kTypeData || length != o_.size)
            ++s_.bad;
        if (phase_ == kTimed)
            s_.rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - stamp_).count());
        if (sent_ < target_)
            send(c);
        else
            end_phase();
    }

    void end_phase()
    {
        if (phase_ == kWarmup) {
            phase_ = kWarmed;
            ++s_.warmed;
        } else if (phase_ == kTimed) {
            phase_ = kDone;
            ++s_.done;
        }
    }

    const Options& o_;
    RunState& s_;
    Phase phase_ = kIdle;
    unsigned long target_ = 0;
    unsigned long sent_ = 0;
    Clock::time_point stamp_;
};

bool runUntil(Vsk_EventLoop& loop, Clock::time_point deadline, const RunState& s, const std::function<bool()>& done)
{
    while (!done()) {
        if (s.failures > 0 || Clock::now() > deadline)
            return false;
        loop.RunOnce(100);
    }
    return true;
}

}  // namespace

int ServeService(const Options& o, ServerLink& link)
{
    RunState s;
    s.o = &o;
    Vsk_EventLoop loop;
    int rc;
    {
        IPC_Server server(loop, serviceOptions(o, true));
        ServerSide side(o, s);
        server.onOpen = [&side, &s](IPC_Connection& c) {
            s.Accepted();
            if (side.got_.size() <= c.Id())
                side.got_.resize(c.Id() + 1, 0);
        };
        server.onMessage = [&side](IPC_Connection& c, int type, const char* data, std::size_t length) {
            side.OnMessage(c, type, data, length);
        };
        if (server.Listen(o.port) != 0)
            return 1;
        const long before = ResidentKiB();
        link.ReportPort(server.Port());
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout);
        runUntil(loop, deadline, s, [&] { return s.finished == o.connections; });
        // The last answers are queued: a few rounds hand them to the sockets.
        for (int i = 0; i < 4; ++i)
            loop.RunOnce(1);
        link.ReportDone(s, before);
        link.AwaitParent();
        server.Stop();
        rc = s.failures == 0 ? 0 : 1;
    }
    return rc;
}

bool ClientService(const Options& o, int port, RunState& s, Timing& t)
{
    Vsk_EventLoop loop;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout);
    std::vector<std::unique_ptr<ClientSide>> sides;
    for (int i = 0; i < o.connections; ++i) {
        sides.push_back(std::make_unique<ClientSide>(loop, o, s));
        if (sides.back()->client.Connect("127.0.0.1", port) != 0)
            return false;
    }
    const Vsk_EventLoop::HookId pump = loop.AddPreWait([&sides] {
        for (auto& side : sides)
            side->Pump();
        return false;
    });
    bool ok = runUntil(loop, deadline, s, [&] { return s.connected == o.connections; });
    if (ok) {
        for (auto& side : sides)
            side->Start();
        ok = runUntil(loop, deadline, s, [&] { return s.warmed == o.connections; });
    }
    t.t0 = Clock::now();
    if (ok) {
        for (auto& side : sides)
            side->StartTimed();
        ok = runUntil(loop, deadline, s, [&] { return s.done == o.connections; });
    }
    t.t1 = Clock::now();
    loop.RemovePreWait(pump);
    for (auto& side : sides)
        if (IPC_Connection* c = side->client.Connection())
            c->Abort();
    for (int i = 0; i < 2; ++i)
        loop.RunOnce(0);
    return ok;
}

}  // namespace bench

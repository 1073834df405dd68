#include "BenchService.h"

#include "BenchGate.h"
#include "BenchLoop.h"
#include "BenchThreads.h"
#include "BenchTransport.h"
#include "BenchTls.h"
#include "BenchWire.h"
#include "IPC/IPC_Service.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

namespace {

// Stream sends keep at most this many body bytes queued per connection,
// topped up before every wait: the queue never runs dry between rounds, and
// stays far below the queue limit (32 MiB). A window of a few KiB would
// measure the window: at 4 KiB a 1 KiB stream went out four messages a round,
// at 0.3x of plain.
constexpr std::size_t kStreamWindow = 262144;

// Bodies above this go out as one shared IPC_Body, sent without a copy, as
// an application sending large bodies would; smaller ones are copied into
// the connection's re-used buffers, the cheaper way for them.
constexpr std::size_t kSharedFrom = std::size_t(64) << 10;

IPC_Options serviceOptions(const Options& o, bool server)
{
    IPC_Options options;
    options.blockSize = o.block;
    options.keepAlive = false;  // as the other kinds
    if (o.tls)
        ApplyTls(options, server);
    return options;
}

// The server on one serving loop: counts and checks what arrives, echoes in
// pingpong and acknowledges the end of each phase in stream, like the
// protocol's server. `all` counts the connections finished on every loop.
struct ServerSide {
    ServerSide(const Options& o, std::atomic<int>& all) : o_(o), all_(all) { s_.o = &o; }

    void OnOpen(IPC_Connection& c)
    {
        s_.Accepted();
        if (got_.size() <= c.Id())
            got_.resize(c.Id() + 1, 0);
    }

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
        if (n == all) {
            ++s_.finished;
            all_.fetch_add(1, std::memory_order_release);
        }
    }

    const Options& o_;
    std::atomic<int>& all_;
    RunState s_;
    std::vector<unsigned long> got_ = std::vector<unsigned long>(1, 0);
};

// The side of the loop a server callback runs on: set by each serving
// thread before its loop runs.
thread_local ServerSide* tSide = nullptr;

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
        if (o_.size > kSharedFrom)
            shared_ = std::make_shared<const IPC_Body>(s_.body.data(), o_.size);
    }

    void Start()
    {
        begin(kWarmup, o_.warm());
        // With no warm-up begin() sends nothing and no answer will come, so the connection counts
        // as warmed right away.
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
        // The room left in the window is asked for once, as a sender that
        // tops up a queue would: each message queued adds its size.
        const std::size_t queued = c->QueuedBytes();
        if (queued >= kStreamWindow)
            return false;
        unsigned long room = o_.size == 0 ? target_ : static_cast<unsigned long>((kStreamWindow - queued + o_.size - 1) / o_.size);
        while (sent_ < target_ && room-- > 0)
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
        // Pingpong keeps one message under way and sends the next from on_message(); stream fills
        // the window now and leaves the rest to the hook.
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
        if ((shared_ ? c.Send(kTypeData, shared_) : c.Send(kTypeData, s_.body.data(), o_.size)) != 0)
            s_.Failed();
    }

    void on_message(IPC_Connection& c, int type, std::size_t length)
    {
        if (!o_.pingpong()) {
            // In stream the server's only answer is the empty acknowledgement that ends a phase;
            // another message is counted as bad and as a failure, which stops the run.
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
        // Measured before send(), which overwrites the stamp with that of the next message.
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
    std::shared_ptr<const IPC_Body> shared_;
};

template <class Done>
bool runUntil(Vsk_EventLoop& loop, Clock::time_point deadline, const RunState& s, Done done)
{
    RoundDeadline late(deadline);
    while (!done()) {
        if (s.failures > 0 || late.Passed())
            return false;
        loop.RunOnce(100);
    }
    return true;
}


// Runs `loops` on threads of their own, each with its side set (and with
// --pin its CPU), and stops and joins them when it goes.
class WorkerThreads {
public:
    WorkerThreads(const Options& o, std::atomic<int>& finished)
    {
        for (int i = 0; i < o.workers; ++i) {
            loops_.push_back(std::make_unique<Vsk_EventLoop>());
            SetUpLoop(*loops_.back(), o, false);
            sides_.push_back(std::make_unique<ServerSide>(o, finished));
        }
        for (int i = 0; i < o.workers; ++i) {
            Vsk_EventLoop* loop = loops_[static_cast<std::size_t>(i)].get();
            ServerSide* side = sides_[static_cast<std::size_t>(i)].get();
            threads_.emplace_back([&o, i, loop, side] {
                if (o.pin)
                    PinThread(2 * i + 1);
                tSide = side;
                loop->Run();
            });
        }
    }
    ~WorkerThreads() { Join(); }

    std::vector<Vsk_EventLoop*> Loops() const
    {
        std::vector<Vsk_EventLoop*> v;
        for (auto& l : loops_)
            v.push_back(l.get());
        return v;
    }
    // Adds what every worker counted to `total`, read on each worker's own
    // thread; false when one did not answer before the deadline.
    bool Collect(RunState& total, Clock::time_point deadline)
    {
        Gate gate(static_cast<int>(loops_.size()));
        std::mutex m;
        for (std::size_t i = 0; i < loops_.size(); ++i) {
            ServerSide* side = sides_[i].get();
            loops_[i]->Post([side, &total, &m, &gate] {
                {
                    std::lock_guard<std::mutex> lock(m);
                    total.Add(side->s_);
                    total.accepted += side->s_.accepted;
                }
                gate.Arrive();
            });
        }
        return gate.Wait(deadline);
    }
    // Stops the loops after the work already posted to them, and joins.
    void Join()
    {
        for (auto& l : loops_) {
            Vsk_EventLoop* loop = l.get();
            loop->Post([loop] { loop->Stop(); });
        }
        for (auto& t : threads_)
            t.join();
        threads_.clear();
    }

private:
    std::vector<std::unique_ptr<Vsk_EventLoop>> loops_;
    std::vector<std::unique_ptr<ServerSide>> sides_;
    std::vector<std::thread> threads_;
};

// One client thread's run: o.connections client connections on `loop`;
// calls warmed() between the warm-up and the timed phase.
bool clientOn(Vsk_EventLoop& loop, const Options& o, int port, RunState& s, Timing& t,
              const std::function<void()>& warmed)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout);
    std::vector<std::unique_ptr<ClientSide>> sides;
    bool ok = true;
    for (int i = 0; ok && i < o.connections; ++i) {
        sides.push_back(std::make_unique<ClientSide>(loop, o, s));
        ok = (o.transport == "tcp" ? sides.back()->client.Connect("127.0.0.1", port)
                                   : sides.back()->client.Connect(TargetText(o, port).c_str())) == 0;
    }
    const Vsk_EventLoop::HookId pump = loop.AddPreWait([&sides] {
        for (auto& side : sides)
            side->Pump();
        return false;
    });
    ok = ok && runUntil(loop, deadline, s, [&] { return s.connected == o.connections; });
    if (ok) {
        for (auto& side : sides)
            side->Start();
        ok = runUntil(loop, deadline, s, [&] { return s.warmed == o.connections; });
    }
    warmed();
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

}  // namespace

int ServeService(const Options& o, ServerLink& link)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout);
    std::atomic<int> finished{0};
    ServerSide own(o, finished);
    tSide = &own;
    Vsk_EventLoop loop;
    SetUpLoop(loop, o, false);
    WorkerThreads workers(o, finished);
    RunState total;
    total.o = &o;
    int rc = 1;
    {
        IPC_Server server(loop, serviceOptions(o, true));
        if (o.workers > 0)
            server.SetWorkerLoops(workers.Loops());
        server.onOpen = [](IPC_Connection& c) { tSide->OnOpen(c); };
        server.onMessage = [](IPC_Connection& c, int type, const char* data, std::size_t length) {
            tSide->OnMessage(c, type, data, length);
        };
        if ((o.transport == "tcp" ? server.Listen(o.port) : server.Listen(ListenText(o).c_str())) == 0) {
            const long before = ResidentKiB();
            link.ReportPort(o.transport == "unix" ? 0 : server.Addresses()[0].Port());
            runUntil(loop, deadline, own.s_, [&] {
                return finished.load(std::memory_order_acquire) == o.streams();
            });
            // The last answers are queued: a few rounds hand them to the
            // sockets (the workers' loops keep running meanwhile).
            for (int i = 0; i < 4; ++i)
                loop.RunOnce(1);
            total.Add(own.s_);
            total.accepted += own.s_.accepted;
            if (workers.Collect(total, deadline)) {
                link.ReportDone(total, before);
                rc = total.failures == 0 ? 0 : 1;
            }
            link.AwaitParent();
            server.Stop();
            loop.RunOnce(1);
        }
        // The server goes after its workers have stopped.
        workers.Join();
    }
    return rc;
}

bool ClientService(const Options& o, int port, RunState& s, Timing& t)
{
    if (o.workers == 0) {
        Vsk_EventLoop loop;
        SetUpLoop(loop, o, false);
        return clientOn(loop, o, port, s, t, [] {});
    }
    return RunClientThreads(o, o.workers, s, t, [&](RunState& mine, Timing& timing, const std::function<void()>& warmed) {
        Vsk_EventLoop loop;
        SetUpLoop(loop, o, false);
        return clientOn(loop, o, port, mine, timing, warmed);
    });
}

}  // namespace bench

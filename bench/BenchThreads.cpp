/*
 * Runs several server loops and several client loops, each on a thread of its own. On the server
 * side the main thread accepts, chooses a loop and posts the descriptor to it, so a connection is
 * built, served and closed on its loop's thread. Two gates order this: sockets are handed out
 * after the loops exist, and the loops' counters are summed after the wait for their serving
 * phase. On the client side each thread counts into a state and timing of its own, merged after
 * the join, so the counting needs no lock.
 */
#include "BenchThreads.h"

#include "BenchGate.h"
#include "BenchTransport.h"
#include "BenchListener.h"
#include "BenchLoop.h"
#include "BenchPlain.h"

#include "IPC/IPC_InetListener.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <memory>
#include <thread>
#include <vector>

namespace bench {

namespace {

// One server loop thread and what it counted. The loop is made on its own
// thread; `loop` is set before `ready` lets the main thread on.
struct ServerLoop {
    RunState s;
    Vsk_EventLoop* loop = nullptr;
    int handed = 0;  // connections handed to it (main thread only)
    // Filled, closed and cleared on the loop's thread, since the connections are built on that
    // loop.
    std::vector<std::unique_ptr<PlainConn>> conns;
    std::thread thread;

    // On the loop's thread: serves a socket accepted on another.
    void Adopt(int fd)
    {
        SetNonBlocking(fd);
        SetNoDelay(fd);
        conns.push_back(std::make_unique<PlainConn>(*loop, s, true));
        if (conns.back()->SetSock(static_cast<SOCKET>(fd)) != 0) {
            s.Failed();
            return;
        }
        conns.back()->peer().Start();
    }
};

// The main thread's listener: each accepted socket goes to the next loop,
// or with --pin to the loop beside its client.
class HandingListener final : public CountingListener {
public:
    HandingListener(Vsk_EventLoop& loop, RunState& s, std::vector<std::unique_ptr<ServerLoop>>& loops,
                    const Options& o)
        : CountingListener(s), loop_(loop), loops_(loops), pinned_(o.pin), connections_(o.connections)
    {
    }

protected:
    void Adopt(int fd) override
    {
        ServerLoop* to = nullptr;
        if (pinned_) {
            // The loop beside the client's CPU while it has room, else the
            // first with room.
            const int pair = PairOfConnection(fd, static_cast<int>(loops_.size()));
            if (pair >= 0 && loops_[static_cast<std::size_t>(pair)]->handed < connections_)
                to = loops_[static_cast<std::size_t>(pair)].get();
            // A pair found above has room, so this scan leaves it alone. Otherwise the first loop
            // is taken and exchanged for a later one only while the one held is full. With
            // connections_ 2 and handed 2, 1, 0 the choice goes from loop 0 to loop 1 and stays
            // there, because loop 1 has room.
            for (auto& l : loops_)
                if (to == nullptr || (l->handed < to->handed && to->handed >= connections_))
                    to = l.get();
        } else {
            // Plain rotation: three loops get connections in the order 0, 1, 2, 0.
            to = loops_[next_++ % loops_.size()].get();
        }
        ++to->handed;
        // The count above is raised here and not in the posted task, so the next accept already
        // sees it. The raw pointer stays valid because ServeThreads joins the threads before it
        // lets go of the loops.
        to->loop->Post([to, fd] { to->Adopt(fd); });
    }
    void Select(SOCKET fd, unsigned short conditions) override
    {
        // ServeThreads reads the bound port from this descriptor.
        sock = fd;
        loop_.Select(this, fd, conditions);
    }

private:
    Vsk_EventLoop& loop_;
    std::vector<std::unique_ptr<ServerLoop>>& loops_;
    const bool pinned_;
    const int connections_;
    std::size_t next_ = 0;
};

void serverThread(const Options& o, int index, ServerLoop& me, Gate& ready, Gate& finished)
{
    if (o.pin)
        PinThread(2 * index + 1);
    Vsk_EventLoop loop;
    SetUpLoop(loop, o);
    // Has to be set before the gate: once all have arrived, the main thread posts through this
    // pointer.
    me.loop = &loop;
    ready.Arrive();
    RoundDeadline late(Clock::now() + std::chrono::seconds(o.timeout));
    // Ends on success, on a failure or on time running out; each way leads to the arrival below,
    // so the main thread is not kept waiting by a loop that failed.
    while (me.s.finished < o.connections && me.s.failures == 0 && !late.Passed())
        loop.RunOnce(100);
    finished.Arrive();
    // Until the main thread posts the close: the connections stay open
    // until the client has closed its side.
    loop.Run();
    // Destroyed here, while the loop they were built on, a local of this function, still exists.
    me.conns.clear();
}

}  // namespace

int ServeThreads(const Options& o, ServerLink& link)
{
    // One deadline covers the start, the accepting and the wait for the loops, so the phases share
    // the timeout instead of each getting a full one.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout);
    Gate ready(o.threads);
    Gate finished(o.threads);
    std::vector<std::unique_ptr<ServerLoop>> loops;
    for (int i = 0; i < o.threads; ++i) {
        loops.push_back(std::make_unique<ServerLoop>());
        loops.back()->s.o = &o;
    }
    for (int i = 0; i < o.threads; ++i) {
        ServerLoop* me = loops[static_cast<std::size_t>(i)].get();
        me->thread = std::thread([&o, i, me, &ready, &finished] { serverThread(o, i, *me, ready, finished); });
    }
    RunState total;
    total.o = &o;
    int rc = 1;
    if (ready.Wait(deadline)) {
        PlainDriver d;
        HandingListener listener(d.loop, total, loops, o);
        if (ListenOn(listener, o) == 0) {
            const long before = ResidentKiB();
            link.ReportPort(o.transport == "tcp" ? BoundPort(static_cast<int>(listener.sock))
                                                 : ReportedPort(listener, o));
            while (total.accepted < o.streams() && total.failures == 0 && Clock::now() < deadline)
                d.Once(100);
            finished.Wait(deadline);
            // The loop threads are past their serving phase (or out of time):
            // what they counted is no longer written.
            for (auto& l : loops)
                total.Add(l->s);
            link.ReportDone(total, before);
            link.AwaitParent();
            // Both tests are needed: a run that timed out with connections missing may have no
            // failure counted, yet finished falls short of the streams.
            rc = total.failures == 0 && total.finished == o.streams() ? 0 : 1;
            listener.Terminate();
        }
    }
    for (auto& l : loops) {
        if (l->loop != nullptr) {
            Vsk_EventLoop* loop = l->loop;
            ServerLoop* me = l.get();
            // Closing and stopping travel in one task, so the connections are closed on their own
            // thread before Run returns there. The join below has to come before loops is
            // destroyed, as destroying a joinable std::thread ends the process.
            loop->Post([me, loop] {
                for (auto& c : me->conns)
                    c->CloseConnection();
                loop->Stop();
            });
        }
    }
    for (auto& l : loops)
        l->thread.join();
    return rc;
}

int PairOfConnection(int fd, int n)
{
    int cpu = -1;
    socklen_t length = sizeof cpu;
    if (::getsockopt(fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, &length) != 0 || cpu < 0)
        return -1;
    // Clients sit on the even places of the allowed CPUs. With n = 3 a packet CPU equal to
    // AllowedCpu(4) gives pair 2; one equal to AllowedCpu(1) matches no client and gives -1.
    for (int i = 0; i < n; ++i)
        if (AllowedCpu(2 * i) == cpu)
            return i;
    return -1;
}

bool RunClientThreads(const Options& o, int n, RunState& s, Timing& t, const ClientBody& body)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout);
    Gate gate(n);
    const std::size_t count = static_cast<std::size_t>(n);
    std::vector<std::unique_ptr<RunState>> states;
    std::vector<Timing> timings(count);
    // Not vector<bool>, whose neighbouring elements share a byte: the threads write their results
    // at the same time.
    std::vector<char> oks(count, 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
        states.push_back(std::make_unique<RunState>());
        states.back()->o = &o;
        states.back()->body = s.body;
    }
    // Started only after states is complete, since a push_back could move the elements while a
    // thread reads them.
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            if (o.pin)
                PinThread(2 * static_cast<int>(i));
            bool arrived = false;
            oks[i] = body(*states[i], timings[i], [&] {
                arrived = true;
                gate.ArriveAndWait(deadline);
            });
            // A body that fails before its warmed() call would leave the other threads waiting for
            // the deadline; this arrival stands in for it.
            if (!arrived)
                gate.Arrive();
        });
    }
    for (auto& th : threads)
        th.join();
    bool ok = true;
    // Seeds the minimum and maximum below. Spans of 10 to 50 ms and 12 to 60 ms give t from 10 to
    // 60, "40.0,48.0" and a ratio of 1.20.
    t = timings[0];
    std::string spans;
    double slowest = 0;
    double fastest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        s.Add(*states[i]);
        t.t0 = std::min(t.t0, timings[i].t0);
        t.t1 = std::max(t.t1, timings[i].t1);
        ok = ok && oks[i] != 0;
        const double ms = std::chrono::duration<double, std::milli>(timings[i].t1 - timings[i].t0).count();
        slowest = i == 0 ? ms : std::max(slowest, ms);
        fastest = i == 0 ? ms : std::min(fastest, ms);
        char one[32];
        std::snprintf(one, sizeof one, "%s%.1f", i == 0 ? "" : ",", ms);
        spans += one;
    }
    if (ok)
        std::printf("pairs impl=%s mode=%s n=%d spans_ms=%s slowest_over_fastest=%.2f\n", o.label().c_str(),
                    o.mode.c_str(), n, spans.c_str(), fastest > 0 ? slowest / fastest : 0.0);
    return ok;
}

bool ClientThreads(const Options& o, int port, RunState& s, Timing& t)
{
    return RunClientThreads(o, o.threads, s, t, [&](RunState& mine, Timing& timing, const std::function<void()>& warmed) {
        // Local to the body, so each loop is made, run and destroyed on its own client thread.
        PlainDriver d;
        SetUpLoop(d.loop, o);
        return ClientPlainOn(d, o, port, mine, timing, warmed);
    });
}

}  // namespace bench

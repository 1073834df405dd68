#include "BenchThreads.h"

#include "BenchTransport.h"
#include "BenchListener.h"
#include "BenchPlain.h"

#include "IPC/IPC_InetListener.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

namespace {

// Counts threads in and lets the waiters go when all have arrived (or the
// deadline passes, so that a thread that failed early cannot hold the rest).
class Gate {
public:
    explicit Gate(int n) : left_(n) {}

    void Arrive()
    {
        std::lock_guard<std::mutex> lock(m_);
        if (--left_ == 0)
            cv_.notify_all();
    }
    // False when the deadline passed first.
    bool ArriveAndWait(Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(m_);
        if (--left_ == 0)
            cv_.notify_all();
        return cv_.wait_until(lock, deadline, [&] { return left_ <= 0; });
    }
    bool Wait(Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_until(lock, deadline, [&] { return left_ <= 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int left_;
};

// One server loop thread and what it counted. The loop is made on its own
// thread; `loop` is set before `ready` lets the main thread on.
struct ServerLoop {
    RunState s;
    Vsk_EventLoop* loop = nullptr;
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

// The main thread's listener: each accepted socket goes to the next loop.
class HandingListener final : public CountingListener {
public:
    HandingListener(Vsk_EventLoop& loop, RunState& s, std::vector<std::unique_ptr<ServerLoop>>& loops)
        : CountingListener(s), loop_(loop), loops_(loops)
    {
    }

protected:
    void Adopt(int fd) override
    {
        ServerLoop* to = loops_[next_++ % loops_.size()].get();
        to->loop->Post([to, fd] { to->Adopt(fd); });
    }
    void Select(SOCKET fd, unsigned short conditions) override
    {
        sock = fd;
        loop_.Select(this, fd, conditions);
    }

private:
    Vsk_EventLoop& loop_;
    std::vector<std::unique_ptr<ServerLoop>>& loops_;
    std::size_t next_ = 0;
};

void serverThread(const Options& o, ServerLoop& me, Gate& ready, Gate& finished)
{
    Vsk_EventLoop loop;
    loop.SetGatheringDevices(o.device == "gathering");
    me.loop = &loop;
    ready.Arrive();
    loop.RunUntil([&] { return me.s.finished == o.connections || me.s.failures > 0; },
                  std::chrono::seconds(o.timeout));
    finished.Arrive();
    // Until the main thread posts the close: the connections stay open
    // until the client has closed its side.
    loop.Run();
    me.conns.clear();
}

}  // namespace

int ServeThreads(const Options& o, ServerLink& link)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout);
    Gate ready(o.threads);
    Gate finished(o.threads);
    std::vector<std::unique_ptr<ServerLoop>> loops;
    for (int i = 0; i < o.threads; ++i) {
        loops.push_back(std::make_unique<ServerLoop>());
        loops.back()->s.o = &o;
    }
    for (auto& l : loops) {
        ServerLoop* me = l.get();
        me->thread = std::thread([&o, me, &ready, &finished] { serverThread(o, *me, ready, finished); });
    }
    RunState total;
    total.o = &o;
    int rc = 1;
    if (ready.Wait(deadline)) {
        PlainDriver d;
        HandingListener listener(d.loop, total, loops);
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
            rc = total.failures == 0 && total.finished == o.streams() ? 0 : 1;
            listener.Terminate();
        }
    }
    for (auto& l : loops) {
        if (l->loop != nullptr) {
            Vsk_EventLoop* loop = l->loop;
            ServerLoop* me = l.get();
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

bool ClientThreads(const Options& o, int port, RunState& s, Timing& t)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout);
    Gate gate(o.threads);
    std::vector<std::unique_ptr<RunState>> states;
    std::vector<Timing> timings(static_cast<std::size_t>(o.threads));
    std::vector<char> oks(static_cast<std::size_t>(o.threads), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < o.threads; ++i) {
        states.push_back(std::make_unique<RunState>());
        states.back()->o = &o;
        states.back()->body = s.body;
    }
    for (int i = 0; i < o.threads; ++i) {
        threads.emplace_back([&, i] {
            PlainDriver d;
            d.loop.SetGatheringDevices(o.device == "gathering");
            bool arrived = false;
            oks[i] = ClientPlainOn(d, o, port, *states[i], timings[i], [&] {
                arrived = true;
                gate.ArriveAndWait(deadline);
            });
            if (!arrived)
                gate.Arrive();
        });
    }
    for (auto& th : threads)
        th.join();
    bool ok = true;
    t.t0 = timings[0].t0;
    t.t1 = timings[0].t1;
    for (int i = 0; i < o.threads; ++i) {
        s.Add(*states[i]);
        t.t0 = std::min(t.t0, timings[i].t0);
        t.t1 = std::max(t.t1, timings[i].t1);
        ok = ok && oks[i] != 0;
    }
    return ok;
}

}  // namespace bench

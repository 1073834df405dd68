// One loop per thread: the error register and the log keep each thread's
// state apart, and loops in several threads of one process work side by
// side. Built with ThreadSanitizer in the test command.
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_ILTransmission.h"
#include "IPC/IPC_InetConnector.h"
#include "IPC/IPC_InetListener.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_LogFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Holds every thread until all have arrived, so that their work overlaps.
class StartLine {
public:
    explicit StartLine(int parties) : waiting_(parties) {}
    void ArriveAndWait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0)
            all_.notify_all();
        else
            all_.wait(lock, [this] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_;
    int waiting_;
};

// Each thread sets its own codes and reads back only its own, while the
// others set theirs at the same time.
TEST(ThreadRegister, EachThreadReadsItsOwnLastCode)
{
    VskGError.Set(121012);
    constexpr int kThreads = 4;
    StartLine start(kThreads);
    std::vector<unsigned long> last(kThreads, 0), before(kThreads, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            before[t] = VskGError.Get();
            start.ArriveAndWait();
            unsigned long mismatch = 0;
            for (unsigned long i = 0; i < 20000; ++i) {
                const unsigned long code = 120000 + static_cast<unsigned long>(t) * 100000 + i;
                VskGError.Set(code);
                if (VskGError.Get() != code && mismatch == 0)
                    mismatch = VskGError.Get();
            }
            EXPECT_EQ(mismatch, 0u) << "thread " << t << " read another thread's code";
            last[t] = VskGError.Get();
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(before[t], 0u) << "a new thread starts with an empty register";
        EXPECT_EQ(last[t], 120000 + static_cast<unsigned long>(t) * 100000 + 19999);
    }
    EXPECT_EQ(VskGError.Get(), 121012u);
}

// Records of several threads at once: each arrives with the location its
// own thread stored, whole, and the sink is never entered twice at a time.
TEST(ThreadLog, StoredParamsStayWithTheirThreadAndRecordsArriveOneAtATime)
{
    constexpr int kThreads = 4;
    constexpr int kRecords = 3000;
    static const char* const kFunctions[kThreads] = {"Probe::Zero", "Probe::One", "Probe::Two",
                                                     "Probe::Three"};
    Vsk_LogFile log;
    log.SetThreshold(7);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<Vsk_LogRecord> seen;
    log.SetSink([&](const Vsk_LogRecord& r) {
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        // Widens the window in which a second caller would be seen.
        std::this_thread::yield();
        seen.push_back(r);
        inside.fetch_sub(1);
    });
    StartLine start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.ArriveAndWait();
            for (int i = 0; i < kRecords; ++i) {
                // The line carries the thread and the record, the text both
                // again: a record formatted with another thread's parameters
                // shows at once.
                if (log.StoreParams("threads.cpp", kFunctions[t], t * kRecords + i, 3 + t, 12, 1) != 0)
                    log.Log("thread %d record %d", t, i);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    log.SetSink({});

    EXPECT_FALSE(overlapped) << "the sink was called concurrently";
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
    std::vector<int> next(kThreads, 0);
    for (const Vsk_LogRecord& r : seen) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(r.text.c_str(), "thread %d record %d", &t, &i), 2) << r.text;
        ASSERT_TRUE(t >= 0 && t < kThreads) << r.text;
        EXPECT_EQ(r.function, kFunctions[t]) << r.text;
        EXPECT_EQ(r.line, t * kRecords + i) << r.text;
        EXPECT_EQ(r.severity, 3 + t) << r.text;
        EXPECT_EQ(r.file, "threads.cpp");
        // Each thread's records in the order it wrote them.
        EXPECT_EQ(i, next[t]) << r.text;
        next[t] = i + 1;
    }
}

const unsigned int kLoopback = inet_addr("127.0.0.1");
constexpr int kMessages = 10000;
constexpr int kRefusedConnects = 3;

// One end of a connection: sends kMessages numbered messages one after
// another and expects as many from the peer, in order; closes when both
// ways are done.
class Peer : public IPC_ILTransmission {
public:
    explicit Peer(Vsk_EventLoop& loop) : loop_(loop) {}

    void Start(SOCKET sock)
    {
        ipctest::SetNonBlocking(static_cast<int>(sock), true);
        if (SetSock(sock) != 0 || ReceiveHeader() != 0 || send_next() != 0)
            failed = true;
    }
    bool Done() const { return closed || failed; }

    int received = 0;
    int sent = 0;
    bool closed = false;
    bool failed = false;
    unsigned long errorCode = 0;

protected:
    void Select(SOCKET fd, unsigned short conditions) override { loop_.Select(this, fd, conditions); }
    void Error() override
    {
        errorCode = VskGError.Get();
        failed = true;
    }
    void HeaderReceived(int type, unsigned long length) override
    {
        if (type != received || length != sizeof body_) {
            failed = true;
            return;
        }
        ReceiveMessage(in_);
    }
    void MessageReceived(int type, char* data, unsigned long length) override
    {
        if (length != sizeof body_ || std::memcmp(data, pattern(type).data(), length) != 0) {
            failed = true;
            return;
        }
        ++received;
        if (received < kMessages)
            ReceiveHeader();
        else
            close_when_done();
    }
    void MessageTransmitted() override
    {
        ++sent;
        if (sent < kMessages)
            send_next();
        else
            close_when_done();
    }

private:
    static std::string pattern(int n)
    {
        char b[32];
        std::snprintf(b, sizeof b, "message %07d", n);
        std::string s = b;
        s.resize(sizeof body_, '.');
        return s;
    }
    int send_next()
    {
        std::memcpy(body_, pattern(sent).data(), sizeof body_);
        return TransmitMessage(sent, body_, sizeof body_);
    }
    void close_when_done()
    {
        if (sent == kMessages && received == kMessages && !closed) {
            CloseConnection();
            closed = true;
        }
    }

    Vsk_EventLoop& loop_;
    char body_[16];
    char in_[16];
};

// Answers every outcome of an attempt to `done`, on the loop's thread.
class Dialer : public IPC_InetConnector {
public:
    Dialer(Vsk_EventLoop& loop, Peer* peer) : loop_(loop), peer_(peer) {}
    std::function<void(unsigned long)> failed;  // the register's code
    bool established = false;

protected:
    void ConnectionEstablished(SOCKET socket) override
    {
        established = true;
        if (peer_)
            peer_->Start(socket);
        else
            ::close(static_cast<int>(socket));
    }
    void Select(SOCKET socket, unsigned short conditions) override { loop_.Select(this, socket, conditions); }
    void Error() override
    {
        if (failed)
            failed(VskGError.Get());
    }

private:
    Vsk_EventLoop& loop_;
    Peer* peer_;
};

class Acceptor : public IPC_InetListener {
public:
    Acceptor(Vsk_EventLoop& loop, Peer& peer) : loop_(loop), peer_(peer) {}
    SOCKET fd = INVALID_SOCKET;
    int accepted = 0;
    bool failed = false;

protected:
    void ConnectionAccepted(int socket) override
    {
        if (socket < 0 || ++accepted > 1) {
            failed = true;
            if (socket >= 0)
                ::close(socket);
            return;
        }
        peer_.Start(static_cast<SOCKET>(socket));
    }
    void Select(SOCKET socket, unsigned short conditions) override
    {
        fd = socket;
        loop_.Select(this, socket, conditions);
    }
    void Error() override { failed = true; }

private:
    Vsk_EventLoop& loop_;
    Peer& peer_;
};

constexpr int kPosted = 1000;

class LoopWork;

// Tells the main thread how many loops have come up and finished.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Vsk_EventLoop*> loops;
    std::vector<LoopWork*> works;
    int finished = 0;

    void Finished()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++finished;
        changed.notify_all();
    }
};

// One loop's work, all of it on the loop's thread once the main thread has
// posted Begin(): refused connects one after another (each started by a
// timer), then a listener-accepted and a connector-made transmission
// exchanging kMessages each way, the numbered work the main thread posts
// meanwhile, and the close, made by a timer once everything has arrived. A
// periodic timer runs throughout and is cancelled at the close.
class LoopWork {
public:
    LoopWork(Vsk_EventLoop& loop, Progress& progress)
        : loop_(loop), progress_(progress), server_(loop), client_(loop), acceptor_(loop, server_),
          dialer_(loop, &client_)
    {
    }

    void Begin()
    {
        heartbeat_ = loop_.RunEvery(std::chrono::milliseconds(1), [this] { ++ticks; });
        refuse_next();
    }
    // Posted from the main thread, numbered in posting order.
    void PostedWork(int n)
    {
        if (n != posted)
            postedOutOfOrder = true;
        ++posted;
        check_done();
    }

    std::vector<unsigned long> refusals;
    bool listening = false, connected = false, closed = false;
    bool heartbeatWasPending = false, postedOutOfOrder = false;
    int posted = 0;
    long ticks = 0;
    unsigned long lastCode = 0;
    const Peer& server() const { return server_; }
    const Peer& client() const { return client_; }
    const Acceptor& acceptor() const { return acceptor_; }
    bool DialerFailed() const { return dialerFailed_; }

private:
    void refuse_next()
    {
        if (refusals.size() == static_cast<size_t>(kRefusedConnects)) {
            exchange();
            return;
        }
        refusing_.push_back(std::make_unique<Dialer>(loop_, nullptr));
        Dialer& d = *refusing_.back();
        // The next attempt waits for a timer: Error() must be the last thing
        // the connector sees of this one.
        d.failed = [this](unsigned long code) {
            refusals.push_back(code);
            loop_.RunAfter(std::chrono::milliseconds(1), [this] { refuse_next(); });
        };
        d.Connect(kLoopback, refused_.port(), 0);
    }
    void exchange()
    {
        if (acceptor_.Init(0) != 0)
            return finish();
        listening = true;
        dialer_.failed = [this](unsigned long) {
            dialerFailed_ = true;
            finish();
        };
        if (dialer_.Connect(kLoopback, ipctest::LocalPort(static_cast<int>(acceptor_.fd)), 0) != 0)
            return;
        connected = true;
        // The peers' progress shows in their callbacks, which this watches
        // without touching them: a hook before each wait.
        hook_ = loop_.AddPreWait([this] {
            check_done();
            return false;
        });
    }
    void check_done()
    {
        if (closing_ || !connected || !server_.Done() || !client_.Done() || posted < kPosted)
            return;
        closing_ = true;
        loop_.RemovePreWait(hook_);
        loop_.RunAfter(std::chrono::milliseconds(2), [this] { finish(); });
    }
    void finish()
    {
        if (closed)
            return;
        acceptor_.Terminate();
        heartbeatWasPending = loop_.CancelTimer(heartbeat_);
        closed = true;
        lastCode = VskGError.Get();
        progress_.Finished();
    }

    Vsk_EventLoop& loop_;
    Progress& progress_;
    ipctest::BoundPort refused_;
    std::vector<std::unique_ptr<Dialer>> refusing_;
    Peer server_, client_;
    Acceptor acceptor_;
    Dialer dialer_;
    Vsk_EventLoop::TimerId heartbeat_ = 0;
    Vsk_EventLoop::HookId hook_ = 0;
    bool closing_ = false;
    bool dialerFailed_ = false;
};

// What one loop thread saw, copied out by that thread after its loop ended.
struct LoopResult {
    std::vector<unsigned long> refusals;
    bool listening = false, connected = false, closed = false;
    bool heartbeatWasPending = false, postedOutOfOrder = false, dialerFailed = false;
    int posted = 0;
    int serverSent = 0, serverReceived = 0, clientSent = 0, clientReceived = 0;
    bool serverFailed = false, clientFailed = false, acceptFailed = false;
    unsigned long lastCode = 0;
    std::size_t watchedAfterClose = 0;
};

void RunLoopThread(int index, Progress& progress, LoopResult& out)
{
    Vsk_EventLoop loop;
    LoopWork work(loop, progress);
    loop.Post([&work] { work.Begin(); });
    {
        std::lock_guard<std::mutex> lock(progress.mutex);
        progress.loops[static_cast<size_t>(index)] = &loop;
        progress.works[static_cast<size_t>(index)] = &work;
        progress.changed.notify_all();
    }
    // Stopped from the main thread once every loop has finished.
    loop.Run();

    out.refusals = work.refusals;
    out.listening = work.listening;
    out.connected = work.connected;
    out.closed = work.closed;
    out.heartbeatWasPending = work.heartbeatWasPending;
    out.postedOutOfOrder = work.postedOutOfOrder;
    out.dialerFailed = work.DialerFailed();
    out.posted = work.posted;
    out.serverSent = work.server().sent;
    out.serverReceived = work.server().received;
    out.clientSent = work.client().sent;
    out.clientReceived = work.client().received;
    out.serverFailed = work.server().failed || !work.server().closed;
    out.clientFailed = work.client().failed || !work.client().closed;
    out.acceptFailed = work.acceptor().failed || work.acceptor().accepted != 1;
    out.lastCode = work.lastCode;
    out.watchedAfterClose = loop.WatchCount();
}

TEST(ThreadLoops, FourLoopsInFourThreadsExchangeAndCloseSideBySide)
{
    ipctest::LogCapture capture(7);
    constexpr int kLoops = 4;
    Progress progress;
    progress.loops.assign(kLoops, nullptr);
    progress.works.assign(kLoops, nullptr);
    std::vector<LoopResult> results(kLoops);
    std::vector<std::thread> threads;
    for (int t = 0; t < kLoops; ++t)
        threads.emplace_back([&, t] { RunLoopThread(t, progress, results[static_cast<size_t>(t)]); });

    std::vector<Vsk_EventLoop*> loops;
    std::vector<LoopWork*> works;
    {
        std::unique_lock<std::mutex> lock(progress.mutex);
        progress.changed.wait(lock, [&] {
            return std::count(progress.loops.begin(), progress.loops.end(), nullptr) == 0;
        });
        loops = progress.loops;
        works = progress.works;
    }
    // Work posted from this thread while the loops exchange, in an order
    // each loop must keep. A LoopWork is touched only on its loop's thread
    // and lives until its loop has stopped.
    for (int n = 0; n < kPosted; ++n)
        for (int t = 0; t < kLoops; ++t)
            loops[static_cast<size_t>(t)]->Post([w = works[static_cast<size_t>(t)], n] { w->PostedWork(n); });
    bool allFinished;
    {
        std::unique_lock<std::mutex> lock(progress.mutex);
        // Hang guard only.
        allFinished = progress.changed.wait_for(lock, std::chrono::seconds(120),
                                                [&] { return progress.finished == kLoops; });
    }
    for (Vsk_EventLoop* loop : loops)
        loop->Stop();
    for (auto& th : threads)
        th.join();
    ASSERT_TRUE(allFinished);

    const unsigned long kRefused = IPC_ERR_OS_BASE + ECONNREFUSED;
    for (int t = 0; t < kLoops; ++t) {
        SCOPED_TRACE("loop " + std::to_string(t));
        const LoopResult& r = results[static_cast<size_t>(t)];
        EXPECT_EQ(r.refusals, std::vector<unsigned long>(kRefusedConnects, kRefused));
        ASSERT_TRUE(r.listening);
        ASSERT_TRUE(r.connected);
        EXPECT_TRUE(r.closed);
        EXPECT_FALSE(r.dialerFailed);
        EXPECT_FALSE(r.acceptFailed);
        EXPECT_FALSE(r.serverFailed);
        EXPECT_FALSE(r.clientFailed);
        EXPECT_EQ(r.serverSent, kMessages);
        EXPECT_EQ(r.serverReceived, kMessages);
        EXPECT_EQ(r.clientSent, kMessages);
        EXPECT_EQ(r.clientReceived, kMessages);
        EXPECT_EQ(r.posted, kPosted);
        EXPECT_FALSE(r.postedOutOfOrder);
        EXPECT_TRUE(r.heartbeatWasPending);
        EXPECT_EQ(r.watchedAfterClose, 0u);
        // Success paths leave the register as the thread's last failure, a
        // refusal, whatever the other threads set meanwhile.
        EXPECT_EQ(r.lastCode, kRefused);
    }
    // Every loop's refusals were logged, each record whole.
    int refusalRecords = 0;
    for (const Vsk_LogRecord& rec : capture.records())
        if (rec.function == "IPC_InetConnector::NetEvent" || rec.function == "IPC_InetConnector::Connect")
            ++refusalRecords;
    EXPECT_GE(refusalRecords, kLoops * kRefusedConnects);
}

}  // namespace

// IPC_Server and IPC_Client under load: many clients against one echo
// server, on the server's own loop and on four worker loops, every echo
// checked byte for byte.
//
// Scaled by default (100 clients of 10 messages each, shrunk further by
// IPC_TEST_SCALE for slow runs); IPC_SERVICE_FULL=1 runs the full size
// (1,000 clients of 100 messages each):
//   IPC_SERVICE_FULL=1 ctest --test-dir build -R ServiceEcho --output-on-failure
// The cases are named for their threads, so that the thread-sanitizer run
// of the test command takes them too.
#include "IPC/IPC_Service.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "support/HardSupport.h"

#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

bool fullSize()
{
    const char* v = std::getenv("IPC_SERVICE_FULL");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// Every byte of message `index` of client `client` is derived from the three
// numbers, so that an echo is checked without keeping what was sent.
char patternByte(std::size_t client, std::size_t index, std::size_t offset)
{
    return static_cast<char>((client * 131 + index * 31 + offset * 7 + (offset >> 8)) & 0xff);
}

// Sizes up to 64 KiB, and a few (one message in 25) up to 1 MiB.
std::size_t messageSize(std::mt19937& random, std::size_t index)
{
    const std::size_t most = index % 25 == 7 ? std::size_t(1) << 20 : std::size_t(64) << 10;
    return std::uniform_int_distribution<std::size_t>(0, most)(random);
}

// An echo server on a loop thread of its own, with `workers` worker loops
// on threads of their own. The server is made and destroyed on its loop's
// thread, after the workers have stopped.
class ServerThreads {
public:
    ServerThreads(std::size_t workers, IPC_Options options) : options_(options)
    {
        for (std::size_t i = 0; i < workers; ++i)
            workerLoops_.push_back(std::make_unique<Vsk_EventLoop>());
        for (auto& loop : workerLoops_) {
            Vsk_EventLoop* l = loop.get();
            workerThreads_.emplace_back([this, l] {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    workerIds_.insert(std::this_thread::get_id());
                }
                l->Run();
            });
        }
        std::future<int> portReady = port_promise_.get_future();
        serverThread_ = std::thread([this] { serve(); });
        port_ = portReady.get();
    }

    ~ServerThreads()
    {
        for (auto& loop : workerLoops_)
            loop->Stop();
        for (auto& t : workerThreads_)
            t.join();
        serverLoop_.Stop();
        serverThread_.join();
    }

    int Port() const { return port_; }
    // Asked from the test's thread while the server runs on its own.
    std::size_t Connections()
    {
        std::lock_guard<std::mutex> lock(serverMutex_);
        return server_ != nullptr ? server_->Connections() : 0;
    }
    std::size_t Opened() const { return opened_.load(); }
    std::size_t CleanCloses() const { return cleanCloses_.load(); }
    std::size_t FailedCloses() const { return failedCloses_.load(); }
    std::size_t Refusals() const { return refusals_.load(); }

    // The threads onMessage ran on, and the worker threads.
    std::set<std::thread::id> MessageThreads()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messageThreads_;
    }
    std::set<std::thread::id> WorkerThreads()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return workerIds_;
    }
    std::thread::id ServerThread() const { return serverThread_.get_id(); }

private:
    void serve()
    {
        IPC_Server server(serverLoop_, options_);
        std::vector<Vsk_EventLoop*> loops;
        for (auto& loop : workerLoops_)
            loops.push_back(loop.get());
        server.SetWorkerLoops(loops);
        server.onOpen = [this](IPC_Connection&) { ++opened_; };
        server.onMessage = [this](IPC_Connection& c, int type, const char* data, std::size_t length) {
            note_thread();
            if (c.Send(type, data, length) != 0) {
                ++refusals_;
                c.Abort();
            }
        };
        server.onClose = [this](IPC_Connection&, bool clean) { ++(clean ? cleanCloses_ : failedCloses_); };
        {
            std::lock_guard<std::mutex> lock(serverMutex_);
            server_ = &server;
        }
        const int rc = server.Listen(0);
        port_promise_.set_value(rc == 0 ? server.Port() : -1);
        serverLoop_.Run();
        std::lock_guard<std::mutex> lock(serverMutex_);
        server_ = nullptr;
    }

    void note_thread()
    {
        thread_local bool noted = false;
        if (noted)
            return;
        noted = true;
        std::lock_guard<std::mutex> lock(mutex_);
        messageThreads_.insert(std::this_thread::get_id());
    }

    const IPC_Options options_;
    Vsk_EventLoop serverLoop_;
    std::vector<std::unique_ptr<Vsk_EventLoop>> workerLoops_;
    std::vector<std::thread> workerThreads_;
    std::thread serverThread_;
    std::promise<int> port_promise_;
    int port_ = -1;
    std::mutex serverMutex_;
    IPC_Server* server_ = nullptr;  // while it lives
    std::atomic<std::size_t> opened_{0}, cleanCloses_{0}, failedCloses_{0}, refusals_{0};
    std::mutex mutex_;
    std::set<std::thread::id> messageThreads_;
    std::set<std::thread::id> workerIds_;
};

// One client: a window of messages ahead of their echoes, each echo checked
// against the pattern, then a close between messages.
struct EchoClient {
    EchoClient(Vsk_EventLoop& loop, std::size_t number, std::size_t messages)
        : client(loop), number(number), messages(messages), random(static_cast<unsigned>(number))
    {
        client.onOpen = [this](IPC_Connection& c) {
            while (sent < this->messages && sent < kWindow)
                send_next(c);
        };
        client.onMessage = [this](IPC_Connection& c, int type, const char* data, std::size_t length) {
            check(type, data, length);
            if (!problem.empty())
                return c.Abort();
            if (sent < this->messages)
                send_next(c);
            else if (checked == this->messages)
                c.Close();
        };
        client.onClose = [this](IPC_Connection&, bool clean) {
            closed = true;
            if (!clean && problem.empty())
                problem = "closed with code " + std::to_string(VskGError.Get());
        };
        client.onConnectFailed = [this](unsigned long code) {
            closed = true;
            problem = "connect failed with code " + std::to_string(code);
        };
    }

    void send_next(IPC_Connection& c)
    {
        const std::size_t size = messageSize(random, sent);
        sizes.push_back(size);
        body.resize(size);
        for (std::size_t i = 0; i < size; ++i)
            body[i] = patternByte(number, sent, i);
        if (c.Send(static_cast<int>(sent), body.data(), size) != 0)
            problem = "send refused with code " + std::to_string(VskGError.Get());
        ++sent;
    }

    void check(int type, const char* data, std::size_t length)
    {
        if (type != static_cast<int>(checked) || length != sizes[checked]) {
            problem = "echo " + std::to_string(checked) + ": type " + std::to_string(type) +
                      " length " + std::to_string(length);
            return;
        }
        for (std::size_t i = 0; i < length; ++i) {
            if (data[i] != patternByte(number, checked, i)) {
                problem = "echo " + std::to_string(checked) + " differs at " + std::to_string(i);
                return;
            }
        }
        ++checked;
    }

    static constexpr std::size_t kWindow = 3;
    IPC_Client client;
    std::size_t number;
    std::size_t messages;
    std::mt19937 random;
    std::vector<std::size_t> sizes;
    std::vector<char> body;
    std::size_t sent = 0;
    std::size_t checked = 0;
    bool closed = false;
    std::string problem;
};

void runClients(ServerThreads& server, std::size_t clients, std::size_t messages)
{
    Vsk_EventLoop loop;
    std::vector<std::unique_ptr<EchoClient>> all;
    for (std::size_t i = 0; i < clients; ++i) {
        all.push_back(std::make_unique<EchoClient>(loop, i, messages));
        ASSERT_EQ(all.back()->client.Connect("127.0.0.1", server.Port()), 0);
    }
    const bool finished = loop.RunUntil(
        [&] {
            for (auto& c : all)
                if (!c->closed)
                    return false;
            return true;
        },
        600s);  // a hang guard only
    ASSERT_TRUE(finished) << "clients still running";
    std::size_t intact = 0;
    for (auto& c : all) {
        EXPECT_EQ(c->problem, "") << "client " << c->number;
        if (c->problem.empty() && c->checked == messages)
            ++intact;
    }
    EXPECT_EQ(intact, clients);
}

struct LoadCase {
    const char* name;
    std::size_t workers;
};

class ServiceEcho : public ::testing::TestWithParam<LoadCase> {};

// Every echo comes back intact to every client; every connection opened is
// closed cleanly (the clients close between messages); Connections() falls
// back to 0; with worker loops, messages are served on the workers only,
// and on each of them.
TEST_P(ServiceEcho, ManyClientsEveryEchoChecked)
{
    const bool full = fullSize();
    // At least two clients per worker, so that every worker gets some.
    const std::size_t clients = full ? 1000 : static_cast<std::size_t>(ipctest::Scaled(100, 8));
    const std::size_t messages = full ? 100 : static_cast<std::size_t>(ipctest::Scaled(10, 3));
    // Both ends of every client's connection are in this process.
    if (!ipctest::RaiseDescriptorLimit(2 * clients + 100))
        GTEST_SKIP() << "the hard descriptor limit is below " << 2 * clients + 100;

    // Every client may have a body of up to 1 MiB on its way at once: more
    // than the default budget at the full size, which would refuse some.
    IPC_Options options;
    options.bodyBudget = clients << 20;
    ServerThreads server(GetParam().workers, options);
    ASSERT_GT(server.Port(), 0);
    runClients(server, clients, messages);

    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (server.Connections() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server.Connections(), 0u);
    EXPECT_EQ(server.Opened(), clients);
    EXPECT_EQ(server.CleanCloses(), clients);
    EXPECT_EQ(server.FailedCloses(), 0u);
    EXPECT_EQ(server.Refusals(), 0u);

    const std::set<std::thread::id> used = server.MessageThreads();
    if (GetParam().workers == 0) {
        EXPECT_EQ(used, std::set<std::thread::id>{server.ServerThread()});
    } else {
        EXPECT_EQ(used, server.WorkerThreads());
        EXPECT_EQ(used.size(), GetParam().workers);
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, ServiceEcho,
                         ::testing::Values(LoadCase{"ServerThread", 0}, LoadCase{"FourWorkerThreads", 4}),
                         [](const ::testing::TestParamInfo<LoadCase>& c) { return c.param.name; });

}  // namespace

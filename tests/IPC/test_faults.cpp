// Faults over real loopback sockets, on the plain event loop and on ACE
// reactors through the reactor binding: peers that reset or close in the
// middle of a message, writes to a peer that has gone, a backlog of a million
// messages, and connection cycles without descriptor leaks; on the plain loop
// also a slow reader behind a long queue. Every failure must show its exact
// code and record, and the process must go on: the same object then carries
// a message over a fresh connection. The binding's Error() adds its
// description of each code.
#include "support/AceSupport.h"
#include "support/ConnRecorders.h"
#include "support/HardFaults.h"
#include "support/HardSupport.h"
#include "support/TestSupport.h"

#include "IPC/IPC_AceInterface.h"
#include "IPC/reactor/IPC_AceReactorImpl.h"
#include "IPC/IPC_InetConnector.h"
#include "IPC/IPC_InetListener.h"

#include <ace/Dev_Poll_Reactor.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

using namespace ipctest;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// The plain event loop with the message and the queued transmission.
struct PlainLoop {
    using Endpoint = LoopIL;
    static constexpr bool kBinding = false;

    Vsk_EventLoop loop;
    std::unique_ptr<RecordingListener> listener;
    std::vector<int>& accepted() { return listener->accepted; }

    RunUntilFn Runner(seconds limit = 5s)
    {
        return [this, limit](const std::function<bool()>& done) { return loop.RunUntil(done, limit); };
    }
    std::unique_ptr<LoopIL> NewEndpoint() { return std::make_unique<LoopIL>(loop); }

    // f(endpoint, closeNow) for a fresh endpoint of each class this loop
    // drives; closeNow closes past any queue.
    template <class F>
    void EachEndpoint(F f)
    {
        LoopIL il(loop);
        f(il, [&] { il.CloseConnection(); });
        // The message whose write failed keeps the queued transmission busy,
        // so its own CloseConnection() would only queue; the message layer's
        // close ends the connection.
        LoopQ q(loop);
        f(q, [&] { q.CloseNow(); });
    }
    void ExpectNothingWatched() { EXPECT_EQ(0u, loop.WatchCount()); }
    static std::vector<std::string> Described(int) { return {}; }

    // The library's listening endpoint on a free port; its number.
    int Listen()
    {
        listener = std::make_unique<RecordingListener>(&loop);
        if (listener->Init(0) != 0)
            return -1;
        return LocalPort(static_cast<int>(listener->lastSelected));
    }
    // A blocking connect through the library's connector, handed to `client`.
    int Connect(LoopIL& client, int port)
    {
        RecordingConnector connector;
        if (connector.Connect(inet_addr("127.0.0.1"), port, 1) != 0 || connector.established.size() != 1) {
            ADD_FAILURE() << ::testing::PrintToString(connector.events);
            return -1;
        }
        const SOCKET s = connector.established.back();
        connector.established.clear();  // the client's now
        return client.SetSock(s);
    }
    void StopListening()
    {
        EXPECT_TRUE(listener->errors.empty()) << ::testing::PrintToString(listener->events);
        listener->Terminate();
    }
};

// The reactor binding's recording double with LoopEndpoint's message
// handling: the next header asked for after every body, each body given a
// buffer of its length, a body above 1 MiB refused by closing, the nesting
// depth noted. Bodies go to `messages` unless onMessage is set.
class AceEndpoint : public AceProbe {
public:
    using AceProbe::AceProbe;

    std::vector<std::pair<int, std::string>> messages;
    int depth = 0;
    int maxDepth = 0;
    std::function<void(int, const char*, unsigned long)> onMessage;

protected:
    void HeaderReceived(int, unsigned long length) override
    {
        if (length > (1ul << 20)) {
            CloseConnection();
            return;
        }
        body_.resize(std::max<unsigned long>(length, 1));
        ReceiveMessage(body_.data());
    }

    void MessageReceived(int type, char* data, unsigned long length) override
    {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        if (onMessage)
            onMessage(type, data, length);
        else
            messages.emplace_back(type, std::string(data, length));
        ReceiveHeader();
        --depth;
    }

private:
    std::vector<char> body_;
};

// An ACE reactor on `Impl` with the reactor binding.
template <class Impl>
struct ReactorLoop {
    using Endpoint = AceEndpoint;
    static constexpr bool kBinding = true;

    Impl impl;
    ACE_Reactor reactor{&impl};
    std::vector<int> accepted_;
    std::unique_ptr<ReactorListener> listener;  // before the reactor goes
    std::vector<int>& accepted() { return accepted_; }

    RunUntilFn Runner(seconds limit = 5s)
    {
        return [this, limit](const std::function<bool()>& done) {
            const auto deadline = steady_clock::now() + limit;
            while (!done()) {
                if (steady_clock::now() > deadline)
                    return false;
                ACE_Time_Value wait(0, 10000);
                reactor.handle_events(wait);
            }
            return true;
        };
    }
    std::unique_ptr<AceEndpoint> NewEndpoint() { return std::make_unique<AceEndpoint>(&reactor); }

    template <class F>
    void EachEndpoint(F f)
    {
        AceEndpoint e(&reactor);
        f(e, [&] { e.CloseConnection(); });
    }
    void ExpectNothingWatched() {}
    static std::vector<std::string> Described(int error) { return {AceErrnoRecord(error)}; }

    int Listen()
    {
        listener = std::make_unique<ReactorListener>(&reactor, [this](int s) { accepted_.push_back(s); });
        return listener->Listen();
    }
    // The binding's own blocking connector.
    int Connect(AceEndpoint& client, int port)
    {
        return client.Connect(static_cast<int>(inet_addr("127.0.0.1")), port);
    }
    void StopListening() { EXPECT_EQ(0, listener->errors()); }
};

enum class Driver { Plain, AceSelect, AceDevPoll, AceEngine };

template <class H>
struct Use {
    using type = H;
};

// Runs f(Use<H>{}) with the harness type of `d`.
template <class F>
void WithDriver(Driver d, F f)
{
    switch (d) {
    case Driver::Plain:
        return f(Use<PlainLoop>{});
    case Driver::AceSelect:
        return f(Use<ReactorLoop<ACE_Select_Reactor>>{});
    case Driver::AceDevPoll:
        return f(Use<ReactorLoop<ACE_Dev_Poll_Reactor>>{});
    case Driver::AceEngine:
        return f(Use<ReactorLoop<IPC_AceReactorImpl>>{});
    }
}

class Faults : public ::testing::TestWithParam<Driver> {};

TEST_P(Faults, PeerThatResetsOrClosesInTheMiddleOfAMessage)
{
    WithDriver(GetParam(), [](auto use) {
        using H = typename decltype(use)::type;
        for (const auto& c : PeerGoneCases(H::kBinding)) {
            H h;
            h.EachEndpoint([&](auto& e, auto) { CheckPeerGone(c, e, h.Runner()); });
            h.ExpectNothingWatched();
        }
    });
}

TEST_P(Faults, WritingToAPeerThatHasGoneIsAnErrorReturnNotASignal)
{
    WithDriver(GetParam(), [](auto use) {
        using H = typename decltype(use)::type;
        for (bool reset : {false, true}) {
            H h;
            h.EachEndpoint(
                [&](auto& e, auto closeNow) { CheckWriteToGonePeer(reset, e, h.Runner(), H::Described, closeNow); });
        }
    });
}

// A peer that has queued a large backlog of small messages before the
// receiver starts; the receiver asks for each next header from inside
// MessageReceived. Every message arrives and the nesting stays bounded.
TEST_P(Faults, MillionQueuedMessagesNestBoundedly)
{
    WithDriver(GetParam(), [](auto use) {
        using H = typename decltype(use)::type;
        const std::uint32_t count = static_cast<std::uint32_t>(Scaled(1000000, 1000));
        const std::string stream = NumberedStream(count);

        H h;
        auto receiver = h.NewEndpoint();
        TcpPair pair;
        NumberedCheck check;
        receiver->onMessage = [&](int type, const char* data, unsigned long length) { check(type, data, length); };
        const int writer = pair.b();
        std::thread peer([&] { WriteAll(writer, stream.data(), stream.size()); });
        ASSERT_NO_FATAL_FAILURE(WaitForBacklog(pair.a(), writer, 256 * 1024, stream.size()));
        ASSERT_EQ(0, receiver->SetSock(pair.releaseA()));
        ASSERT_EQ(0, receiver->ReceiveHeader());
        const bool done = h.Runner(240s)([&] { return check.next == count || !receiver->errors.empty(); });
        receiver->CloseConnection();
        peer.join();
        ASSERT_TRUE(done);
        EXPECT_TRUE(receiver->errors.empty());
        EXPECT_EQ(count, check.next);
        EXPECT_TRUE(check.intact);
        EXPECT_LE(receiver->maxDepth, 4 * Com_INetDevice::kMaxPendingChain);
    });
}

// Each cycle connects to a listening endpoint on the same loop, exchanges a
// message each way and closes both ends; the descriptor count must come back
// to where it was.
TEST_P(Faults, ConnectExchangeCloseCyclesLeakNoDescriptor)
{
    WithDriver(GetParam(), [](auto use) {
        using H = typename decltype(use)::type;
        H h;
        const int port = h.Listen();
        ASSERT_GT(port, 0);
        auto client = h.NewEndpoint();
        auto server = h.NewEndpoint();
        const RunUntilFn run = h.Runner();
        server->onMessage = [&](int type, const char* data, unsigned long length) {
            server->messages.emplace_back(type, std::string(data, length));
            server->TransmitMessage(type + 1, "pong", 4);
        };
        std::vector<int>& accepted = h.accepted();
        const int before = OpenDescriptorCount();
        const int cycles = Scaled(1000, 10);
        for (int i = 0; i < cycles; ++i) {
            ASSERT_EQ(0, h.Connect(*client, port));
            ASSERT_TRUE(run([&] { return !accepted.empty(); }));
            ASSERT_EQ(0, server->SetSock(static_cast<SOCKET>(accepted.back())));
            accepted.clear();
            client->messages.clear();
            server->messages.clear();
            ASSERT_EQ(0, server->ReceiveHeader());
            ASSERT_EQ(0, client->ReceiveHeader());
            const std::string ping = "ping " + std::to_string(i);
            ASSERT_EQ(0, client->TransmitMessage(i, ping.data(), ping.size()));
            ASSERT_TRUE(run([&] { return !client->messages.empty() || !client->errors.empty(); }));
            ASSERT_EQ(1u, server->messages.size());
            EXPECT_EQ(ping, server->messages[0].second);
            EXPECT_EQ((std::pair<int, std::string>(i + 1, "pong")), client->messages[0]);
            ASSERT_TRUE(run([&] { return server->IsTransmittingMsg() == 0; }));
            client->CloseConnection();
            server->CloseConnection();
        }
        EXPECT_TRUE(client->errors.empty());
        EXPECT_TRUE(server->errors.empty());
        EXPECT_EQ(before, OpenDescriptorCount());
        h.StopListening();
    });
}

std::string DriverName(const ::testing::TestParamInfo<Driver>& i)
{
    static const char* const names[] = {"Plain", "AceSelect", "AceDevPoll", "AceEngine"};
    return names[static_cast<int>(i.param)];
}

INSTANTIATE_TEST_SUITE_P(Drivers, Faults,
                         ::testing::Values(Driver::Plain, Driver::AceSelect, Driver::AceDevPoll,
                                           Driver::AceEngine),
                         DriverName);

// A queued close behind many messages and a reader that takes small bites:
// every message arrives intact and in order, then the end of stream.
TEST(PlainFaults, SlowReaderGetsEveryQueuedMessageThenEndOfStream)
{
    Vsk_EventLoop loop;
    LoopQ sender(loop);
    TcpPair pair;
    int small = 16384;
    ::setsockopt(pair.a(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(pair.b(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SetNonBlocking(pair.b(), true);
    // Non-blocking, so that a full socket turns into would-block and the
    // reader in this thread gets its turn.
    SetNonBlocking(pair.a(), true);
    ASSERT_EQ(0, sender.SetSock(pair.releaseA()));

    const int count = Scaled(2000, 20);
    std::mt19937 random(7);
    std::vector<std::size_t> sizes;
    for (int i = 0; i < count; ++i)
        sizes.push_back(4 + random() % 12000);
    LogCapture log(3);
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(0, Send(sender, 1000 + i, NumberedBody(static_cast<std::uint32_t>(i), sizes[i])));
    sender.CloseConnection();
    EXPECT_EQ(0, sender.IsConnectionClosed());

    Deframer reader;
    bool eof = false;
    char bite[700];
    // Each round: one loop iteration, then at most one small read.
    for (int round = 0; round < 2000000 && !eof; ++round) {
        loop.RunOnce(0);
        ssize_t n = ::recv(pair.b(), bite, sizeof bite, 0);
        if (n == 0)
            eof = true;
        else if (n > 0)
            ASSERT_TRUE(reader.Feed(bite, static_cast<std::size_t>(n)));
        else if (errno == EAGAIN)
            WaitFor(pair.b(), POLLIN, 1);
        else
            FAIL() << "recv errno " << errno;
    }
    ASSERT_TRUE(eof);
    EXPECT_TRUE(reader.pending.empty());
    ASSERT_EQ(static_cast<std::size_t>(count), reader.messages.size());
    for (int i = 0; i < count; ++i) {
        const auto& m = reader.messages[i];
        ASSERT_EQ(1000 + i, m.first);
        ASSERT_EQ(sizes[i], m.second.size());
        ASSERT_TRUE(NumberedBodyIntact(m.second.data(), m.second.size(), static_cast<std::uint32_t>(i))) << i;
    }
    EXPECT_EQ(1, sender.IsConnectionClosed());
    EXPECT_EQ(0u, sender.QueuedRequests());
    EXPECT_TRUE(sender.errors.empty());
    EXPECT_TRUE(log.records().empty());
}

}  // namespace

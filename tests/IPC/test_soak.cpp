// Soak: about 200 connections under one ACE reactor exchange messages of
// random sizes for a bounded time while connections are opened and closed at
// random. Every message a client was told was transmitted, on a connection
// it closed gracefully, must reach the server intact and in order.
//
// Two ways of closing are mixed: a quiet connection (the server never
// writes) is closed by the client right after a MessageTransmitted, with its
// last messages possibly still on the way; a chatty connection (the server
// acknowledges what it receives) ends with a goodbye each way, then the
// client's close, so that no late acknowledgement meets a closed socket.
// IPC_TEST_SCALE shortens the run and thins the connections.
#include "support/AceSupport.h"
#include "support/HardSupport.h"
#include "support/TestSupport.h"

#include "IPC/IPC_AceInterface.h"
#include "IPC/IPC_Errors.h"

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <vector>

using namespace ipctest;
using namespace std::chrono;

namespace {

constexpr int kData = 1;
constexpr int kGoodbye = 2;
constexpr int kAck = 3;
constexpr std::uint32_t kBodyHeader = 16;  // id, sequence, size, checksum

struct Ledger {
    bool quiet = false;
    std::uint64_t transmitted = 0;  // data messages the client saw transmitted
    std::uint64_t delivered = 0;    // intact data messages the server received
    bool closedGracefully = false;
    bool serverDone = false;
};

struct World {
    std::map<std::uint32_t, Ledger> ledger;
    std::vector<std::string> problems;
    std::mt19937 random{20261223};
    void problem(const std::string& p)
    {
        if (problems.size() < 20)
            problems.push_back(p);
    }
};

std::uint32_t Checksum(const char* p, std::size_t n)
{
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
    return h;
}

std::uint32_t RandomSize(std::mt19937& random)
{
    const unsigned pick = random() % 100;
    const std::uint32_t limit = pick < 70 ? 256 : pick < 95 ? 8192 : 128 * 1024;
    return kBodyHeader + random() % limit;
}

// Common part: records failures, refuses oversized bodies, asks for the
// next header after every body.
class SoakEnd : public IPC_AceInterface {
public:
    SoakEnd(ACE_Reactor* reactor, World& world) : IPC_AceInterface(reactor), world_(world) {}
    ~SoakEnd() override = default;
    bool finished = false;

    // Both ends of every connection share the reactor's thread: a blocking
    // write into a full socket would wait for a reader that cannot run.
    void MakeNonBlocking() { SetNonBlocking(static_cast<int>(GetSocket()), true); }

protected:
    void HeaderReceived(int, unsigned long length) override
    {
        if (length > (1ul << 20)) {
            world_.problem("oversized body announced");
            CloseConnection();
            return;
        }
        in_.resize(std::max<unsigned long>(length, 1));
        ReceiveMessage(in_.data());
    }

    World& world_;
    std::vector<char> in_;
    std::vector<char> out_;  // the body in flight; stays until transmitted
};

class SoakServer : public SoakEnd {
public:
    using SoakEnd::SoakEnd;

protected:
    void MessageReceived(int type, char* data, unsigned long length) override
    {
        if (type == kGoodbye) {
            goodbye_ = true;
            reply();
        } else if (type != kData || length < kBodyHeader) {
            world_.problem("unexpected message at the server");
        } else {
            const std::uint32_t id = Get32(data);
            if (id_ == 0)
                id_ = id;
            Ledger& l = world_.ledger[id_];
            if (id != id_ || Get32(data + 4) != l.delivered || Get32(data + 8) != length ||
                Get32(data + 12) != Checksum(data + kBodyHeader, length - kBodyHeader))
                world_.problem("corrupt or misordered message on connection " + std::to_string(id_));
            else
                ++l.delivered;
            if (!l.quiet) {
                owed_ = true;
                reply();
            }
        }
        ReceiveHeader();
    }

    void MessageTransmitted() override { reply(); }

    void Error() override
    {
        const unsigned long code = VskGError.Get();
        IPC_AceInterface::Error();
        // The client's graceful close is an end of stream between messages.
        if (code != IPC_ERR_BROKEN_SOCKET)
            world_.problem("server error " + std::to_string(code));
        if (id_ != 0)
            world_.ledger[id_].serverDone = true;
        finished = true;
        CloseConnection();
    }

private:
    // One acknowledgement covers everything received so far; after the
    // client's goodbye only the goodbye answer goes out.
    void reply()
    {
        if (IsTransmittingMsg() || IsConnectionClosed() || byeSent_)
            return;
        if (goodbye_) {
            byeSent_ = true;
            TransmitMessage(kGoodbye, nullptr, 0);
        } else if (owed_) {
            owed_ = false;
            out_.clear();
            std::string ack;
            Put32(ack, static_cast<std::uint32_t>(world_.ledger[id_].delivered));
            out_.assign(ack.begin(), ack.end());
            TransmitMessage(kAck, out_.data(), out_.size());
        }
    }

    std::uint32_t id_ = 0;
    bool owed_ = false;
    bool goodbye_ = false;
    bool byeSent_ = false;
};

class SoakClient : public SoakEnd {
public:
    SoakClient(ACE_Reactor* reactor, World& world, std::uint32_t id, bool quiet)
        : SoakEnd(reactor, world), id_(id)
    {
        world_.ledger[id].quiet = quiet;
    }

    using IPC_AceInterface::Connect;

    void Start()
    {
        ReceiveHeader();
        send_next();
    }

    // Closes at the next opportunity: a quiet connection after the message
    // in flight, a chatty one after the goodbyes.
    void RequestClose()
    {
        closing_ = true;
        if (!IsTransmittingMsg())
            send_next();
    }

protected:
    void MessageReceived(int type, char* data, unsigned long length) override
    {
        Ledger& l = world_.ledger[id_];
        if (type == kGoodbye) {
            if (!byeSent_)
                world_.problem("goodbye before the client's");
            finish();
            return;
        }
        if (type != kAck || length != 4 || l.quiet || Get32(data) < lastAck_ || Get32(data) > l.transmitted)
            world_.problem("bad acknowledgement on connection " + std::to_string(id_));
        else
            lastAck_ = Get32(data);
        ReceiveHeader();
    }

    void MessageTransmitted() override
    {
        if (!byeSent_)
            ++world_.ledger[id_].transmitted;
        if (world_.random() % 400 == 0)
            closing_ = true;
        send_next();
    }

    void Error() override
    {
        world_.problem("client error " + std::to_string(VskGError.Get()));
        IPC_AceInterface::Error();
        finished = true;
        CloseConnection();
    }

private:
    void send_next()
    {
        if (finished || IsTransmittingMsg() || byeSent_)
            return;
        Ledger& l = world_.ledger[id_];
        if (closing_) {
            if (l.quiet) {
                finish();
            } else {
                byeSent_ = true;
                TransmitMessage(kGoodbye, nullptr, 0);
            }
            return;
        }
        const std::uint32_t size = RandomSize(world_.random);
        std::string b;
        Put32(b, id_);
        Put32(b, static_cast<std::uint32_t>(l.transmitted));
        Put32(b, size);
        b.resize(size);
        for (std::uint32_t i = kBodyHeader; i < size; ++i)
            b[i] = static_cast<char>(world_.random());
        const std::uint32_t sum = Checksum(b.data() + kBodyHeader, size - kBodyHeader);
        Store32(&b[12], sum);
        out_.assign(b.begin(), b.end());
        TransmitMessage(kData, out_.data(), out_.size());
    }

    void finish()
    {
        world_.ledger[id_].closedGracefully = true;
        finished = true;
        CloseConnection();
    }

    std::uint32_t id_;
    bool closing_ = false;
    bool byeSent_ = false;
    std::uint32_t lastAck_ = 0;
};

template <class T>
void Reap(std::vector<std::unique_ptr<T>>& v)
{
    for (std::size_t i = 0; i < v.size();) {
        if (v[i]->finished) {
            v[i] = std::move(v.back());
            v.pop_back();
        } else {
            ++i;
        }
    }
}

TEST(Soak, ConnectionsComeAndGoAndNoTransmittedMessageIsLost)
{
    const int target = Scaled(200, 10);
    const auto duration = milliseconds(static_cast<long>(20000 * TestScale()));
    World world;
    // Each server's end of stream is a logged failure; kept off the output.
    LogCapture log(3);
    ACE_Select_Reactor impl;
    ACE_Reactor reactor(&impl);
    // Write notifications keep coming while messages flow; a bound on those
    // handled per iteration lets the loop below open and close connections.
    reactor.max_notify_iterations(64);
    const int descriptorsBefore = OpenDescriptorCount();
    std::vector<std::unique_ptr<SoakServer>> servers;
    std::vector<std::unique_ptr<SoakClient>> clients;
    std::vector<int> accepted;
    std::uint32_t nextId = 1;
    std::uint64_t opened = 0;
    {
        ReactorListener listener(&reactor, [&](int s) { accepted.push_back(s); });
        const int port = listener.Listen();
        ASSERT_GT(port, 0);
        auto pump = [&] {
            ACE_Time_Value wait(0, 2000);
            reactor.handle_events(wait);
            for (int s : accepted) {
                servers.push_back(std::make_unique<SoakServer>(&reactor, world));
                servers.back()->SetSock(static_cast<SOCKET>(s));
                servers.back()->MakeNonBlocking();
                servers.back()->ReceiveHeader();
            }
            accepted.clear();
            // Destroyed only here, outside their own callbacks; their close
            // withdrew everything the reactor held for them.
            Reap(servers);
            Reap(clients);
        };

        const auto end = steady_clock::now() + duration;
        while (steady_clock::now() < end && world.problems.empty()) {
            while (static_cast<int>(clients.size()) < target) {
                const bool quiet = world.random() % 2 == 0;
                clients.push_back(std::make_unique<SoakClient>(&reactor, world, nextId++, quiet));
                ASSERT_EQ(0, clients.back()->Connect(static_cast<int>(inet_addr("127.0.0.1")), port));
                clients.back()->MakeNonBlocking();
                clients.back()->Start();
                ++opened;
            }
            if (world.random() % 2 == 0)
                clients[world.random() % clients.size()]->RequestClose();
            pump();
        }
        for (auto& c : clients)
            c->RequestClose();
        const auto drainEnd = steady_clock::now() + seconds(60);
        while ((!clients.empty() || !servers.empty()) && steady_clock::now() < drainEnd)
            pump();
        EXPECT_TRUE(clients.empty());
        EXPECT_TRUE(servers.empty());
        // Anything still open is closed before its reactor goes.
        for (auto& c : clients)
            c->CloseConnection();
        for (auto& s : servers)
            s->CloseConnection();
        clients.clear();
        servers.clear();
    }

    std::uint64_t sent = 0, delivered = 0, lost = 0, graceful = 0;
    for (const auto& [id, l] : world.ledger) {
        sent += l.transmitted;
        delivered += l.delivered;
        if (l.closedGracefully) {
            ++graceful;
            lost += l.transmitted - std::min(l.transmitted, l.delivered);
            EXPECT_TRUE(l.serverDone) << "connection " << id << " never ended at the server";
        }
        EXPECT_LE(l.delivered, l.transmitted) << "connection " << id;
    }
    std::printf("soak: %llu connections (%llu closed gracefully), messages sent %llu, delivered %llu, lost %llu\n",
                static_cast<unsigned long long>(opened), static_cast<unsigned long long>(graceful),
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(delivered),
                static_cast<unsigned long long>(lost));
    for (const auto& p : world.problems)
        ADD_FAILURE() << p;
    EXPECT_EQ(0u, lost);
    EXPECT_EQ(opened, graceful);
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(descriptorsBefore, OpenDescriptorCount());
}

}  // namespace

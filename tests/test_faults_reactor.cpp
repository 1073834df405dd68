// The fault scenarios of the plain-loop tests under an ACE reactor, through
// the reactor binding: peers that reset or close in the middle of a message,
// writes to a peer that has gone, a backlog of a million messages, and
// connect cycles through the binding's own connector without descriptor
// leaks. The binding's Error() adds its description of each code.
#include "support/AceSupport.h"
#include "support/HardFaults.h"
#include "support/HardSupport.h"
#include "support/TestSupport.h"

#include "IPC/IPC_AceInterface.h"

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <thread>

using namespace ipctest;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// The reactor-driven counterpart of LoopEndpoint.
class AceEndpoint : public IPC_AceInterface {
public:
    explicit AceEndpoint(ACE_Reactor* reactor) : IPC_AceInterface(reactor) {}
    ~AceEndpoint() override = default;

    using IPC_AceInterface::Connect;

    // Filled only while onMessage is unset. A handler that wants the messages kept as well has to
    // append them itself, as the server of the connect cycles does.
    std::vector<std::pair<int, std::string>> messages;
    std::vector<unsigned long> errors;
    int transmitted = 0;
    // Counts the MessageReceived calls now on the stack; maxDepth keeps the highest value reached.
    int depth = 0;
    int maxDepth = 0;
    std::function<void(int, const char*, unsigned long)> onMessage;
    std::function<void()> onError;

protected:
    void Error() override
    {
        // The code is recorded before the base class runs, so nothing done there can change what
        // the test sees. onError comes last and finds the entry already in errors.
        errors.push_back(VskGError.Get());
        IPC_AceInterface::Error();
        if (onError)
            onError();
    }

    void HeaderReceived(int, unsigned long length) override
    {
        // Exactly 1048576 bytes is still accepted. Above that the connection is closed and no body
        // is asked for, so a corrupt length cannot cause a huge allocation.
        if (length > (1ul << 20)) {
            CloseConnection();
            return;
        }
        // An empty message still gets one byte, so data() points at real storage. The buffer is a
        // member because it must outlive this call, until the body has arrived.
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
        // Asking for the next header can deliver the next message from inside this call, which is
        // why depth is lowered only afterwards. It must also follow the handler, since a new
        // header resizes body_ and would overwrite data still in use.
        ReceiveHeader();
        --depth;
    }

    void MessageTransmitted() override { ++transmitted; }

private:
    std::vector<char> body_;
};

// The returned function holds the reactor by reference, so the reactor must outlive it. The limit
// starts anew at each call of that function, and done() is tested before the deadline, so a
// condition already met counts even when time is up.
RunUntilFn ReactorRunner(ACE_Reactor& reactor, seconds limit = 5s)
{
    return [&reactor, limit](const std::function<bool()>& done) {
        const auto deadline = steady_clock::now() + limit;
        while (!done()) {
            if (steady_clock::now() > deadline)
                return false;
            // Built anew on each pass, because handle_events reduces the value by the time it
            // spent. At 10 ms, done() and the deadline are looked at regularly even when no event
            // comes.
            ACE_Time_Value wait(0, 10000);
            reactor.handle_events(wait);
        }
        return true;
    };
}

TEST(ReactorFaults, PeerThatResetsOrClosesInTheMiddleOfAMessage)
{
    // The reactor uses this implementation without owning it, so it is declared first and
    // destroyed last.
    ACE_Select_Reactor impl;
    ACE_Reactor reactor(&impl);
    for (const auto& c : PeerGoneCases(true)) {
        AceEndpoint e(&reactor);
        CheckPeerGone(c, e, ReactorRunner(reactor));
    }
}

TEST(ReactorFaults, WritingToAPeerThatHasGoneIsAnErrorReturnNotASignal)
{
    ACE_Select_Reactor impl;
    ACE_Reactor reactor(&impl);
    auto described = [](int error) { return std::vector<std::string>{A7(error)}; };
    for (bool reset : {false, true}) {
        AceEndpoint e(&reactor);
        CheckWriteToGonePeer(reset, e, ReactorRunner(reactor), described, [&] { e.CloseConnection(); });
    }
}

TEST(ReactorFaults, MillionQueuedMessagesNestBoundedly)
{
    const std::uint32_t count = static_cast<std::uint32_t>(Scaled(1000000, 1000));
    const std::string stream = NumberedStream(count);

    ACE_Select_Reactor impl;
    ACE_Reactor reactor(&impl);
    AceEndpoint receiver(&reactor);
    TcpPair pair;
    NumberedCheck check;
    receiver.onMessage = [&](int type, const char* data, unsigned long length) { check(type, data, length); };
    const int writer = pair.b();
    // Written from a second thread because a stream larger than the socket buffers blocks its
    // writer until the receiver reads.
    std::thread peer([&] { WriteAll(writer, stream.data(), stream.size()); });
    WaitForBacklog(pair.a(), 256 * 1024, stream.size());
    ASSERT_EQ(0, receiver.SetSock(pair.releaseA()));
    ASSERT_EQ(0, receiver.ReceiveHeader());
    // The outcome is stored, not asserted here: returning before join() would destroy a joinable
    // thread and end the process.
    const bool done = ReactorRunner(reactor, 240s)([&] { return check.next == count || !receiver.errors.empty(); });
    // Closing first makes a writer that is still blocked fail, so that join() can return after a
    // timeout.
    receiver.CloseConnection();
    peer.join();
    ASSERT_TRUE(done);
    EXPECT_TRUE(receiver.errors.empty());
    EXPECT_EQ(count, check.next);
    EXPECT_TRUE(check.intact);
    EXPECT_LE(receiver.maxDepth, 4 * Com_INetDevice::kMaxPendingChain);
}

// Each cycle connects through the binding's blocking connector to a
// listening endpoint on the same reactor, exchanges a message each way and
// closes both ends; the descriptor count must come back to where it was.
TEST(ReactorFaults, ConnectExchangeCloseCyclesLeakNoDescriptor)
{
    ACE_Select_Reactor impl;
    ACE_Reactor reactor(&impl);
    AceEndpoint client(&reactor);
    AceEndpoint server(&reactor);
    std::vector<int> accepted;
    ReactorListener listener(&reactor, [&](int s) { accepted.push_back(s); });
    const int port = listener.Listen();
    ASSERT_GT(port, 0);
    const RunUntilFn run = ReactorRunner(reactor);
    server.onMessage = [&](int type, const char* data, unsigned long length) {
        server.messages.emplace_back(type, std::string(data, length));
        server.TransmitMessage(type + 1, "pong", 4);
    };
    // Taken once the reactor and listener exist, so their descriptors are in both counts.
    const int before = OpenDescriptorCount();
    const int cycles = Scaled(1000, 10);
    for (int i = 0; i < cycles; ++i) {
        // This returns before the reactor has run the listener, as the kernel completes the
        // handshake on its own. The accepted socket turns up in the run that follows.
        ASSERT_EQ(0, client.Connect(static_cast<int>(inet_addr("127.0.0.1")), port));
        ASSERT_TRUE(run([&] { return !accepted.empty(); }));
        ASSERT_EQ(0, server.SetSock(static_cast<SOCKET>(accepted.back())));
        accepted.clear();
        client.messages.clear();
        server.messages.clear();
        ASSERT_EQ(0, server.ReceiveHeader());
        ASSERT_EQ(0, client.ReceiveHeader());
        const std::string ping = "ping " + std::to_string(i);
        // Cycle 7 sends type 7 with "ping 7" and expects type 8 with "pong". The string lives to
        // the end of the cycle, past the transmission.
        ASSERT_EQ(0, client.TransmitMessage(i, ping.data(), ping.size()));
        ASSERT_TRUE(run([&] { return !client.messages.empty() || !client.errors.empty(); }));
        ASSERT_EQ(1u, server.messages.size());
        EXPECT_EQ(ping, server.messages[0].second);
        EXPECT_EQ((std::pair<int, std::string>(i + 1, "pong")), client.messages[0]);
        // The client can hold the reply before the server has finished its own transmit
        // bookkeeping, so closing waits for that.
        ASSERT_TRUE(run([&] { return server.IsTransmittingMsg() == 0; }));
        client.CloseConnection();
        server.CloseConnection();
    }
    EXPECT_TRUE(client.errors.empty());
    EXPECT_TRUE(server.errors.empty());
    EXPECT_EQ(0, listener.errors());
    EXPECT_EQ(before, OpenDescriptorCount());
}

}  // namespace

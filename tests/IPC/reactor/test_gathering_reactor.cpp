// The gathering device under the library's own reactor: a transmission of
// IPC_AceReactor reads ahead and gathers as on the plain loop, input read
// ahead past the nesting bound still reaches handle_input (the engine
// reports it through the reactor's listener, no readiness comes from the
// kernel for it), and gathered bytes pending at a close reach a slow reader
// before the end of stream. Switched off on the reactor's loop, the
// transmission reads and writes exactly as under ACE's own reactors.
#include "IPC/IPC_AceInterface.h"
#include "IPC/IPC_AceReactor.h"

#include <ace/Event_Handler.h>
#include "framework/Vsk_EventLoop.h"
#include "framework/engine/Vsk_EventLoopProbe.h"
#include "support/AceBodyReader.h"
#include "support/AceSupport.h"
#include "support/HardSupport.h"
#include "support/TestSupport.h"
#include "support/Wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

using namespace ipctest;

namespace {

class Receiver : public AceBodyReader {
public:
    explicit Receiver(ACE_Reactor* reactor) : AceBodyReader(reactor) {}

    NumberedCheck check;
    int unreadAtFirst = -1;
    // Receiving stops after this many messages, until Resume(); at the stop
    // stopSend, when not empty, goes out as one message.
    std::uint32_t stopAfter = ~0u;
    std::string stopSend;

    void Resume()
    {
        stopAfter = ~0u;
        ReceiveHeader();
    }

protected:
    void MessageReceived(int type, char* data, unsigned long length) override
    {
        check(type, data, length);
        if (check.next == 1)
            unreadAtFirst = static_cast<int>(Unread(static_cast<int>(GetSocket())));
        if (check.next != stopAfter)
            ReceiveHeader();
        else if (!stopSend.empty())
            TransmitMessage(1, stopSend.data(), stopSend.size());
    }
};

// Resumes a receiver from inside the input event of another socket, when a
// byte arrives there.
class Trigger : public ACE_Event_Handler {
public:
    Trigger(ACE_Reactor* reactor, int fd, Receiver& receiver)
        : ACE_Event_Handler(reactor), fd_(fd), receiver_(receiver)
    {
    }
    ACE_HANDLE get_handle() const override { return fd_; }
    int handle_input(ACE_HANDLE) override
    {
        char c;
        if (::recv(fd_, &c, 1, 0) == 1)
            receiver_.Resume();
        return 0;
    }

private:
    int fd_;
    Receiver& receiver_;
};

// Sends `count` numbered messages one after another, each started from the
// completion of the one before, and closes after the last completion.
class Sender : public AceProbe {
public:
    Sender(ACE_Reactor* reactor, std::uint32_t count, std::size_t size) : AceProbe(reactor), count_(count), size_(size)
    {
    }

    int Start() { return send_next(); }

    bool closed = false;

protected:
    void MessageTransmitted() override
    {
        if (next_ < count_) {
            send_next();
            return;
        }
        // The last message counts as handed to the socket: the device may
        // still hold it.
        closed = true;
        CloseConnection();
    }

private:
    int send_next()
    {
        body_ = NumberedBody(next_, size_);
        const int type = static_cast<int>(next_ & 0x7fff);
        ++next_;
        return TransmitMessage(type, body_.data(), body_.size());
    }

    const std::uint32_t count_;
    const std::size_t size_;
    std::uint32_t next_ = 0;
    std::string body_;
};

// Reads frames of NumberedBody bodies from fd in small reads with pauses,
// up to the end of stream.
struct SlowReader {
    std::uint32_t messages = 0;
    bool intact = true;
    // Also read by the reactor's thread while this one runs.
    std::atomic<bool> endOfStream{false};
    std::atomic<int> error{0};

    void Run(int fd)
    {
        Deframer frames;
        char chunk[4096];
        int reads = 0;
        for (;;) {
            if (++reads % 8 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!WaitFor(fd, POLLIN, 30000)) {
                error = ETIMEDOUT;
                return;
            }
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0) {
                error = errno;
                return;
            }
            if (n == 0) {
                endOfStream = true;
                return;
            }
            if (!frames.Feed(chunk, static_cast<std::size_t>(n))) {
                intact = false;
                return;
            }
            for (const auto& m : frames.messages) {
                intact = intact && m.first == static_cast<int>(messages & 0x7fff) &&
                         NumberedBodyIntact(m.second.data(), m.second.size(), messages);
                ++messages;
            }
            frames.messages.clear();
        }
    }
};

}  // namespace

TEST(GatheringReactor, ReadAheadInputPastTheNestingBoundReachesHandleInput)
{
    const struct {
        const char* scenario;
        bool gathering;
    } cases[] = {
        {"gathering device: the whole backlog read ahead at the first read", true},
        {"gathering switched off on the reactor's loop: reads only what it asks for", false},
    };
    // Far more messages than one chain of immediate input events serves.
    constexpr std::uint32_t kMessages = 40 * Com_INetDevice::kMaxPendingChain;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        const std::string stream = NumberedStream(kMessages);
        const int rest = static_cast<int>(stream.size() - Frame(0, NumberedBody(0, 4)).size());
        std::uint32_t delivered = 0;
        bool intact = false;
        int unreadAtFirst = -1;
        int errors = -1;
        Vsk_EventLoopProbe::DeviceStatistics stats;
        // A thread of its own, so that no loop of another test is in it.
        std::thread([&] {
            IPC_AceReactor reactor;
            reactor.Loop().SetGatheringDevices(c.gathering);
            TcpPair pair;
            ASSERT_NO_FATAL_FAILURE(WriteBacklog(pair, stream));
            Receiver r(&reactor);
            ASSERT_EQ(0, r.SetSock(static_cast<SOCKET>(pair.releaseA())));
            ASSERT_EQ(0, r.ReceiveHeader());
            // The peer sends nothing more: once the kernel is empty, only
            // the engine can report what the device holds.
            RunReactorUntil(reactor, [&] { return r.check.next >= kMessages || r.errors != 0; });
            delivered = r.check.next;
            intact = r.check.intact;
            unreadAtFirst = r.unreadAtFirst;
            errors = r.errors;
            stats = Vsk_EventLoopProbe::DeviceStats(reactor.Loop());
            r.CloseConnection();
        }).join();
        EXPECT_EQ(kMessages, delivered);
        EXPECT_TRUE(intact);
        EXPECT_EQ(0, errors);
        if (c.gathering) {
            EXPECT_EQ(0, unreadAtFirst);
            // Every byte came through the device, almost all from its block.
            EXPECT_EQ(static_cast<std::uint64_t>(stream.size()), stats.copiedIn + stats.directIn);
            EXPECT_GE(stats.copiedIn, static_cast<std::uint64_t>(rest));
        } else {
            EXPECT_EQ(rest, unreadAtFirst);
            EXPECT_EQ(0u, stats.copiedIn + stats.directIn + stats.copiedOut + stats.directOut);
        }
    }
}

TEST(GatheringReactor, SlowReaderGetsEveryGatheredByteThenTheEndOfStream)
{
    const struct {
        const char* scenario;
        bool gathering;
    } cases[] = {
        {"gathering device", true},
        {"direct device", false},
    };
    const std::uint32_t messages = static_cast<std::uint32_t>(Scaled(20000, 2000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        TcpPair pair;
        SlowReader reader;
        std::thread readerThread([&] { reader.Run(pair.b()); });
        bool closed = false;
        int errors = -1;
        Vsk_EventLoopProbe::DeviceStatistics stats;
        std::thread([&] {
            IPC_AceReactor reactor;
            reactor.Loop().SetGatheringDevices(c.gathering);
            Sender s(&reactor, messages, 64);
            ASSERT_EQ(0, s.SetSock(static_cast<SOCKET>(pair.releaseA())));
            ASSERT_EQ(0, s.Start());
            // After the close the reactor goes on: the engine still sends
            // what the device held, and closes after the last byte.
            RunReactorUntil(
                reactor, [&] { return reader.endOfStream || reader.error != 0 || !s.errors.empty(); },
                std::chrono::seconds(120));
            closed = s.closed;
            errors = static_cast<int>(s.errors.size());
            stats = Vsk_EventLoopProbe::DeviceStats(reactor.Loop());
        }).join();
        readerThread.join();
        EXPECT_TRUE(closed);
        EXPECT_EQ(0, errors);
        EXPECT_EQ(messages, reader.messages);
        EXPECT_TRUE(reader.intact);
        EXPECT_TRUE(reader.endOfStream);
        EXPECT_EQ(0, reader.error);
        if (c.gathering)
            EXPECT_GT(stats.copiedOut, 0u);
        else
            EXPECT_EQ(0u, stats.copiedOut + stats.directOut);
    }
}

TEST(GatheringReactor, HeldInputReachesAReceiverResumedFromAnotherSocketsEvent)
{
    // The receiver stops with input held by its device and no input asked
    // of the reactor (with nothing asked at all, or with output the peer
    // does not take), then asks again from inside another socket's input
    // event, in the middle of a round. The kernel has nothing more to say:
    // the held input must come from the device or the engine. Where the
    // stop falls in a chain of immediate input events decides which; every
    // place is tried.
    constexpr std::uint32_t kMessages = 8 * Com_INetDevice::kMaxPendingChain;
    const std::string stream = NumberedStream(kMessages);
    // Larger than the socket buffers of the pair: it cannot all go.
    const std::string blocked(16u << 20, 'o');
    for (int sending = 0; sending < 2 && !HasFailure(); ++sending) {
        for (std::uint32_t stop = 1; stop <= 3 * Com_INetDevice::kMaxPendingChain; ++stop) {
            // A scaled-down run (the memory checker's) tries the first stop and
            // those at the chain's boundary, where the source of the held
            // input changes; a full run tries every one.
            const std::uint32_t inChain = stop % Com_INetDevice::kMaxPendingChain;
            if (TestScale() < 1.0 && stop != 1 && inChain != 0 && inChain != 1)
                continue;
            SCOPED_TRACE(std::string(sending ? "blocked output" : "nothing asked") + ", stopped after message " +
                         std::to_string(stop));
            std::uint32_t delivered = 0;
            bool intact = false;
            int errors = -1;
            std::uint64_t copiedIn = 0;
            std::thread([&] {
                IPC_AceReactor reactor;
                TcpPair pair;
                TcpPair trigger;
                ASSERT_NO_FATAL_FAILURE(WriteBacklog(pair, stream));
                Receiver r(&reactor);
                r.stopAfter = stop;
                if (sending)
                    r.stopSend = blocked;
                Trigger t(&reactor, trigger.a(), r);
                ASSERT_EQ(0, reactor.register_handler(&t, ACE_Event_Handler::READ_MASK));
                ASSERT_EQ(0, r.SetSock(static_cast<SOCKET>(pair.releaseA())));
                ASSERT_EQ(0, r.ReceiveHeader());
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                auto pump = [&](const std::function<bool()>& done) {
                    while (!done() && r.errors == 0 && std::chrono::steady_clock::now() < deadline) {
                        ACE_Time_Value wait(0, 10000);
                        reactor.handle_events(wait);
                    }
                };
                pump([&] { return r.check.next >= stop; });
                // Rounds with no input wanted, so that the engine is told.
                for (int i = 0; i < 3; ++i) {
                    ACE_Time_Value wait(0, 1000);
                    reactor.handle_events(wait);
                }
                ASSERT_EQ(stop, r.check.next);
                ASSERT_TRUE(WriteAll(trigger.b(), "x", 1));
                pump([&] { return r.check.next >= kMessages; });
                delivered = r.check.next;
                intact = r.check.intact;
                errors = r.errors;
                copiedIn = Vsk_EventLoopProbe::DeviceStats(reactor.Loop()).copiedIn;
                reactor.remove_handler(&t, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
                r.CloseConnection();
            }).join();
            EXPECT_EQ(kMessages, delivered);
            EXPECT_TRUE(intact);
            EXPECT_EQ(0, errors);
            EXPECT_GT(copiedIn, 0u);
            if (HasFailure())
                break;
        }
    }
}

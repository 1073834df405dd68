// The gathering device under the plain event loop: which device a
// transmission gets, input read ahead, output gathered and handed over at a
// close, a flush the peer refuses, and long bodies that bypass the blocks.
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_ILTransmission.h"
#include "framework/Com_GatheringDevice.h"
#include "framework/device/Vsk_BufferPool.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/engine/Vsk_EventLoopProbe.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_SocketPlatform.h"
#include "support/HardFaults.h"
#include "support/HardSupport.h"
#include "support/DeviceConn.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ipctest;

namespace {

constexpr auto kLimit = std::chrono::seconds(30);

using Conn = ipctest::DeviceConn;

Com_GatheringDevice* GatheringOn(int fd)
{
    Vsk_SocketWrapper wrapper(static_cast<SOCKET>(fd));
    return new Com_GatheringDevice(wrapper);
}

bool RunUntil(Vsk_EventLoop& loop, const std::function<bool()>& done)
{
    return loop.RunUntil(done, std::chrono::duration_cast<std::chrono::milliseconds>(kLimit));
}

// Small buffers on the way from A to B, so that the kernel is soon full and
// the device has to hold output.
void ShrinkBuffers(TcpPair& pair)
{
    int small = 16384;
    ::setsockopt(pair.a(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(pair.b(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// Sends with `next`, again at each transmitted report, until the socket is
// full and the device holds what it cannot take: rounds of 10 ms in which
// neither the kernel took more nor a message went; then stops sending. The
// sender also waits for input, as a connection usually does, so that its
// output goes on without the kernel between messages.
void SendUntilHeld(Vsk_EventLoop& loop, Conn& sender, Com_GatheringDevice& device,
                   const std::function<void()>& next)
{
    ASSERT_EQ(0, sender.ReceiveHeader());
    sender.onTransmitted = next;
    next();
    int transmitted = -1;
    int held = -1;
    int stillRounds = 0;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (stillRounds < 3 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_GE(loop.RunOnce(10), 0);
        const bool still = sender.transmitted == transmitted && device.OutputHeld() == held;
        transmitted = sender.transmitted;
        held = device.OutputHeld();
        stillRounds = still && held > 0 ? stillRounds + 1 : 0;
    }
    ASSERT_EQ(3, stillRounds) << "the kernel never filled";
    ASSERT_GT(device.OutputHeld(), 0);
    sender.onTransmitted = nullptr;
}

}  // namespace

// Create's device: gathering on a thread whose loop has it on, direct on a
// thread without a loop and on a loop that switched it off.
TEST(GatheringDevice, CreateGivesTheGatheringDeviceOnlyWhereALoopDrivesIt)
{
    auto gathers = [] {
        Vsk_SocketWrapper none;
        std::unique_ptr<Com_INetDevice> d(Com_INetDevice::Create(none, Com_INetDevice::PLAIN, false));
        return dynamic_cast<Com_GatheringDevice*>(d.get()) != nullptr;
    };
    {
        Vsk_EventLoop loop;
        EXPECT_TRUE(loop.GatheringDevices());
        EXPECT_TRUE(gathers());
        bool elsewhere = true;
        std::thread([&] { elsewhere = gathers(); }).join();
        EXPECT_FALSE(elsewhere);
        loop.SetGatheringDevices(false);
        EXPECT_FALSE(gathers());
    }
    EXPECT_FALSE(gathers());
}

// Ten messages arrive at once. With read-ahead the first input event takes
// them all from the kernel and the rest are served from the block; the
// direct device leaves in the kernel what it was not asked for yet.
TEST(GatheringDevice, ReadAheadTakesWhatTheKernelHoldsAndServesItInOrder)
{
    const struct {
        const char* scenario;
        bool gathering;
        bool kernelEmptyAfterFirst;
    } cases[] = {
        {"gathering devices", true, true},
        {"direct devices", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        Vsk_EventLoop loop;
        loop.SetGatheringDevices(c.gathering);
        TcpPair pair;
        SetNonBlocking(pair.a(), true);
        std::string stream;
        for (int i = 0; i < 10; ++i)
            stream += Frame(i, NumberedBody(static_cast<std::uint32_t>(i), 50));
        ASSERT_NO_FATAL_FAILURE(WriteBacklog(pair, stream));
        ASSERT_EQ(stream.size(), Unread(pair.a()));

        Conn r(loop);
        std::size_t unreadAtFirst = 1;
        r.onMessage = [&] {
            if (r.bodies.size() == 1)
                unreadAtFirst = Unread(r.fd());
        };
        ASSERT_EQ(0, r.SetSock(static_cast<SOCKET>(pair.releaseA())));
        ASSERT_EQ(0, r.ReceiveHeader());
        ASSERT_TRUE(RunUntil(loop, [&] { return r.bodies.size() == 10; }));
        for (std::uint32_t i = 0; i < 10; ++i)
            EXPECT_TRUE(NumberedBodyIntact(r.bodies[i].data(), r.bodies[i].size(), i)) << i;
        EXPECT_EQ(c.kernelEmptyAfterFirst, unreadAtFirst == 0) << unreadAtFirst;
        EXPECT_TRUE(r.errors.empty());
        r.CloseConnection();
        EXPECT_EQ(0u, loop.WatchCount());
    }
}

// More messages than the nesting bound, all read ahead at once: the chain
// of input events inside the callbacks stays bounded, the loop reports what
// the device still holds without the socket, and every message arrives.
TEST(GatheringDevice, HeldInputIsReportedByTheLoopAfterTheNestingBound)
{
    Vsk_EventLoop loop;
    TcpPair pair;
    SetNonBlocking(pair.a(), true);
    const std::uint32_t count = 2000;
    const std::string stream = NumberedStream(count);
    ASSERT_LT(stream.size(), Vsk_BufferPool::kBlockSize);
    ASSERT_NO_FATAL_FAILURE(WriteBacklog(pair, stream));

    Conn r(loop);
    ASSERT_EQ(0, r.SetSock(static_cast<SOCKET>(pair.releaseA())));
    ASSERT_EQ(0, r.ReceiveHeader());
    ASSERT_TRUE(RunUntil(loop, [&] { return r.bodies.size() == count; }));
    EXPECT_EQ(0u, Unread(r.fd()));
    EXPECT_LE(r.deepest, Com_INetDevice::kMaxPendingChain + 1);
    for (std::uint32_t i = 0; i < count; ++i)
        ASSERT_TRUE(NumberedBodyIntact(r.bodies[i].data(), r.bodies[i].size(), i)) << i;
    r.CloseConnection();
}

// Gathered output still in the device when the sender closes: the loop
// sends all of it to a reader that takes small bites, then a clean end of
// stream, and closes the descriptor it kept.
TEST(GatheringDevice, SlowReaderGetsEveryGatheredByteThenTheEndOfStream)
{
    Vsk_EventLoop loop;
    TcpPair pair;
    ShrinkBuffers(pair);
    SetNonBlocking(pair.a(), true);
    SetNonBlocking(pair.b(), true);
    const int descriptorsBefore = OpenDescriptorCount();

    auto* device = GatheringOn(pair.a());
    Conn sender(loop, device);
    std::vector<std::string> sent;
    auto next = [&] {
        sent.push_back(NumberedBody(static_cast<std::uint32_t>(sent.size()), 4 + sent.size() % 100));
        ASSERT_EQ(0, sender.TransmitMessage(1, sent.back().data(), sent.back().size()));
    };
    ASSERT_NO_FATAL_FAILURE(SendUntilHeld(loop, sender, *device, next));
    const int transmitted = sender.transmitted;
    sender.CloseConnection();
    pair.releaseA();

    Deframer reader;
    bool eof = false;
    int end = 0;
    char bite[700];
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!eof && std::chrono::steady_clock::now() < deadline) {
        loop.RunOnce(0);
        const ssize_t n = ::recv(pair.b(), bite, sizeof bite, 0);
        if (n > 0)
            ASSERT_TRUE(reader.Feed(bite, static_cast<std::size_t>(n)));
        else if (n == 0)
            eof = true;
        else if (!Vsk_IsWouldBlock(errno)) {
            end = errno;
            eof = true;
        }
    }
    EXPECT_TRUE(eof);
    EXPECT_EQ(0, end);
    ASSERT_EQ(static_cast<std::size_t>(transmitted), reader.messages.size());
    for (int i = 0; i < transmitted; ++i)
        ASSERT_EQ(sent[static_cast<std::size_t>(i)], reader.messages[static_cast<std::size_t>(i)].second) << i;
    EXPECT_EQ("", reader.pending);
    EXPECT_EQ(descriptorsBefore - 1, OpenDescriptorCount());
    EXPECT_TRUE(sender.errors.empty());
}

// A peer that resets before the gathered header is flushed: the flush at
// the end of the round fails, and the body's write reports that socket
// error as any write failure.
TEST(GatheringDevice, PeerThatResetsDuringAFlushFailsTheNextWrite)
{
    Vsk_EventLoop loop;
    TcpPair pair;
    SetNonBlocking(pair.a(), true);
    auto* device = GatheringOn(pair.a());
    Conn sender(loop, device);
    ResetClose(pair.releaseB());
    ASSERT_TRUE(WaitFor(pair.a(), POLLERR));

    static const std::string body = "body";
    LogCapture log(3);
    // Send-only: the header completes, OUT is withdrawn and selected anew,
    // so the round ends (and flushes) between the header and the body.
    ASSERT_EQ(0, sender.TransmitMessage(1, body.data(), body.size()));
    ASSERT_TRUE(RunUntil(loop, [&] { return !sender.errors.empty(); }));
    ASSERT_EQ(1u, sender.errors.size());
    const unsigned long code = sender.errors[0];
    EXPECT_TRUE(code == IPC_ERR_OS_BASE + ECONNRESET || code == IPC_ERR_OS_BASE + EPIPE) << code;
    EXPECT_EQ(std::vector<std::string>{SendFailedRecord(static_cast<int>(code - IPC_ERR_OS_BASE))}, Records(log));
    EXPECT_EQ(12u, Vsk_EventLoopProbe::DeviceStats(loop).copiedOut);
    EXPECT_EQ(0u, Vsk_EventLoopProbe::DeviceStats(loop).directOut);
    EXPECT_EQ(0, device->OutputHeld());
    EXPECT_EQ(0, sender.transmitted);
    sender.CloseConnection();
    pair.releaseA();
    EXPECT_EQ(0u, loop.WatchCount());
}

// A 1 MiB body goes from the sender's memory to the socket and from the
// socket to the receiver's buffer: only the header is gathered, and only
// what arrived with the header passes through the read-ahead block.
TEST(GatheringDevice, LongBodyBypassesTheBlocksBothWays)
{
    Vsk_EventLoop loop;
    TcpPair pair;
    SetNonBlocking(pair.a(), true);
    SetNonBlocking(pair.b(), true);
    Conn sender(loop, GatheringOn(pair.a()));
    Conn receiver(loop, GatheringOn(pair.b()));
    const std::string body = NumberedBody(7, 1u << 20);
    ASSERT_EQ(0, receiver.ReceiveHeader());
    ASSERT_EQ(0, sender.TransmitMessage(3, body.data(), body.size()));
    ASSERT_TRUE(RunUntil(loop, [&] { return receiver.bodies.size() == 1 && sender.transmitted == 1; }));
    EXPECT_TRUE(receiver.bodies[0] == body);

    EXPECT_EQ(12u, Vsk_EventLoopProbe::DeviceStats(loop).copiedOut);
    EXPECT_EQ(body.size(), Vsk_EventLoopProbe::DeviceStats(loop).directOut);
    EXPECT_LE(Vsk_EventLoopProbe::DeviceStats(loop).copiedIn, Vsk_BufferPool::kBlockSize);
    EXPECT_GE(Vsk_EventLoopProbe::DeviceStats(loop).directIn, 12 + body.size() - Vsk_BufferPool::kBlockSize);
    EXPECT_EQ(12 + body.size(), Vsk_EventLoopProbe::DeviceStats(loop).copiedIn + Vsk_EventLoopProbe::DeviceStats(loop).directIn);
    EXPECT_TRUE(sender.errors.empty());
    EXPECT_TRUE(receiver.errors.empty());
    sender.CloseConnection();
    receiver.CloseConnection();
    pair.releaseA();
    pair.releaseB();
}

// Blocks are held only while they hold bytes: after an exchange every
// block is back in the loop's pool, and an idle connection holds none.
TEST(GatheringDevice, IdleConnectionsHoldNoBlocks)
{
    Vsk_EventLoop loop;
    TcpPair pair;
    SetNonBlocking(pair.a(), true);
    SetNonBlocking(pair.b(), true);
    Conn a(loop);
    Conn b(loop);
    ASSERT_EQ(0, a.SetSock(static_cast<SOCKET>(pair.releaseA())));
    ASSERT_EQ(0, b.SetSock(static_cast<SOCKET>(pair.releaseB())));
    ASSERT_EQ(0, b.ReceiveHeader());
    std::vector<std::string> sent;
    auto next = [&] {
        if (sent.size() == 500)
            return;
        sent.push_back(NumberedBody(static_cast<std::uint32_t>(sent.size()), 100));
        ASSERT_EQ(0, a.TransmitMessage(1, sent.back().data(), sent.back().size()));
    };
    a.onTransmitted = next;
    next();
    ASSERT_TRUE(RunUntil(loop, [&] { return b.bodies.size() == 500; }));
    loop.RunOnce(0);
    EXPECT_EQ(sent, b.bodies);
    EXPECT_EQ(0u, Vsk_EventLoopProbe::Pool(loop).InUse());
    a.CloseConnection();
    b.CloseConnection();
}

// A peer that never reads: the bytes handed over at the close wait for it
// for the limit, then the connection is reset and the descriptor closed.
TEST(GatheringDevice, PeerThatTakesNothingIsResetAfterTheLimit)
{
    Vsk_EventLoop loop;
    TcpPair pair;
    ShrinkBuffers(pair);
    SetNonBlocking(pair.a(), true);
    const int descriptorsBefore = OpenDescriptorCount();
    auto* device = GatheringOn(pair.a());
    Conn sender(loop, device);
    const std::string body(100, 'x');
    ASSERT_NO_FATAL_FAILURE(SendUntilHeld(loop, sender, *device, [&] {
        ASSERT_EQ(0, sender.TransmitMessage(1, body.data(), body.size()));
    }));
    sender.CloseConnection();
    pair.releaseA();

    const auto bound = Vsk_EventLoop::kOrphanLimit + std::chrono::seconds(20);
    ASSERT_TRUE(loop.RunUntil([&] { return OpenDescriptorCount() == descriptorsBefore - 1; },
                              std::chrono::duration_cast<std::chrono::milliseconds>(bound)));
    ASSERT_TRUE(WaitFor(pair.b(), POLLERR));
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(pair.b(), SOL_SOCKET, SO_ERROR, &error, &length);
    EXPECT_EQ(ECONNRESET, error);
}

// A transmission destroyed with gathered output left its socket open; a new
// one on the same socket sends behind that output, never before it.
TEST(GatheringDevice, OutputHandedOverGoesOutBeforeTheNextDevicesOutput)
{
    Vsk_EventLoop loop;
    TcpPair pair;
    ShrinkBuffers(pair);
    SetNonBlocking(pair.a(), true);
    SetNonBlocking(pair.b(), true);
    std::vector<std::string> sent;
    auto body = [&] { return NumberedBody(static_cast<std::uint32_t>(sent.size()), 4 + sent.size() % 200); };
    {
        auto* device = GatheringOn(pair.a());
        Conn first(loop, device);
        first.onTransmitted = [&] {
            sent.push_back(body());
            ASSERT_EQ(0, first.TransmitMessage(1, sent.back().data(), sent.back().size()));
        };
        ASSERT_EQ(0, first.ReceiveHeader());
        sent.push_back(body());
        ASSERT_EQ(0, first.TransmitMessage(1, sent.back().data(), sent.back().size()));
        // Until more is held than one writable report lets out.
        ASSERT_TRUE(RunUntil(loop, [&] { return device->OutputHeld() > 32 * 1024; }));
        // The message in flight when it goes was never reported transmitted.
        sent.resize(static_cast<std::size_t>(first.transmitted));
    }
    Conn second(loop, GatheringOn(pair.a()));
    const std::size_t handedOver = sent.size();
    second.onTransmitted = [&] {
        if (sent.size() == handedOver + 200)
            return;
        sent.push_back(body());
        ASSERT_EQ(0, second.TransmitMessage(2, sent.back().data(), sent.back().size()));
    };
    sent.push_back(body());
    ASSERT_EQ(0, second.TransmitMessage(2, sent.back().data(), sent.back().size()));

    Deframer reader;
    char bite[4096];
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (reader.messages.size() < handedOver + 200 && std::chrono::steady_clock::now() < deadline) {
        loop.RunOnce(0);
        const ssize_t n = ::recv(pair.b(), bite, sizeof bite, 0);
        if (n > 0) {
            ASSERT_TRUE(reader.Feed(bite, static_cast<std::size_t>(n)));
        }
    }
    ASSERT_EQ(handedOver + 200, reader.messages.size());
    for (std::size_t i = 0; i < reader.messages.size(); ++i) {
        ASSERT_EQ(i < handedOver ? 1 : 2, reader.messages[i].first) << i;
        ASSERT_EQ(sent[i], reader.messages[i].second) << i;
    }
    EXPECT_TRUE(second.errors.empty());
    second.CloseConnection();
    pair.releaseA();
}

// A hook that answers true makes the next round skip its wait, and output
// gathered in the round is held for that round's flush: the rest of a
// message the reactor's write notifications split goes out with its first
// part. Held output must still go out before the loop can block, within a
// few rounds when hooks keep it busy, and at a Stop.
TEST(GatheringDevice, OutputHeldForAZeroWaitRoundGoesOutBeforeTheLoopCanBlock)
{
    enum Hook { ReadyOnce, ReadyOnceBusyPolling, AlwaysReady, ReadyAndStops };
    const struct {
        const char* scenario;
        Hook hook;
    } cases[] = {
        {"a hook ready once", ReadyOnce},
        {"a hook ready once, busy polling", ReadyOnceBusyPolling},
        {"a hook ready in every round", AlwaysReady},
        {"a hook ready that stops the loop", ReadyAndStops},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        Vsk_EventLoop loop;
        if (c.hook == ReadyOnceBusyPolling)
            loop.SetBusyPoll(std::chrono::milliseconds(1));
        TcpPair pair;
        SetNonBlocking(pair.a(), true);
        auto* device = GatheringOn(pair.a());
        Conn watcher(loop, device);
        ASSERT_EQ(0, watcher.ReceiveHeader());  // the socket watched: the device is driven
        std::string sent;
        int calls = 0;
        loop.AddPreWait([&] {
            ++calls;
            const char byte = static_cast<char>('a' + sent.size() % 26);
            if (device->Write(&byte, 1, 0) == 1)
                sent += byte;
            if (c.hook == ReadyAndStops)
                loop.Stop();
            return c.hook == AlwaysReady || calls == 1;
        });
        bool guard = false;
        loop.RunAfter(std::chrono::seconds(30), [&] { guard = true; });

        loop.RunOnce(0);
        if (c.hook == ReadyAndStops) {
            EXPECT_EQ(0, device->OutputHeld());
        } else if (c.hook == AlwaysReady) {
            int flushes = 0;
            for (int round = 0; round < 12; ++round) {
                EXPECT_LE(device->OutputHeld(), 4) << round;
                flushes += device->OutputHeld() == 0;
                loop.RunOnce(0);
            }
            EXPECT_GE(flushes, 2);
        } else {
            EXPECT_EQ(1, device->OutputHeld());  // held: the next round does not wait
            // Does not block: the held round skips its wait, and its
            // hook's answer (false) lets the output go.
            loop.RunOnce(-1);
            EXPECT_EQ(2, calls);
            EXPECT_EQ(0, device->OutputHeld());
        }
        EXPECT_FALSE(guard);
        ASSERT_FALSE(sent.empty());

        // What went out arrives whole and in order.
        std::string got;
        const std::size_t out = sent.size() - static_cast<std::size_t>(device->OutputHeld());
        while (got.size() < out && WaitReadable(pair.b())) {
            char bite[64];
            const ssize_t n = ::recv(pair.b(), bite, sizeof bite, MSG_DONTWAIT);
            if (n <= 0)
                break;
            got.append(bite, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(sent.substr(0, out), got);
        watcher.CloseConnection();
        pair.releaseA();
    }
}

// Two sockets that always have more small output, every write gathered: a
// socket's renewed output is answered at once for at most
// kMaxGatheredBurst output events in a row (a message is two: its block and
// its body), then the other socket has its turn. Each burst reaches the
// bound, so the bound is what ends it.
TEST(GatheringDevice, GatheredBurstOfOneSocketEndsAtTheBound)
{
    Vsk_EventLoop loop;
    constexpr int kBurstMessages = Vsk_EventLoop::kMaxGatheredBurst / 2;
    constexpr int kEach = 3 * kBurstMessages;
    TcpPair pairA;
    TcpPair pairB;
    const std::string body(16, 'x');
    std::string order;  // which sender each transmitted report was
    Conn a(loop);
    Conn b(loop);
    Conn readerA(loop);
    Conn readerB(loop);
    ASSERT_EQ(0, a.SetSock(static_cast<SOCKET>(pairA.releaseA())));
    ASSERT_EQ(0, b.SetSock(static_cast<SOCKET>(pairB.releaseA())));
    ASSERT_EQ(0, readerA.SetSock(static_cast<SOCKET>(pairA.releaseB())));
    ASSERT_EQ(0, readerB.SetSock(static_cast<SOCKET>(pairB.releaseB())));
    // Senders wait for input too, as a connection usually does, so that
    // their watches go on between messages.
    for (Conn* c : {&a, &b, &readerA, &readerB})
        ASSERT_EQ(0, c->ReceiveHeader());
    auto sender = [&](Conn& c, char name) {
        c.onTransmitted = [&c, &order, &body, name] {
            order += name;
            if (c.transmitted < kEach) {
                ASSERT_EQ(0, c.TransmitMessage(1, body.data(), body.size()));
            }
        };
        ASSERT_EQ(0, c.TransmitMessage(1, body.data(), body.size()));
    };
    sender(a, 'a');
    sender(b, 'b');
    ASSERT_TRUE(RunUntil(loop, [&] {
        return readerA.bodies.size() == static_cast<std::size_t>(kEach) &&
               readerB.bodies.size() == static_cast<std::size_t>(kEach);
    }));
    ASSERT_EQ(static_cast<std::size_t>(2 * kEach), order.size());
    // The runs while both senders still had output to give.
    const std::size_t bothBusy = std::min(order.rfind('a'), order.rfind('b'));
    std::size_t longest = 0;
    std::size_t runs = 0;
    for (std::size_t i = 0, run = 0; i < bothBusy; ++i) {
        run = i > 0 && order[i] == order[i - 1] ? run + 1 : 1;
        if (run == 1)
            ++runs;
        longest = std::max(longest, run);
    }
    EXPECT_LE(longest, static_cast<std::size_t>(kBurstMessages)) << order;
    EXPECT_GE(longest, static_cast<std::size_t>(kBurstMessages) - 1) << order;
    EXPECT_GE(runs, 4u) << "the senders never took turns: " << order;
    EXPECT_TRUE(a.errors.empty() && b.errors.empty());
    for (Conn* c : {&a, &b, &readerA, &readerB})
        c->CloseConnection();
}

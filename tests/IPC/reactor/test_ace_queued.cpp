// IPC_AceQInterface: a reactor application queues messages and a close
// without waiting for any of them, over a named service.
#include "IPC/IPC_AceQInterface.h"
#include "support/AceSupport.h"
#include "support/TestSupport.h"
#include "support/Wire.h"

#include <ace/Reactor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ipctest::AceQProbe;
using ipctest::ReactorCall;

constexpr int kMessages = 10000;

// Lengths run from 0 to 300. Since 37 and 301 share no factor, 301 messages in a row cover each
// length once: message 0 is empty, message 1 has 37 bytes, message 9 has 333 % 301 = 32.
std::uint32_t BodyLength(int i)
{
    return static_cast<std::uint32_t>((i * 37) % 301);
}

// Depends on message and position, so a shifted or swapped body shows up: byte 0 is 7 in message 1
// and 14 in message 2.
char BodyByte(int i, std::uint32_t k)
{
    return static_cast<char>((static_cast<std::uint32_t>(i) * 7 + k) & 0xff);
}

Vsk_oBuffer* Message(int i)
{
    auto* buffer = new Vsk_oBuffer(BodyLength(i));
    for (std::uint32_t k = 0; k < BodyLength(i); ++k)
        buffer->put(BodyByte(i, k));
    return buffer;
}

// Accepts one connection on a loopback port and reads it to its end on a
// thread of its own.
class StreamSink {
public:
    // The thread starts in the constructor's body, when the members declared after thread_ are
    // initialised too; run() uses them at once.
    StreamSink() : listening_(4) { thread_ = std::thread([this] { run(); }); }
    // Setting stop_ ends wait() after at most one 50 ms poll. The join must come before the
    // members go, because run() still uses them and destroying a joinable std::thread terminates
    // the program.
    ~StreamSink()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    StreamSink(const StreamSink&) = delete;
    StreamSink& operator=(const StreamSink&) = delete;

    int port() const { return listening_.port(); }
    bool ended() const { return ended_; }
    // Valid once ended() is true.
    const std::string& bytes() const { return bytes_; }

private:
    // A hang-up or socket error also makes poll() return more than 0, so the caller goes on to
    // read() and sees the end there. A failed poll() is simply retried.
    bool wait(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        while (!stop_)
            if (::poll(&p, 1, 50) > 0)
                return true;
        return false;
    }
    void run()
    {
        if (!wait(listening_.fd()))
            return;
        const int s = ::accept(listening_.fd(), nullptr, nullptr);
        if (s < 0)
            return;
        char chunk[65536];
        while (wait(s)) {
            const ssize_t n = ::read(s, chunk, sizeof chunk);
            if (n <= 0)
                break;
            bytes_.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(s);
        // Stored after the last append, so a thread that sees ended() true also sees the complete
        // bytes_. If accept() fails this stays false, and the test runs into its deadline.
        ended_ = true;
    }

    ipctest::ListeningPort listening_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::string bytes_;
};

class AceQueuedTest : public ::testing::TestWithParam<ipctest::ReactorKind> {};

TEST_P(AceQueuedTest, TenThousandQueuedMessagesThenAQueuedCloseArriveWhole)
{
    std::unique_ptr<ACE_Reactor_Impl> impl = GetParam().make();
    ACE_Reactor reactor(impl.get());
    ipctest::LogCapture log(4);
    StreamSink sink;
    ASSERT_GT(sink.port(), 0);
    ipctest::TempRoot root;
    // The service name must be in place before OpenConnection("queued") looks it up.
    root.WritePorts("queued = " + std::to_string(sink.port()) + "\n");

    AceQProbe client(&reactor);
    // Half before the connection exists: they start once it is attached.
    for (int i = 0; i < kMessages / 2; ++i)
        ASSERT_EQ(client.TransmitMessage(i, Message(i)), 0);
    ASSERT_EQ(client.OpenConnection("queued"), 0);
    // No reactor event is handled between these calls, so the messages pile up behind one another.
    for (int i = kMessages / 2; i < kMessages; ++i)
        ASSERT_EQ(client.TransmitMessage(i, Message(i)), 0);
    client.CloseConnection();
    EXPECT_FALSE(client.IsConnectionClosed()) << "the close waits behind the messages";

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The 20 ms limit lets the loop recheck the sink and the deadline when the reactor is idle. An
    // error on the client ends it early, and the assertions below then report it.
    while (!sink.ended() && client.errors.empty() && std::chrono::steady_clock::now() < deadline) {
        ACE_Time_Value wait(0, 20000);
        reactor.handle_events(wait);
    }
    ASSERT_TRUE(sink.ended());
    EXPECT_TRUE(client.errors.empty());
    EXPECT_TRUE(client.IsConnectionClosed());
    EXPECT_EQ(client.QueuedRequests(), 0u);
    // The streamed texts()[0] is evaluated only when the expectation fails, so an empty list is
    // never indexed.
    EXPECT_TRUE(log.records().empty()) << log.texts()[0];

    const std::string& got = sink.bytes();
    std::size_t at = 0;
    int i = 0;
    // Each message is a 12-byte header (marker, number, length) and its body: message 0 fills
    // bytes 0 to 11, message 1 starts at 12 and, with 37 body bytes, message 2 at 61. A stream cut
    // inside a header ends the loop, and the count check after it fails.
    for (; i < kMessages && at + 12 <= got.size(); ++i) {
        ASSERT_EQ(ipctest::Get32(got.data() + at), 0x58355488u) << "message " << i;
        ASSERT_EQ(ipctest::Get32(got.data() + at + 4), static_cast<std::uint32_t>(i));
        const std::uint32_t length = ipctest::Get32(got.data() + at + 8);
        ASSERT_EQ(length, BodyLength(i)) << "message " << i;
        // Keeps the body comparison inside the received bytes.
        ASSERT_LE(at + 12 + length, got.size());
        for (std::uint32_t k = 0; k < length; ++k)
            ASSERT_EQ(got[at + 12 + k], BodyByte(i, k)) << "message " << i << " byte " << k;
        at += 12 + length;
    }
    EXPECT_EQ(i, kMessages);
    EXPECT_EQ(at, got.size()) << "nothing after the last message";
}

INSTANTIATE_TEST_SUITE_P(Reactors, AceQueuedTest, ::testing::ValuesIn(ipctest::ReactorKinds()),
                         ipctest::ReactorKindName);

// A queued close, when carried out, takes the binding's steps too: the
// waiting notifications are withdrawn and the next socket, not one of the
// object's own connector, asks for write readiness instead of a notification.
TEST(AceQueuedClose, CarriedOutCloseWithdrawsNotificationsAndForgetsTheConnector)
{
    ipctest::RecordingReactorImpl impl;
    ACE_Reactor reactor(&impl);
    AceQProbe probe(&reactor);
    ipctest::TcpPair first;
    const int fd = first.releaseA();
    probe.ConnectionEstablished(static_cast<SOCKET>(fd));
    ASSERT_EQ(probe.TransmitMessage(1, Message(1)), 0);
    probe.CloseConnection();
    ASSERT_FALSE(probe.IsConnectionClosed());

    for (int round = 0; round < 100 && !probe.IsConnectionClosed(); ++round) {
        ACE_Time_Value wait(0, 20000);
        reactor.handle_events(wait);
    }
    ASSERT_TRUE(probe.IsConnectionClosed());
    // Guards the index below: with fewer than two calls, the unsigned size() - 2 would wrap.
    ASSERT_GE(impl.calls.size(), 2u);
    const ReactorCall& removal = impl.calls[impl.calls.size() - 2];
    EXPECT_EQ(removal.kind, ReactorCall::Remove);
    EXPECT_EQ(removal.handle, fd);
    EXPECT_EQ(impl.calls.back(), (ReactorCall{ReactorCall::Purge, ACE_INVALID_HANDLE,
                                              ACE_Event_Handler::ALL_EVENTS_MASK, &probe}))
        << ipctest::Describe(impl.calls);

    ipctest::TcpPair second;
    const int next = second.releaseA();
    ASSERT_EQ(probe.SetSock(next), 0);
    // Leaves only the calls made by the next transmission to be counted.
    impl.calls.clear();
    ASSERT_EQ(probe.TransmitMessage(2, Message(2)), 0);
    ASSERT_EQ(impl.calls.size(), 2u) << ipctest::Describe(impl.calls);
    // calls[0] is the removal that precedes a registration. A Notify here instead would mean the
    // object still took the socket for its own connector's.
    EXPECT_EQ(impl.calls[1], (ReactorCall{ReactorCall::Register, next, 18, &probe}));
    // Queued behind the message; carried out once it has gone.
    probe.CloseConnection();
    for (int round = 0; round < 100 && !probe.IsConnectionClosed(); ++round) {
        ACE_Time_Value wait(0, 20000);
        reactor.handle_events(wait);
    }
    EXPECT_TRUE(probe.IsConnectionClosed());
    EXPECT_TRUE(probe.errors.empty());
}

}  // namespace

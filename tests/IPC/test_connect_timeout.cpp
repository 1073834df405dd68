// Giving up connection attempts: a time limit for blocking attempts and
// CancelAttempt() for non-blocking ones.
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_InetConnector.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "support/ConnRecorders.h"
#include "support/FullQueue.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace ipctest;

namespace {

const unsigned int kLoopback = inet_addr("127.0.0.1");

std::string failureText(int port, unsigned long code)
{
    return "Connect: Failed connecting to host [127.0.0.1] port [" + std::to_string(port) +
           "], error = [" + std::to_string(code) + "].\n";
}

}  // namespace

// A blocking attempt to a full accept queue with a 200 ms limit fails like a
// refused connect, with ETIMEDOUT: the OS record, the failure record, the
// socket closed before Error(), -1.
TEST(ConnectTimeout, BlockingAttemptToAFullQueueGivesUp)
{
    FullQueue queue;
    ASSERT_TRUE(queue.full());
    LogCapture log(3);
    RecordingConnector c(nullptr, &log);
    c.SetConnectTimeout(std::chrono::milliseconds(200));
    const int before = OpenDescriptorCount();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Connect(kLoopback, queue.port(), 1), -1);
    // A hang guard only: without the limit the socket layer waits minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    const unsigned long code = IPC_ERR_OS_BASE + ETIMEDOUT;
    EXPECT_EQ(VskGError.Get(), code);
    EXPECT_EQ(c.events, (std::vector<std::string>{ErrorEntry(code)}));
    ASSERT_EQ(log.records().size(), 2u);
    EXPECT_NE(log.records()[0].text.find("connect"), std::string::npos);
    EXPECT_EQ(log.records()[1].text, failureText(queue.port(), code));
    for (const Vsk_LogRecord& r : log.records()) {
        EXPECT_EQ(r.function, "IPC_InetConnector::Connect");
        EXPECT_EQ(r.severity, 3);
    }
    ASSERT_EQ(c.errors.size(), 1u);
    EXPECT_EQ(c.errors[0].records, 2u);
    EXPECT_EQ(c.errors[0].descriptors, before);
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// A limit changes nothing a blocking attempt shows when it ends in time: a
// listening peer gets a connected socket in blocking mode without a send
// time-out left on it, and a refused port the same records as without one.
TEST(ConnectTimeout, LimitedAttemptEndingInTimeLooksUnlimited)
{
    for (long long limit : {0LL, 2000LL}) {
        SCOPED_TRACE(limit);
        {
            ListeningPort peer;
            LogCapture log;
            RecordingConnector c(nullptr, &log);
            c.SetConnectTimeout(std::chrono::milliseconds(limit));
            ASSERT_EQ(c.Connect(kLoopback, peer.port(), 1), 0);
            ASSERT_EQ(c.established.size(), 1u);
            const SOCKET s = c.established[0];
            EXPECT_EQ(c.events, (std::vector<std::string>{EstablishedEntry(s)}));
            EXPECT_TRUE(log.records().empty());
            const int fd = static_cast<int>(s);
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            timeval sendTimeout{1, 1};
            socklen_t length = sizeof sendTimeout;
            ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, &length), 0);
            EXPECT_EQ(sendTimeout.tv_sec, 0);
            EXPECT_EQ(sendTimeout.tv_usec, 0);
        }
        {
            BoundPort refused;
            LogCapture log(3);
            RecordingConnector c(nullptr, &log);
            c.SetConnectTimeout(std::chrono::milliseconds(limit));
            const int before = OpenDescriptorCount();
            EXPECT_EQ(c.Connect(kLoopback, refused.port(), 1), -1);
            const unsigned long code = IPC_ERR_OS_BASE + ECONNREFUSED;
            EXPECT_EQ(c.events, (std::vector<std::string>{ErrorEntry(code)}));
            ASSERT_EQ(log.records().size(), 2u);
            EXPECT_EQ(log.records()[1].text, failureText(refused.port(), code));
            EXPECT_EQ(OpenDescriptorCount(), before);
        }
    }
}

// The limit does not apply to a non-blocking attempt: it is under way at
// once, as without a limit.
TEST(ConnectTimeout, NonBlockingAttemptIsNotLimited)
{
    FullQueue queue;
    ASSERT_TRUE(queue.full());
    Vsk_EventLoop loop;
    RecordingConnector c(&loop);
    c.SetConnectTimeout(std::chrono::milliseconds(1));
    ASSERT_EQ(c.Connect(kLoopback, queue.port(), 0), 0);
    const SOCKET s = c.lastSelected;
    EXPECT_EQ(c.events, (std::vector<std::string>{SelectEntry(s, Vsk_Listener::OUT)}));
    loop.RunOnce(50);
    EXPECT_EQ(c.events.size(), 1u);
    c.CancelAttempt();
}

// A pending non-blocking attempt given up from a step of the plain loop:
// interest withdrawn, socket closed, no callback, nothing left watched; and
// nothing comes later from the loop.
TEST(ConnectTimeout, CancelledAttemptLeavesNothingBehind)
{
    FullQueue queue;
    ASSERT_TRUE(queue.full());
    LogCapture log;
    Vsk_EventLoop loop;
    RecordingConnector c(&loop, &log);
    const int before = OpenDescriptorCount();
    ASSERT_EQ(c.Connect(kLoopback, queue.port(), 0), 0);
    const SOCKET s = c.lastSelected;
    EXPECT_EQ(loop.WatchCount(), 1u);
    loop.RunOnce(20);
    log.clear();

    c.CancelAttempt();

    EXPECT_EQ(c.events, (std::vector<std::string>{SelectEntry(s, Vsk_Listener::OUT),
                                                  SelectEntry(s, Vsk_Listener::NONE)}));
    EXPECT_EQ(loop.WatchCount(), 0u);
    EXPECT_FALSE(IsOpen(s));
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(loop.RunOnce(50), 0);
    c.CancelAttempt();
    EXPECT_EQ(c.events.size(), 2u);
}

// With no attempt pending CancelAttempt does nothing: before any Connect,
// after a socket was handed over (it stays open: it is the callee's), and
// after a failed attempt (its handle may by now be someone else's).
TEST(ConnectTimeout, CancelWithoutPendingAttemptDoesNothing)
{
    ListeningPort peer;
    BoundPort refused;
    Vsk_EventLoop loop;
    RecordingConnector c(&loop);
    c.CancelAttempt();
    EXPECT_TRUE(c.events.empty());

    ASSERT_EQ(c.Connect(kLoopback, peer.port(), 1), 0);
    c.CancelAttempt();
    ASSERT_EQ(c.established.size(), 1u);
    EXPECT_TRUE(IsOpen(c.established[0]));
    EXPECT_EQ(c.events.size(), 1u);

    ASSERT_EQ(c.Connect(kLoopback, peer.port(), 0), 0);
    ASSERT_TRUE(loop.RunUntil([&] { return c.established.size() == 2; }, std::chrono::seconds(5)));
    const std::size_t events = c.events.size();
    c.CancelAttempt();
    EXPECT_EQ(c.events.size(), events);
    EXPECT_TRUE(IsOpen(c.established[1]));

    EXPECT_EQ(c.Connect(kLoopback, refused.port(), 1), -1);
    const int stranger = ::socket(AF_INET, SOCK_STREAM, 0);
    c.CancelAttempt();
    EXPECT_TRUE(IsOpen(static_cast<SOCKET>(stranger)));
    EXPECT_EQ(loop.WatchCount(), 0u);
    ::close(stranger);
}

// 1,000 attempts given up one after the other leave no descriptor open and
// nothing watched.
TEST(ConnectTimeout, ManyCancelledAttemptsLeakNothing)
{
    FullQueue queue;
    ASSERT_TRUE(queue.full());
    LogCapture log(3);
    Vsk_EventLoop loop;
    RecordingConnector c(&loop, &log);
    const int before = OpenDescriptorCount();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(c.Connect(kLoopback, queue.port(), 0), 0) << i;
        if (i % 100 == 0)
            loop.RunOnce(0);
        c.CancelAttempt();
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_EQ(loop.WatchCount(), 0u);
    EXPECT_TRUE(c.established.empty());
    EXPECT_TRUE(log.records().empty());
}

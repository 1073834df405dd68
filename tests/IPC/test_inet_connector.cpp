#include "IPC/IPC_Errors.h"
#include "IPC/IPC_InetConnector.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "support/ConnRecorders.h"
#include "support/SocketFaults.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace ipctest;

namespace {

const unsigned int kLoopback = inet_addr("127.0.0.1");
constexpr unsigned long kRefused = IPC_ERR_OS_BASE + ECONNREFUSED;

std::string failureText(const char* host, int port, unsigned long code)
{
    return "Connect: Failed connecting to host [" + std::string(host) + "] port [" +
           std::to_string(port) + "], error = [" + std::to_string(code) + "].\n";
}

// A loopback socket listening on `port` (0: a free one), or bound only.
class Peer {
public:
    explicit Peer(int port = 0, bool listening = true)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        if (bound_ && listening)
            ::listen(fd_, 8);
    }
    ~Peer() { ::close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool bound() const { return bound_; }
    int port() const { return LocalPort(fd_); }
    void listen() { ::listen(fd_, 8); }
    // The next connection, or -1 when none arrives within a second.
    int accept()
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1)
            return -1;
        return ::accept(fd_, nullptr, nullptr);
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

int intOption(SOCKET s, int level, int name)
{
    int value = 0;
    socklen_t length = sizeof value;
    ::getsockopt(static_cast<int>(s), level, name, &value, &length);
    return value;
}

// Waits (bounded) until a pending attempt's socket is writable.
bool waitWritable(SOCKET s)
{
    pollfd p{static_cast<int>(s), POLLOUT, 0};
    return ::poll(&p, 1, 2000) == 1;
}

}  // namespace

// A blocking connect to a listening peer: established inside Connect, with
// the options set and the socket left blocking; nothing selected or logged.
TEST(InetConnector, BlockingConnectHandsOverAConfiguredSocket)
{
    Peer peer;
    LogCapture log;
    RecordingConnector c(nullptr, &log);
    ASSERT_EQ(c.Connect(kLoopback, peer.port(), 1), 0);

    ASSERT_EQ(c.established.size(), 1u);
    SOCKET s = c.established[0];
    EXPECT_EQ(c.events, (std::vector<std::string>{EstablishedEntry(s)}));
    EXPECT_TRUE(log.records().empty());

    EXPECT_NE(intOption(s, SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_NE(intOption(s, IPPROTO_TCP, TCP_NODELAY), 0);
    linger l{};
    socklen_t length = sizeof l;
    ASSERT_EQ(::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &l, &length), 0);
    EXPECT_EQ(l.l_onoff, 1);
    EXPECT_EQ(l.l_linger, 0);
    EXPECT_EQ(::fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK, 0);

    int accepted = peer.accept();
    EXPECT_GE(accepted, 0);
    ::close(accepted);
}

// A refused blocking connect, with logging on and off: the code is set, the
// OS record comes before the failure record, the socket is closed before the
// single Error(); an unwanted record changes nothing else.
TEST(InetConnector, RefusedBlockingConnectReportsAndCloses)
{
    for (int threshold : {7, 0}) {
        SCOPED_TRACE(threshold);
        BoundPort refusing;
        LogCapture log(threshold);
        RecordingConnector c(nullptr, &log);
        const int before = OpenDescriptorCount();

        EXPECT_EQ(c.Connect(kLoopback, refusing.port(), 1), -1);

        EXPECT_EQ(VskGError.Get(), kRefused);
        EXPECT_EQ(c.events, (std::vector<std::string>{ErrorEntry(kRefused)}));
        ASSERT_EQ(c.errors.size(), 1u);
        EXPECT_EQ(c.errors[0].descriptors, before);
        EXPECT_EQ(OpenDescriptorCount(), before);
        if (threshold == 0) {
            EXPECT_TRUE(log.records().empty());
            continue;
        }
        ASSERT_EQ(log.records().size(), 2u);
        EXPECT_EQ(c.errors[0].records, 2u);
        const Vsk_LogRecord& os = log.records()[0];
        EXPECT_EQ(os.text.rfind("connect", 0), 0u) << os.text;
        EXPECT_NE(os.text.find(std::to_string(ECONNREFUSED)), std::string::npos) << os.text;
        const Vsk_LogRecord& failure = log.records()[1];
        EXPECT_EQ(failure.text, failureText("127.0.0.1", refusing.port(), kRefused));
        for (const Vsk_LogRecord& r : log.records()) {
            EXPECT_EQ(r.severity, 3);
            EXPECT_EQ(r.function, "IPC_InetConnector::Connect");
            EXPECT_EQ(r.file, "IPC/IPC_InetConnector.cpp");
        }
    }
}

// Each refused set-up call ends Connect at once: code, its record with that
// code, close, Error(); nothing selected. `error` is the errno the register
// must hold: Connect does not test socket(), so a failed one shows as the
// EBADF of the first setsockopt.
TEST(InetConnector, RefusedSetupCallEndsTheAttempt)
{
    const SetupFault cases[] = {
        // no socket: the invalid handle reaches the first setsockopt
        {SocketCall::Socket, 1, EMFILE, EBADF, "Connect: setsockopt1 - error = %d.\n"},
        // SO_REUSEADDR, SO_LINGER, TCP_NODELAY, FIONBIO
        {SocketCall::Setsockopt, 1, EINVAL, EINVAL, "Connect: setsockopt1 - error = %d.\n"},
        {SocketCall::Setsockopt, 2, EINVAL, EINVAL, "Connect: setsockopt2 - error = %d.\n"},
        {SocketCall::Setsockopt, 3, EINVAL, EINVAL, "Connect: setsockopt3 - error = %d.\n"},
        {SocketCall::Ioctl, 1, EINVAL, EINVAL, "Connect: ioctl - error = %d.\n"},
    };
    Peer peer;
    for (const SetupFault& k : cases) {
        SCOPED_TRACE(k.format);
        SCOPED_TRACE(k.injected);
        LogCapture log;
        RecordingConnector c(nullptr, &log);
        ExpectSetupRefused(k, c, log, [&] { return c.Connect(kLoopback, peer.port(), 1); }, true);
    }
}

// A connect that fails at once, in either mode, ends the attempt unless it is
// under way (EINPROGRESS): EAGAIN (Linux: no free local port) too. The OS
// record comes before the failure record, the socket is closed before the
// single Error(), and nothing is selected. The peer listens, so only the
// injected failure can end the attempt.
TEST(InetConnector, ConnectFailingAtOnceEndsTheAttempt)
{
    struct Case {
        int error;
        int blocking;
    };
    const Case cases[] = {
        {EAGAIN, 0},       // no free local port, non-blocking
        {EAGAIN, 1},       // the same, blocking
        {ENETUNREACH, 0},  // a non-blocking attempt refused before it starts
    };
    Peer peer;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.error);
        SCOPED_TRACE(k.blocking);
        LogCapture log;
        RecordingConnector c(nullptr, &log);
        const int before = OpenDescriptorCount();
        int rc;
        {
            SocketFault fault(SocketCall::Connect, 1, k.error);
            rc = c.Connect(kLoopback, peer.port(), k.blocking);
        }
        EXPECT_EQ(rc, -1);
        const unsigned long code = IPC_ERR_OS_BASE + static_cast<unsigned long>(k.error);
        EXPECT_EQ(VskGError.Get(), code);
        EXPECT_EQ(c.events, (std::vector<std::string>{ErrorEntry(code)}));
        ASSERT_EQ(log.records().size(), 2u);
        const std::string os = log.records()[0].text;
        EXPECT_EQ(os.rfind("connect", 0), 0u) << os;
        EXPECT_NE(os.find(" " + std::to_string(k.error) + " "), std::string::npos) << os;
        EXPECT_EQ(log.records()[1].text, failureText("127.0.0.1", peer.port(), code));
        for (const Vsk_LogRecord& r : log.records()) {
            EXPECT_EQ(r.severity, 3);
            EXPECT_EQ(r.function, "IPC_InetConnector::Connect");
        }
        ASSERT_EQ(c.errors.size(), 1u);
        EXPECT_EQ(c.errors[0].records, 2u);
        EXPECT_EQ(c.errors[0].descriptors, before);
        EXPECT_EQ(OpenDescriptorCount(), before);
    }
}

// A non-blocking attempt through the event loop: Connect asks for OUT; the
// output event withdraws interest and hands over a non-blocking socket.
TEST(InetConnector, NonBlockingConnectCompletesThroughTheLoop)
{
    Peer peer;
    Vsk_EventLoop loop;
    LogCapture log;
    RecordingConnector c(&loop, &log);
    ASSERT_EQ(c.Connect(kLoopback, peer.port(), 0), 0);
    const SOCKET s = c.lastSelected;
    EXPECT_EQ(c.events, (std::vector<std::string>{SelectEntry(s, Vsk_Listener::OUT)}));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Wait for connect \n"}));

    ASSERT_TRUE(loop.RunUntil([&] { return !c.established.empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(c.events, (std::vector<std::string>{SelectEntry(s, Vsk_Listener::OUT),
                                                  SelectEntry(s, 0), EstablishedEntry(s)}));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "Wait for connect \n", "NetEvent fd " + std::to_string(s) + " \n"}));
    EXPECT_EQ(log.records()[0].severity, 7);
    EXPECT_EQ(log.records()[1].severity, 7);
    EXPECT_EQ(log.records()[1].function, "IPC_InetConnector::NetEvent");
    EXPECT_EQ(loop.WatchCount(), 0u);
    EXPECT_NE(::fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK, 0);
    int accepted = peer.accept();
    EXPECT_GE(accepted, 0);
    ::close(accepted);
}

// A refused non-blocking attempt, finished by an event of each condition that
// counts as output: interest withdrawn, code and record, socket closed before
// Error(), and the event itself answered 0.
TEST(InetConnector, RefusedNonBlockingConnectFailsTheAttemptNotTheEvent)
{
    for (unsigned short condition : {Vsk_Listener::OUT, Vsk_Listener::NONE, Vsk_Listener::INOUT}) {
        SCOPED_TRACE(condition);
        BoundPort refusing;
        LogCapture log;
        RecordingConnector c(nullptr, &log);
        ASSERT_EQ(c.Connect(kLoopback, refusing.port(), 0), 0);
        const SOCKET s = c.lastSelected;
        ASSERT_TRUE(waitWritable(s));
        log.clear();
        const int open = OpenDescriptorCount();

        EXPECT_EQ(c.NetEvent(s, condition), 0);

        EXPECT_EQ(VskGError.Get(), kRefused);
        EXPECT_EQ(c.events, (std::vector<std::string>{SelectEntry(s, Vsk_Listener::OUT),
                                                      SelectEntry(s, 0), ErrorEntry(kRefused)}));
        EXPECT_EQ(log.texts(),
                  (std::vector<std::string>{"NetEvent fd " + std::to_string(s) + " \n",
                                            "NetEvent of connect: error = " +
                                                std::to_string(kRefused) + ".\n"}));
        EXPECT_EQ(log.records()[1].severity, 3);
        ASSERT_EQ(c.errors.size(), 1u);
        EXPECT_EQ(c.errors[0].records, 2u);
        EXPECT_EQ(c.errors[0].descriptors, open - 1);
        EXPECT_FALSE(IsOpen(s));
    }
}

// When the pending error cannot be read, that getsockopt call's own error
// fails the attempt, although the peer accepted it: interest withdrawn, code
// and record, socket closed before Error(), the event answered 0.
TEST(InetConnector, UnreadablePendingErrorFailsTheAttempt)
{
    Peer peer;
    LogCapture log;
    RecordingConnector c(nullptr, &log);
    ASSERT_EQ(c.Connect(kLoopback, peer.port(), 0), 0);
    const SOCKET s = c.lastSelected;
    ASSERT_TRUE(waitWritable(s));
    log.clear();
    const int open = OpenDescriptorCount();
    int rc;
    {
        SocketFault fault(SocketCall::Getsockopt, 1, ENOBUFS);
        rc = c.NetEvent(s, Vsk_Listener::OUT);
    }
    EXPECT_EQ(rc, 0);
    const unsigned long code = IPC_ERR_OS_BASE + ENOBUFS;
    EXPECT_EQ(VskGError.Get(), code);
    EXPECT_EQ(c.events, (std::vector<std::string>{SelectEntry(s, Vsk_Listener::OUT),
                                                  SelectEntry(s, 0), ErrorEntry(code)}));
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"NetEvent fd " + std::to_string(s) + " \n",
                                        "NetEvent of connect: error = " + std::to_string(code) +
                                            ".\n"}));
    EXPECT_EQ(log.records()[1].severity, 3);
    ASSERT_EQ(c.errors.size(), 1u);
    EXPECT_EQ(c.errors[0].records, 2u);
    EXPECT_EQ(c.errors[0].descriptors, open - 1);
    EXPECT_FALSE(IsOpen(s));
    EXPECT_TRUE(c.established.empty());
    ::close(peer.accept());
}

// Refused events leave a pending attempt as it was: the socket test comes
// before the condition test, nothing is selected, and the attempt can still
// complete afterwards.
TEST(InetConnector, RefusedEventsLeaveThePendingAttempt)
{
    struct Case {
        bool otherSocket;
        unsigned short condition;
        unsigned long code;
        const char* text;
    };
    const Case cases[] = {
        {true, Vsk_Listener::IN, IPC_ERR_WRONG_SOCKET, "NetEvent: fd != sock: error = 121003.\n"},
        {true, Vsk_Listener::OUT, IPC_ERR_WRONG_SOCKET, "NetEvent: fd != sock: error = 121003.\n"},
        {false, Vsk_Listener::IN, IPC_ERR_CONNECT_CONDITION,
         "NetEvent: condition == IN: error = 121010.\n"},
    };
    Peer peer;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        RecordingConnector c;
        ASSERT_EQ(c.Connect(kLoopback, peer.port(), 0), 0);
        const SOCKET s = c.lastSelected;
        LogCapture log;

        EXPECT_EQ(c.NetEvent(k.otherSocket ? s + 1 : s, k.condition), -1);

        EXPECT_EQ(VskGError.Get(), k.code);
        EXPECT_EQ(c.events, (std::vector<std::string>{SelectEntry(s, Vsk_Listener::OUT),
                                                      ErrorEntry(k.code)}));
        EXPECT_EQ(log.texts(), (std::vector<std::string>{k.text}));
        EXPECT_EQ(log.records()[0].function, "IPC_InetConnector::NetEvent");
        EXPECT_EQ(log.records()[0].severity, 3);
        EXPECT_TRUE(IsOpen(s));

        ASSERT_TRUE(waitWritable(s));
        EXPECT_EQ(c.NetEvent(s, Vsk_Listener::OUT), 0);
        EXPECT_EQ(c.events.back(), EstablishedEntry(s));
        ::close(peer.accept());
    }
}

// Only the low 16 bits of the port are used, while the failure record shows
// the port as passed.
TEST(InetConnector, PortBeyond16BitsUsesItsLowBits)
{
    Peer peer(4464, false);
    if (!peer.bound())
        GTEST_SKIP() << "port 4464 is in use on this host";
    LogCapture log;
    {
        RecordingConnector c;
        EXPECT_EQ(c.Connect(kLoopback, 70000, 1), -1);
        EXPECT_EQ(VskGError.Get(), kRefused);
        EXPECT_EQ(log.texts().back(), failureText("127.0.0.1", 70000, kRefused));
    }
    peer.listen();
    RecordingConnector c;
    EXPECT_EQ(c.Connect(kLoopback, 70000, 1), 0);
    ASSERT_EQ(c.established.size(), 1u);
    int accepted = peer.accept();
    EXPECT_GE(accepted, 0);
    ::close(accepted);
}

// The error text is the last socket error number between two blanks.
TEST(InetConnector, SocketLayerErrorText)
{
    RecordingConnector c;
    struct Case {
        int error;
        const char* text;
    };
    for (const Case& k : {Case{10054, " 10054 "}, Case{ECONNREFUSED, " 111 "}, Case{0, " 0 "}}) {
        errno = k.error;
        EXPECT_EQ(c.get_socket_layer_error(), k.error);
        errno = k.error;
        EXPECT_STREQ(c.get_socket_layer_string_error(), k.text);
    }
}

namespace {

// Destroys itself in whichever callback ends the attempt.
class SelfDestroyingConnector : public IPC_InetConnector {
public:
    explicit SelfDestroyingConnector(int* calls) : calls_(calls) {}

protected:
    void ConnectionEstablished(SOCKET socket) override
    {
        ::close(static_cast<int>(socket));
        ++*calls_;
        delete this;
    }
    void Select(SOCKET, unsigned short) override {}
    void Error() override
    {
        ++*calls_;
        delete this;
    }

private:
    int* calls_;
};

}  // namespace

// The callback that ends an attempt may destroy the connector: nothing of it
// is touched afterwards (the sanitizer build checks this).
TEST(InetConnector, CallbackMayDestroyTheConnector)
{
    Peer peer;
    BoundPort refusing;
    LogCapture quiet(0);
    int calls = 0;
    EXPECT_EQ((new SelfDestroyingConnector(&calls))->Connect(kLoopback, peer.port(), 1), 0);
    EXPECT_EQ((new SelfDestroyingConnector(&calls))->Connect(kLoopback, refusing.port(), 1), -1);
    {
        SocketFault fault(SocketCall::Setsockopt, 2, EINVAL);
        EXPECT_EQ((new SelfDestroyingConnector(&calls))->Connect(kLoopback, peer.port(), 1), -1);
    }
    EXPECT_EQ(calls, 3);
    ::close(peer.accept());
}

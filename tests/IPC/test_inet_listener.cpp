#include "IPC/IPC_Errors.h"
#include "IPC/IPC_InetListener.h"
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
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace ipctest;

namespace {

constexpr unsigned long kSentinel = 4242;

int peerPort(int fd)
{
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    return ntohs(sa.sin_port);
}

// A listener listening on a free port, with its socket.
struct Listening {
    explicit Listening(const LogCapture* log = nullptr) : listener(nullptr, log)
    {
        ok = listener.Init(0) == 0;
        socket = listener.lastSelected;
        port = ok ? LocalPort(static_cast<int>(socket)) : 0;
    }
    RecordingListener listener;
    bool ok = false;
    SOCKET socket = INVALID_SOCKET;
    int port = 0;
};

}  // namespace

// Init on a free port: a non-blocking socket listening on every local address,
// input asked for, nothing logged. Terminate withdraws interest and closes it
// once; a second Terminate and the destructor leave the closed handle alone,
// even when its number has been given to a new descriptor.
TEST(InetListener, InitListensAndTerminateClosesOnce)
{
    LogCapture log;
    auto listener = std::make_unique<RecordingListener>(nullptr, &log);
    ASSERT_EQ(listener->Init(0), 0);
    const SOCKET s = listener->lastSelected;
    EXPECT_EQ(listener->events, (std::vector<std::string>{SelectEntry(s, Vsk_Listener::IN)}));
    EXPECT_TRUE(log.records().empty());

    const int fd = static_cast<int>(s);
    int listening = 0;
    socklen_t length = sizeof listening;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
    EXPECT_NE(listening, 0);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    sockaddr_in local{};
    length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_NE(ntohs(local.sin_port), 0);

    listener->Terminate();
    listener->Terminate();
    EXPECT_EQ(listener->events,
              (std::vector<std::string>{SelectEntry(s, Vsk_Listener::IN), SelectEntry(s, 0)}));
    EXPECT_FALSE(IsOpen(s));

    const int reuse = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(reuse, fd);
    listener.reset();
    EXPECT_TRUE(IsOpen(static_cast<SOCKET>(reuse)));
    EXPECT_TRUE(log.records().empty());
    ::close(reuse);
}

// Terminate and destruction of a listener that never listened touch nothing.
TEST(InetListener, IdleListenerTerminatesAndDiesQuietly)
{
    LogCapture log;
    const int before = OpenDescriptorCount();
    {
        RecordingListener listener;
        listener.Terminate();
        EXPECT_TRUE(listener.events.empty());
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_TRUE(log.records().empty());
}

// Init on a listener that listens, or has listened, is refused; the record
// comes before Error() and a listening socket goes on listening.
TEST(InetListener, SecondInitIsRefused)
{
    for (bool terminated : {false, true}) {
        SCOPED_TRACE(terminated);
        LogCapture log;
        Listening l(&log);
        ASSERT_TRUE(l.ok);
        if (terminated)
            l.listener.Terminate();
        const std::size_t selects = l.listener.events.size();

        EXPECT_EQ(l.listener.Init(0), -1);

        EXPECT_EQ(VskGError.Get(), IPC_ERR_ALREADY_INIT);
        ASSERT_EQ(l.listener.events.size(), selects + 1);
        EXPECT_EQ(l.listener.events.back(), ErrorEntry(IPC_ERR_ALREADY_INIT));
        EXPECT_EQ(log.texts(), (std::vector<std::string>{"Init: IPC Already intialized\n"}));
        EXPECT_EQ(log.records()[0].function, "IPC_InetListener::Init");
        EXPECT_EQ(log.records()[0].severity, 3);
        EXPECT_EQ(log.records()[0].file, "IPC/IPC_InetListener.cpp");
        EXPECT_EQ(l.listener.errors[0].records, 1u);
        if (terminated)
            continue;
        const int client = ConnectLoopback(l.port);
        EXPECT_GE(client, 0);
        ::close(client);
    }
}

// A port that is already listening cannot be bound: the record shows errno,
// the register 120000 + errno, the socket is closed before Error(), and a
// later Init starts afresh.
TEST(InetListener, BindFailureLeavesTheListenerIdle)
{
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    const int port = LocalPort(holder);

    LogCapture log;
    RecordingListener listener(nullptr, &log);
    const int before = OpenDescriptorCount();
    EXPECT_EQ(listener.Init(port), -1);

    const unsigned long code = IPC_ERR_OS_BASE + EADDRINUSE;
    EXPECT_EQ(VskGError.Get(), code);
    EXPECT_EQ(listener.events, (std::vector<std::string>{ErrorEntry(code)}));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Init: Error (errno " +
                                                     std::to_string(EADDRINUSE) + ") in bind\n"}));
    EXPECT_EQ(log.records()[0].severity, 3);
    ASSERT_EQ(listener.errors.size(), 1u);
    EXPECT_EQ(listener.errors[0].records, 1u);
    EXPECT_EQ(listener.errors[0].descriptors, before);
    EXPECT_EQ(OpenDescriptorCount(), before);

    ::close(holder);
    EXPECT_EQ(listener.Init(port), 0);
    EXPECT_EQ(listener.events.back(), SelectEntry(listener.lastSelected, Vsk_Listener::IN));
    listener.Terminate();
}

// Each refused set-up call ends Init at once: its record with errno, the
// code, close, Error(); the listener stays idle. `error` is the errno the
// record and the register must show: Init does not test socket(), so a
// failed one shows as the EBADF of the first setsockopt.
TEST(InetListener, RefusedSetupCallEndsInit)
{
    const SetupFault cases[] = {
        {SocketCall::Socket, 1, EMFILE, EBADF, "Init: Error (errno %d) in setsockopt sys call\n"},
        {SocketCall::Setsockopt, 1, EACCES, EACCES, "Init: Error (errno %d) in setsockopt sys call\n"},
        {SocketCall::Setsockopt, 2, EACCES, EACCES, "Init: Error (errno %d) in setsockopt no-linger\n"},
        {SocketCall::Setsockopt, 3, EACCES, EACCES, "Init: Error (errno %d) in setsockopt options\n"},
        {SocketCall::Ioctl, 1, EACCES, EACCES, "Init: Error (errno %d) in ioctl_socket\n"},
        {SocketCall::Bind, 1, EACCES, EACCES, "Init: Error (errno %d) in bind\n"},
        {SocketCall::Listen, 1, EACCES, EACCES, "Init: Error (errno %d) in listen\n"},
    };
    for (const SetupFault& k : cases) {
        SCOPED_TRACE(k.format);
        SCOPED_TRACE(k.injected);
        LogCapture log;
        RecordingListener listener(nullptr, &log);
        ExpectSetupRefused(k, listener, log, [&] { return listener.Init(0); }, false);

        EXPECT_EQ(listener.Init(0), 0);
        listener.Terminate();
    }
}

// Every event that is not OUT accepts one waiting connection and hands it
// over exactly as accepted: blocking, connected to that client.
TEST(InetListener, InputEventAcceptsOneConnection)
{
    LogCapture log;
    Listening l(&log);
    ASSERT_TRUE(l.ok);
    for (unsigned short condition : {Vsk_Listener::IN, Vsk_Listener::NONE, Vsk_Listener::INOUT}) {
        SCOPED_TRACE(condition);
        const int client = ConnectLoopback(l.port);
        ASSERT_GE(client, 0);
        ASSERT_TRUE(WaitReadable(static_cast<int>(l.socket)));
        l.listener.events.clear();
        VskGError.Set(kSentinel);

        EXPECT_EQ(l.listener.NetEvent(l.socket, condition), 0);

        ASSERT_EQ(l.listener.accepted.size(), 1u);
        const int accepted = l.listener.take();
        EXPECT_EQ(l.listener.events, (std::vector<std::string>{AcceptedEntry(accepted)}));
        EXPECT_EQ(peerPort(accepted), LocalPort(client));
        EXPECT_EQ(::fcntl(accepted, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(VskGError.Get(), kSentinel);
        ::close(accepted);
        ::close(client);
    }
    EXPECT_TRUE(log.records().empty());
    l.listener.Terminate();
}

// A failed accept is handed over as -1 and is no failure of the listener.
TEST(InetListener, FailedAcceptIsHandedOverAsMinusOne)
{
    LogCapture log;
    Listening l(&log);
    ASSERT_TRUE(l.ok);
    l.listener.events.clear();
    VskGError.Set(kSentinel);

    EXPECT_EQ(l.listener.NetEvent(l.socket, Vsk_Listener::IN), 0);

    EXPECT_EQ(l.listener.events, (std::vector<std::string>{AcceptedEntry(-1)}));
    EXPECT_EQ(VskGError.Get(), kSentinel);
    EXPECT_TRUE(log.records().empty());
    l.listener.Terminate();
}

// Refused events accept nothing: the socket test comes before the condition
// test, and the record of a wrong socket shows both handles.
TEST(InetListener, RefusedEventsAcceptNothing)
{
    LogCapture log;
    Listening l(&log);
    ASSERT_TRUE(l.ok);
    const int client = ConnectLoopback(l.port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(WaitReadable(static_cast<int>(l.socket)));
    const int s = static_cast<int>(l.socket);
    struct Case {
        SOCKET fd;
        unsigned short condition;
        unsigned long code;
        std::string text;
    };
    const Case cases[] = {
        {l.socket + 7, Vsk_Listener::OUT, IPC_ERR_WRONG_SOCKET,
         "Error in net event fd " + std::to_string(s + 7) + " not equal to sock " +
             std::to_string(s) + " \n"},
        {l.socket + 7, Vsk_Listener::IN, IPC_ERR_WRONG_SOCKET,
         "Error in net event fd " + std::to_string(s + 7) + " not equal to sock " +
             std::to_string(s) + " \n"},
        {l.socket, Vsk_Listener::OUT, IPC_ERR_LISTEN_CONDITION,
         "Error in NetEvent wrong condition \n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        l.listener.events.clear();
        log.clear();

        EXPECT_EQ(l.listener.NetEvent(k.fd, k.condition), -1);

        EXPECT_EQ(VskGError.Get(), k.code);
        EXPECT_EQ(l.listener.events, (std::vector<std::string>{ErrorEntry(k.code)}));
        EXPECT_EQ(log.texts(), (std::vector<std::string>{k.text}));
        EXPECT_EQ(log.records()[0].function, "IPC_InetListener::NetEvent");
        EXPECT_EQ(log.records()[0].severity, 3);
    }
    EXPECT_TRUE(WaitReadable(static_cast<int>(l.socket)));
    EXPECT_EQ(l.listener.NetEvent(l.socket, Vsk_Listener::IN), 0);
    EXPECT_EQ(l.listener.accepted.size(), 1u);
    ::close(client);
    l.listener.Terminate();
}

// Destroying a listening endpoint without Terminate closes its socket with a
// closing notice and makes no Select (a call from the base destructor would
// reach a pure virtual).
TEST(InetListener, DestructorClosesAListeningSocket)
{
    LogCapture log;
    SOCKET s;
    {
        RecordingListener listener;
        ASSERT_EQ(listener.Init(0), 0);
        s = listener.lastSelected;
    }
    EXPECT_FALSE(IsOpen(s));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Destructor: Closing socket\n"}));
    EXPECT_EQ(log.records()[0].severity, 6);
    EXPECT_EQ(log.records()[0].function, "IPC_InetListener::~IPC_InetListener");
}

// Under the event loop, each waiting connection arrives through an input
// event.
TEST(InetListener, AcceptsThroughTheLoop)
{
    Vsk_EventLoop loop;
    RecordingListener listener(&loop);
    ASSERT_EQ(listener.Init(0), 0);
    const int port = LocalPort(static_cast<int>(listener.lastSelected));
    const int first = ConnectLoopback(port);
    const int second = ConnectLoopback(port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);

    EXPECT_TRUE(
        loop.RunUntil([&] { return listener.accepted.size() == 2; }, std::chrono::seconds(5)));
    for (int accepted : listener.accepted)
        EXPECT_GE(accepted, 0);
    listener.Terminate();
    EXPECT_EQ(loop.WatchCount(), 0u);
    ::close(first);
    ::close(second);
}

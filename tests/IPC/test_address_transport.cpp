// Listening and connecting on IPv6 and Unix-domain sockets: exchanges both
// ways, an [::] listener reached over IPv4 and IPv6, the peer's credentials,
// the socket file's mode, a stale file replaced and a live one kept, and the
// connector's records for the new families.
#include "IPC/IPC_Errors.h"
#include "support/AddressSupport.h"
#include "support/ConnRecorders.h"
#include "support/Loopback.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <sys/un.h>

namespace {

using ipctest::EchoServer;
using ipctest::EchoThrough;
using ipctest::TempFolder;

// A raw Unix socket bound at `path`; listening unless `listen` is false.
int BoundUnixSocket(const std::string& path, bool listen)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listen && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool UnixConnects(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

IPC_Address Parsed(const std::string& text)
{
    IPC_Address a;
    EXPECT_EQ(IPC_Address::Parse(text.c_str(), a), 0) << text;
    return a;
}

// Client to server and back on ::1; both ends print the IPv6 form.
TEST(AddressTransport, IPv6LoopbackExchangeBothWays)
{
    IPC_SKIP_WITHOUT_IPV6();
    Vsk_EventLoop loop;
    EchoServer echo(loop);
    ASSERT_EQ(echo.server.Listen("[::1]:0"), 0) << VskGError.Get();
    const int port = echo.PortOf();
    ASSERT_GT(port, 0);
    EXPECT_EQ(echo.server.Addresses()[0].Text(), "[::1]:" + std::to_string(port));

    const ipctest::EchoResult r = EchoThrough(loop, "[::1]:" + std::to_string(port));
    EXPECT_TRUE(r.echoed);
    EXPECT_EQ(r.peer, "[::1]:" + std::to_string(port));
    EXPECT_FALSE(r.credentials.known);
    ASSERT_EQ(echo.peers.size(), 1u);
    EXPECT_EQ(echo.peers[0].rfind("[::1]:", 0), 0u) << echo.peers[0];
    EXPECT_FALSE(echo.credentials[0].known);
}

// One [::] listener serves both families; an IPv4 peer prints as IPv4.
// Asked to, it refuses IPv4.
TEST(AddressTransport, AnyIPv6ListenerReachedOverIPv4AndIPv6)
{
    IPC_SKIP_WITHOUT_IPV6();
    Vsk_EventLoop loop;
    EchoServer echo(loop);
    ASSERT_EQ(echo.server.Listen("[::]:0"), 0) << VskGError.Get();
    const std::string port = std::to_string(echo.PortOf());
    EXPECT_TRUE(EchoThrough(loop, "127.0.0.1:" + port).echoed);
    EXPECT_TRUE(EchoThrough(loop, "[::1]:" + port).echoed);
    ASSERT_EQ(echo.peers.size(), 2u);
    EXPECT_EQ(echo.peers[0].rfind("127.0.0.1:", 0), 0u) << echo.peers[0];
    EXPECT_EQ(echo.peers[1].rfind("[::1]:", 0), 0u) << echo.peers[1];

    ipctest::RecordingListener v6Only(&loop);
    v6Only.SetV6Only(true);
    ASSERT_EQ(v6Only.Init(Parsed("[::]:0")), 0);
    ipctest::LoopbackSocket v4(v6Only.Port());
    EXPECT_FALSE(v4.Connected());
    v6Only.Terminate();
}

// An IPv6 listener fails as Init() does: the bind record with errno, the
// code, the socket closed, and a later Init() starts afresh.
TEST(AddressTransport, IPv6ListenerFailsLikeInit)
{
    IPC_SKIP_WITHOUT_IPV6();
    Vsk_EventLoop loop;
    ipctest::RecordingListener holder(&loop);
    ASSERT_EQ(holder.Init(Parsed("[::1]:0")), 0);
    const std::string taken = "[::1]:" + std::to_string(holder.Port());

    ipctest::LogCapture log(3);
    ipctest::RecordingListener listener(&loop, &log);
    const int before = ipctest::OpenDescriptorCount();
    EXPECT_EQ(listener.Init(Parsed(taken)), -1);
    EXPECT_EQ(VskGError.Get(), IPC_ERR_OS_BASE + EADDRINUSE);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Init: Error (errno " + std::to_string(EADDRINUSE) +
                                                    ") in bind\n"});
    EXPECT_EQ(listener.events, std::vector<std::string>{ipctest::ErrorEntry(IPC_ERR_OS_BASE + EADDRINUSE)});
    EXPECT_EQ(ipctest::OpenDescriptorCount(), before);
    holder.Terminate();
    EXPECT_EQ(listener.Init(Parsed(taken)), 0) << "a failed Init() must leave the listener idle";
    EXPECT_EQ(listener.LocalAddress().Text(), taken);
    listener.Terminate();

    // A name is refused before any socket is made.
    log.clear();
    ipctest::RecordingListener named(&loop, &log);
    EXPECT_EQ(named.Init(Parsed("db.example:1")), -1);
    EXPECT_EQ(VskGError.Get(), IPC_ERR_BAD_ADDRESS);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Init: address is not numeric\n"});
}

// A Unix socket: the exchange, the peer's pid, uid and gid read back on the
// server, the path as Peer() on both ends, mode 0600, gone after Stop().
TEST(AddressTransport, UnixExchangeWithCredentials)
{
    TempFolder dir;
    Vsk_EventLoop loop;
    EchoServer echo(loop);
    const std::string address = dir.Unix("echo.sock");
    ASSERT_EQ(echo.server.Listen(address.c_str()), 0) << VskGError.Get();
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("echo.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(echo.server.Port(), -1);

    const ipctest::EchoResult r = EchoThrough(loop, address);
    EXPECT_TRUE(r.echoed);
    EXPECT_EQ(r.peer, address);
    EXPECT_TRUE(r.credentials.known);  // the server's, seen from the client
    ASSERT_EQ(echo.peers.size(), 1u);
    EXPECT_EQ(echo.peers[0], address);
    const IPC_Credentials& c = echo.credentials[0];
    EXPECT_TRUE(c.known);
    EXPECT_EQ(c.pid, ::getpid());
    EXPECT_EQ(c.uid, ::geteuid());
    EXPECT_EQ(c.gid, ::getegid());
    EXPECT_EQ(echo.server.Refused(), 0u);

    echo.server.Stop();
    EXPECT_NE(::lstat(dir.File("echo.sock").c_str(), &st), 0) << "the socket file outlived Stop()";
}

// A file left by a server that is gone is replaced; one a live server
// answers on is not, and neither is a file that is no socket.
TEST(AddressTransport, StaleSocketReplacedLiveOneNot)
{
    TempFolder dir;
    Vsk_EventLoop loop;
    const std::string stale = dir.File("stale.sock");
    const int dead = BoundUnixSocket(stale, false);
    ASSERT_GE(dead, 0);
    ::close(dead);  // the file stays, nothing answers
    {
        EchoServer echo(loop);
        ASSERT_EQ(echo.server.Listen(("unix:" + stale).c_str()), 0) << VskGError.Get();
        EXPECT_TRUE(EchoThrough(loop, "unix:" + stale).echoed);
    }

    const std::string live = dir.File("live.sock");
    const int server = BoundUnixSocket(live, true);
    ASSERT_GE(server, 0);
    const std::string plain = dir.File("plain");
    std::ofstream(plain) << "not a socket";
    for (const std::string& path : {live, plain}) {
        ipctest::LogCapture log(3);
        ipctest::RecordingListener listener(&loop, &log);
        EXPECT_EQ(listener.Init(Parsed("unix:" + path)), -1) << path;
        EXPECT_EQ(VskGError.Get(), IPC_ERR_OS_BASE + EADDRINUSE) << path;
        EXPECT_EQ(log.texts(), std::vector<std::string>{"Init: Error (errno " + std::to_string(EADDRINUSE) +
                                                        ") in bind\n"});
        EXPECT_FALSE(listener.Listening());
    }
    EXPECT_TRUE(UnixConnects(live)) << "the live server's file was removed";
    std::ifstream kept(plain);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "not a socket");
    ::close(server);
}

// The file removed is only the listener's own: one put in its place after
// Init() stays.
TEST(AddressTransport, TerminateRemovesOnlyItsOwnFile)
{
    TempFolder dir;
    Vsk_EventLoop loop;
    const std::string path = dir.File("own.sock");
    ipctest::RecordingListener listener(&loop);
    listener.SetSocketFileMode(0640);
    ASSERT_EQ(listener.Init(Parsed("unix:" + path)), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    const int other = BoundUnixSocket(path, true);
    ASSERT_GE(other, 0);
    listener.Terminate();
    EXPECT_TRUE(UnixConnects(path));
    ::close(other);
}

// The connector's failure record for the new families: the IPv6 address
// without brackets, a Unix path with port 0; the code of the failure.
TEST(AddressTransport, ConnectorRecordsNameTheHost)
{
    TempFolder dir;
    struct Case {
        std::string address;
        std::string host;
        int port;
        unsigned long code;
    };
    std::vector<Case> cases{{dir.Unix("none.sock"), dir.Unix("none.sock"), 0, IPC_ERR_OS_BASE + ENOENT}};
    int refusing = -1;
    if (ipctest::HasIPv6Loopback()) {
        // Bound, not listening: refused for certain.
        refusing = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const int port = ipctest::LocalPort(refusing);
        cases.push_back({"[::1]:" + std::to_string(port), "::1", port, IPC_ERR_OS_BASE + ECONNREFUSED});
    }
    for (const Case& c : cases) {
        ipctest::LogCapture log(3);
        ipctest::RecordingConnector connector(nullptr, &log);
        EXPECT_EQ(connector.Connect(Parsed(c.address), 1), -1) << c.address;
        EXPECT_EQ(VskGError.Get(), c.code) << c.address;
        ASSERT_FALSE(log.texts().empty());
        EXPECT_EQ(log.texts().back(), "Connect: Failed connecting to host [" + c.host + "] port [" +
                                          std::to_string(c.port) + "], error = [" +
                                          std::to_string(c.code) + "].\n");
        EXPECT_TRUE(connector.established.empty());
    }
    if (refusing >= 0)
        ::close(refusing);

    // A name is not numeric: refused before any socket is made.
    ipctest::LogCapture log(3);
    ipctest::RecordingConnector connector(nullptr, &log);
    const int before = ipctest::OpenDescriptorCount();
    EXPECT_EQ(connector.Connect(Parsed("db.example:1"), 1), -1);
    EXPECT_EQ(VskGError.Get(), IPC_ERR_BAD_ADDRESS);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Connect: address is not numeric\n"});
    EXPECT_EQ(ipctest::OpenDescriptorCount(), before);
}

}  // namespace

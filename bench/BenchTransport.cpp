/*
 * Turns the transport option into addresses and sockets for both ends of a run. ListenText and
 * TargetText build matching texts from the same options, so a change to one end's address usually
 * needs the other's. The library's listener is opened by ListenOn, while RawListen and RawConnect
 * make bare sockets that the caller has to close.
 */
#include "BenchTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

bool TakesTransport(const std::string& impl)
{
    return impl == "plain" || impl == "service" || impl == "raw";
}

std::string ListenText(const Options& o)
{
    if (o.transport == "unix")
        return "unix:" + o.socketPath;
    if (o.transport == "tcp6")
        return "[::1]:" + std::to_string(o.port);
    return "0.0.0.0:" + std::to_string(o.port);
}

std::string TargetText(const Options& o, int port)
{
    // The path alone identifies the server here, so the port is ignored.
    if (o.transport == "unix")
        return "unix:" + o.socketPath;
    return (o.transport == "tcp6" ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
}

IPC_Address Target(const Options& o, int port)
{
    IPC_Address a;
    IPC_Address::Parse(TargetText(o, port).c_str(), a);
    return a;
}

int ListenOn(IPC_InetListener& listener, const Options& o)
{
    if (o.transport == "tcp")
        return listener.Init(o.port);
    IPC_Address a;
    if (IPC_Address::Parse(ListenText(o).c_str(), a) != 0)
        return -1;
    return listener.Init(a);
}

int ReportedPort(const IPC_InetListener& listener, const Options& o)
{
    return o.transport == "unix" ? 0 : listener.Port();
}

int RawListen(const Options& o)
{
    IPC_Address a;
    if (IPC_Address::Parse(ListenText(o).c_str(), a) != 0)
        return -1;
    if (o.transport == "tcp") {
        a = IPC_Address::FromIPv4(htonl(INADDR_LOOPBACK), o.port);
    }
    const int fd = ::socket(a.Family(), SOCK_STREAM, 0);
    int on = 1;
    // bind fails on a path that exists, so a leftover socket file goes first; for TCP,
    // SO_REUSEADDR allows a port with old connections in TIME_WAIT.
    if (o.transport == "unix")
        ::unlink(o.socketPath.c_str());
    else
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage sa{};
    const socklen_t length = a.ToSocketAddress(sa);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int RawConnect(const Options& o, int port)
{
    const IPC_Address a = Target(o, port);
    const int fd = ::socket(a.Family(), SOCK_STREAM, 0);
    sockaddr_storage sa{};
    const socklen_t length = a.ToSocketAddress(sa);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace bench

// Helpers of the address tests: a temporary folder for Unix sockets, an echo
// server on the front door that notes who connected, one echo through a
// client to any address, and whether this machine has ::1.
#pragma once

#include "IPC/IPC_Address.h"
#include "IPC/IPC_Service.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ipctest {

// A folder under /tmp, searchable by every user (so that a child running as
// nobody reaches the sockets in it), removed with what it holds.
class TempFolder {
public:
    TempFolder()
    {
        char pattern[] = "/tmp/ipc-address-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            path_ = pattern;
            ::chmod(pattern, 0755);
        }
    }
    ~TempFolder()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    std::string Unix(const std::string& name) const { return "unix:" + File(name); }

private:
    std::string path_;
};

// Echoes every message; notes each connection's Peer() and Credentials().
struct EchoServer {
    explicit EchoServer(Vsk_EventLoop& loop, IPC_Options options = {}) : server(loop, options)
    {
        server.onOpen = [this](IPC_Connection& c) {
            peers.push_back(c.Peer());
            credentials.push_back(c.Credentials());
        };
        server.onMessage = [](IPC_Connection& c, int type, const char* data, std::size_t length) {
            c.Send(type, data, length);
        };
    }
    // The port of the address listened on `index`.
    int PortOf(std::size_t index = 0) const
    {
        const std::vector<IPC_Address> all = server.Addresses();
        return index < all.size() ? all[index].Port() : -1;
    }

    IPC_Server server;
    std::vector<std::string> peers;
    std::vector<IPC_Credentials> credentials;
};

struct EchoResult {
    bool echoed = false;        // the message came back unchanged
    unsigned long failure = 0;  // the code of a refused Connect or onConnectFailed
    std::string peer;           // the client's Peer()
    IPC_Credentials credentials;
};

// Starts a client with `options` by `start` (0: under way), sends one
// message and waits (at most 10 s) for its echo.
template <class Start>
EchoResult EchoWith(Vsk_EventLoop& loop, const IPC_Options& options, Start start)
{
    EchoResult result;
    bool done = false;
    IPC_Client client(loop, options);
    client.onOpen = [&](IPC_Connection& c) {
        result.peer = c.Peer();
        result.credentials = c.Credentials();
        c.Send(7, "ping", 4);
    };
    client.onMessage = [&](IPC_Connection& c, int type, const char* data, std::size_t length) {
        result.echoed = type == 7 && std::string(data, length) == "ping";
        c.Close();
    };
    client.onClose = [&](IPC_Connection&, bool) { done = true; };
    client.onConnectFailed = [&](unsigned long code) {
        result.failure = code;
        done = true;
    };
    if (start(client) != 0)
        result.failure = VskGError.Get();
    else
        loop.RunUntil([&] { return done; }, std::chrono::seconds(10));
    return result;
}

// One echo through a client connected to `address`.
inline EchoResult EchoThrough(Vsk_EventLoop& loop, const std::string& address)
{
    return EchoWith(loop, IPC_Options(), [&](IPC_Client& c) { return c.Connect(address.c_str()); });
}

// One echo through a client connected to the service `name` (ConnectService).
inline EchoResult EchoService(Vsk_EventLoop& loop, const IPC_Options& options, const std::string& name)
{
    return EchoWith(loop, options, [&](IPC_Client& c) { return c.ConnectService(name.c_str()); });
}

// True when an IPv6 socket can be bound to ::1 here.
inline bool HasIPv6Loopback()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

#define IPC_SKIP_WITHOUT_IPV6()                                                  \
    do {                                                                         \
        if (!ipctest::HasIPv6Loopback())                                         \
            GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)";   \
    } while (0)

}  // namespace ipctest

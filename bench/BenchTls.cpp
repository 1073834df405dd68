/*
 * Prepares one server and one client TLS context and uses them for devices, service options and
 * two handshake measurements. SetUpTls has to run first, because the rest works through the
 * globals it fills. ApplyTls also needs the certificate paths, so it must come before TearDownTls.
 * RunHandshakes steps both ends of its connections on one thread, while RunServerHandshakes forks
 * the clients so that the measured thread does only the server's share.
 */
#include "BenchTls.h"

#include "IPC/tls/IPC_TlsContext.h"
#include "IPC/tls/IPC_TlsDevice.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_SocketLayer.h"
#include "support/TlsCerts.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

namespace {

ipctest::TlsCerts* gCerts = nullptr;  // the parent's; removed by TearDownTls
// Both contexts stay allocated until the process exits; a forked child starts with them already
// initialised.
IPC_TlsContext* gServer = nullptr;
IPC_TlsContext* gClient = nullptr;
std::string gGroups;

// The server gets its certificate and key, the client only the CA to check them against. The paths
// come from gCerts, which must not be null here.
IPC_TlsConfig config(bool server)
{
    IPC_TlsConfig c;
    c.enabled = true;
    c.groups = gGroups;
    if (server) {
        c.certFile = gCerts->Path(ipctest::TlsCerts::kServerCert);
        c.keyFile = gCerts->Path(ipctest::TlsCerts::kServerKey);
    } else {
        c.caFile = gCerts->Path(ipctest::TlsCerts::kCa);
    }
    return c;
}

}  // namespace

bool SetUpTls(const std::string& groups)
{
    // Stored first, because config() reads it for both contexts.
    gGroups = groups;
    gCerts = new ipctest::TlsCerts;
    gServer = new IPC_TlsContext;
    gClient = new IPC_TlsContext;
    // The certificates are tested first, so neither Init is given paths to files that could not be
    // made.
    if (!gCerts->Ok() || gServer->Init(config(true), IPC_TlsContext::SERVER) != 0 ||
        gClient->Init(config(false), IPC_TlsContext::CLIENT) != 0) {
        std::fprintf(stderr, "ipc_bench: the TLS certificates could not be made\n");
        return false;
    }
    return true;
}

void TearDownTls()
{
    delete gCerts;
    // Makes a second call harmless, as deleting null does nothing.
    gCerts = nullptr;
}

IPC_TlsDevice* NewTlsDevice(bool server)
{
    Vsk_SocketWrapper none;
    // The device starts on an empty wrapper, and the caller owns it.
    return new IPC_TlsDevice(none, server ? *gServer : *gClient, server ? nullptr : "127.0.0.1");
}

void ApplyTls(IPC_Options& options, bool server)
{
    // Replaces the whole TLS part of the options, so other TLS settings have to be made after this
    // call. The name is set afterwards because config() does not fill it.
    options.tls = config(server);
    options.tls.serverName = server ? "" : "127.0.0.1";
}

bool RunHandshakes(unsigned long count, int concurrent)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The port in `a` is still zero, so the kernel picks one; getsockname writes it back into `a`,
    // which the connects below use.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1024) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        return false;
    struct Pair {
        std::unique_ptr<IPC_TlsDevice> client, server;
        // A negative c marks a slot without a connection; the stepping loop passes over it.
        int c = -1, s = -1;
    };
    unsigned long started = 0, done = 0;
    bool failed = false;
    std::vector<Pair> pairs(static_cast<std::size_t>(concurrent));
    auto start = [&](Pair& p) {
        p.c = ::socket(AF_INET, SOCK_STREAM, 0);
        // Completes before the accept, because the kernel finishes the connection into the listen
        // backlog. That lets one thread play both ends.
        if (::connect(p.c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return false;
        p.s = ::accept(listener, nullptr, nullptr);
        ::fcntl(p.c, F_SETFL, O_NONBLOCK);
        ::fcntl(p.s, F_SETFL, O_NONBLOCK);
        // Wrapped only once both sockets are nonblocking: a step that waited for the other end
        // would hold up the very thread that has to move it.
        p.client.reset(IPC_TlsDevice::Wrap(static_cast<SOCKET>(p.c), *gClient, "127.0.0.1"));
        p.server.reset(IPC_TlsDevice::Wrap(static_cast<SOCKET>(p.s), *gServer));
        ++started;
        return true;
    };
    auto finish = [](Pair& p) {
        // The devices go before the descriptors they work on are closed.
        p.client.reset();
        p.server.reset();
        ::close(p.c);
        ::close(p.s);
        p.c = p.s = -1;
    };
    const auto t0 = std::chrono::steady_clock::now();
    // With count 3 and concurrent 2, two pairs start here and the third takes the slot of the
    // first to finish; the other slot then stays idle.
    for (Pair& p : pairs)
        if (started < count && !start(p))
            return false;
    // Both ends take their steps in turn until each pair is up; the kernel
    // carries the bytes between them.
    while (done < count && !failed) {
        for (Pair& p : pairs) {
            if (p.c < 0)
                continue;
            const int rc = p.client->Handshake();
            // Both ends are stepped even when one is already up, so Handshake has to keep
            // returning 1 after it has finished.
            const int rs = p.server->Handshake();
            if (rc < 0 || rs < 0) {
                failed = true;
                break;
            }
            if (rc == 1 && rs == 1) {
                ++done;
                finish(p);
                if (started < count && !start(p))
                    failed = true;
            }
        }
    }
    // The span also holds the connects, accepts and closes, not the TLS steps alone.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Only a failed run still has open pairs here.
    for (Pair& p : pairs)
        if (p.c >= 0)
            finish(p);
    ::close(listener);
    if (failed)
        return false;
    std::printf("bench handshakes=%lu concurrent=%d groups=%s seconds=%.3f handshakes_per_s=%.0f "
                "(both ends on one thread)\n",
                done, concurrent, gGroups.empty() ? "default" : gGroups.c_str(), seconds,
                static_cast<double>(done) / seconds);
    return true;
}

bool RunServerHandshakes(unsigned long count, int clients)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1024) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        return false;
    // Whole division drops the remainder: count 1000 with 3 clients gives 333 each, and the total
    // below is 999.
    const unsigned long each = count / static_cast<unsigned long>(clients);
    std::vector<pid_t> children;
    for (int c = 0; c < clients; ++c) {
        const pid_t pid = ::fork();
        // The socket already listens, so a child can connect before the parent accepts. The child
        // leaves through _exit, so it neither runs on into the parent's code nor flushes stdio
        // buffers copied by the fork.
        if (pid == 0) {
            // A client process: blocking handshakes one after the other.
            int failures = 0;
            for (unsigned long i = 0; i < each; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    ++failures;
                    ::close(fd);
                    continue;
                }
                std::unique_ptr<IPC_TlsDevice> d(IPC_TlsDevice::Wrap(static_cast<SOCKET>(fd), *gClient, "127.0.0.1"));
                failures += d->Established() ? 0 : 1;
                d.reset();
                ::close(fd);
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::fcntl(listener, F_SETFL, O_NONBLOCK);
    struct Server {
        std::unique_ptr<IPC_TlsDevice> device;
        int fd;
    };
    std::vector<Server> open;
    unsigned long done = 0;
    bool failed = false;
    std::chrono::steady_clock::time_point t0{};
    const unsigned long total = each * static_cast<unsigned long>(clients);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // One thread serves every handshake in turn, as one loop would.
    while (done < total && !failed && std::chrono::steady_clock::now() < limit) {
        int fd;
        // Takes what is waiting until the nonblocking accept has no more, then gives each open
        // handshake one step.
        while ((fd = ::accept(listener, nullptr, nullptr)) >= 0) {
            // The clock starts with the first connection, which keeps the forking out of the rate.
            if (done == 0 && open.empty())
                t0 = std::chrono::steady_clock::now();
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            open.push_back({std::unique_ptr<IPC_TlsDevice>(IPC_TlsDevice::Wrap(static_cast<SOCKET>(fd), *gServer)), fd});
        }
        for (std::size_t i = 0; i < open.size();) {
            const int r = open[i].device->Handshake();
            if (r == 0) {
                ++i;
                continue;
            }
            failed = r < 0;
            done += r == 1 ? 1 : 0;
            open[i].device.reset();
            ::close(open[i].fd);
            // The last entry fills the gap and i stays put, so the moved one is stepped next: of
            // A, B, C with A done, C lands in place 0.
            open[i] = std::move(open.back());
            open.pop_back();
        }
    }
    // Taken before the children are reaped, so their exits do not count.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int status = 0;
    bool clientsOk = true;
    // A failure seen only by a client reaches this process through its exit status.
    for (pid_t pid : children) {
        ::waitpid(pid, &status, 0);
        clientsOk = clientsOk && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    for (Server& s : open)
        ::close(s.fd);
    ::close(listener);
    if (failed || !clientsOk || done < total)
        return false;
    std::printf("bench server_handshakes=%lu client_processes=%d groups=%s seconds=%.3f handshakes_per_s=%.0f "
                "(server on one thread)\n",
                done, clients, gGroups.empty() ? "default" : gGroups.c_str(), seconds,
                static_cast<double>(done) / seconds);
    return true;
}

}  // namespace bench

// ipc_demo: an echo service and a client on ACE reactors, reached by name.
//
//   ipc_demo [--messages N] [--max-message BYTES] [--seconds S]
//
// Starts the echo service as a second process (this program with
// --service), lets the client find it through the ports file with
// OpenConnection("echo"), sends messages of assorted sizes from empty to
// several MiB, checks every echoed byte, and shows that the service refuses
// a header announcing more than its maximum message size. Prints a summary
// and exits 0 only if every message came back intact.
//
// The ports file is "$VOSKE_ROOT/cfg/Vsk/ports". Without VOSKE_ROOT the demo
// writes one under a temporary root; with it, the file is used as it is and
// the service listens on the port its "echo" entry names.
#include "IPC/IPC_AceInterface.h"
#include "IPC/IPC_InetListener.h"
#include "framework/Conf_Params.h"
#include "framework/Vsk_LogFile.h"
#include "framework/Vsk_SocketLayer.h"

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kServiceName[] = "echo";
constexpr unsigned long kDefaultMaxMessage = 16ul << 20;
// Tells the service that the client is done with the connection.
constexpr int kGoodbye = -1;

// The ports file the demo writes when no VOSKE_ROOT is given; %d is the
// port the service listens on.
constexpr char kDefaultPortsFile[] =
    "# Services on this host: name = TCP port on 127.0.0.1.\n"
    "# Written by ipc_demo; point VOSKE_ROOT at your own root to use yours.\n"
    "echo = %d\n";

void Logf(int severity, const char* function, const char* format, unsigned long a, unsigned long b)
{
    if (VskGLog.StoreParams(__FILE__, function, __LINE__, severity, 12, 1) != 0)
        VskGLog.Log(format, a, b);
}

// The body of message `index`: a byte that depends on the index and the
// position, so that a lost, repeated or misplaced chunk shows.
void Fill(std::vector<char>& out, std::uint32_t index, std::size_t size)
{
    out.resize(size);
    std::uint32_t x = index * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
}

// ---------------------------------------------------------------------------
// The service.

volatile std::sig_atomic_t serviceStop = 0;

void OnTerminate(int)
{
    serviceStop = 1;
}

// One accepted connection: echoes every message back, and refuses a header
// announcing more than the maximum before allocating anything for it.
class EchoSession : public IPC_AceInterface {
public:
    EchoSession(ACE_Reactor* reactor, unsigned long maxMessage) : IPC_AceInterface(reactor), maxMessage_(maxMessage)
    {
    }
    ~EchoSession() override = default;

    // Closed: the service destroys it once the reactor has returned.
    bool finished() const { return finished_; }

protected:
    void HeaderReceived(int type, unsigned long length) override
    {
        if (length > maxMessage_) {
            Logf(3, "EchoSession::HeaderReceived",
                 "Refused a message of %lu bytes (maximum %lu); closing the connection\n", length, maxMessage_);
            finish();
            return;
        }
        if (type == kGoodbye && length == 0) {
            finish();
            return;
        }
        body_.resize(length);
        ReceiveMessage(body_.data());
    }

    void MessageReceived(int type, char* data, unsigned long length) override
    {
        // The body stays in body_ until MessageTransmitted(); the next header
        // is asked for only then, so nothing overwrites it.
        TransmitMessage(type, data, length);
    }

    void MessageTransmitted() override { ReceiveHeader(); }

    void Error() override
    {
        IPC_AceInterface::Error();
        finish();
    }

private:
    void finish()
    {
        CloseConnection();
        finished_ = true;
    }

    unsigned long maxMessage_;
    std::vector<char> body_;
    bool finished_ = false;
};

// The listening endpoint, driven by the reactor: its interest becomes a read
// registration, and each accepted socket a new session.
class EchoService : public IPC_InetListener, public ACE_Event_Handler {
public:
    EchoService(ACE_Reactor* reactor, unsigned long maxMessage) : reactor_(reactor), maxMessage_(maxMessage) {}
    ~EchoService() override
    {
        for (auto& s : sessions_)
            if (!s->finished())
                s->CloseConnection();
        Terminate();
        reactor(nullptr);
    }

    // The port actually listened on (port 0 picks a free one), or -1.
    int Listen(int port)
    {
        if (Init(port) != 0 || socket_ == INVALID_SOCKET)
            return -1;
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        if (::getsockname(static_cast<int>(socket_), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return -1;
        return ntohs(sa.sin_port);
    }

    // Destroys the sessions that have finished; called between reactor rounds
    // so that no session is destroyed inside its own callback.
    void Reap()
    {
        for (std::size_t i = 0; i < sessions_.size();) {
            if (sessions_[i]->finished()) {
                sessions_[i] = std::move(sessions_.back());
                sessions_.pop_back();
            } else {
                ++i;
            }
        }
    }

protected:
    void ConnectionAccepted(int socket) override
    {
        if (socket < 0)
            return;
        // A blocking socket would let one slow client hold the reactor in a
        // write; non-blocking, a full socket waits for the next readiness.
        unsigned long nonBlocking = 1;
        ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &nonBlocking);
        auto session = std::make_unique<EchoSession>(reactor_, maxMessage_);
        if (session->SetSock(static_cast<SOCKET>(socket)) != 0 || session->ReceiveHeader() != 0) {
            session->CloseConnection();
            return;
        }
        sessions_.push_back(std::move(session));
    }

    void Select(SOCKET socket, unsigned short conditions) override
    {
        const ACE_HANDLE handle = static_cast<ACE_HANDLE>(socket);
        reactor_->remove_handler(handle, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
        if (conditions & IN) {
            socket_ = socket;
            reactor_->register_handler(handle, this, ACE_Event_Handler::READ_MASK);
        }
    }

    void Error() override {}

    int handle_input(ACE_HANDLE) override { return NetEvent(socket_, IN); }

private:
    ACE_Reactor* reactor_;
    unsigned long maxMessage_;
    SOCKET socket_ = INVALID_SOCKET;
    std::vector<std::unique_ptr<EchoSession>> sessions_;
};

int RunService(int port, int readyFd, unsigned long maxMessage, int seconds)
{
    std::signal(SIGTERM, OnTerminate);
    VskGLog.SetSink([](const Vsk_LogRecord& r) {
        std::fprintf(stderr, "[service] [%d] %s: %s", r.severity, r.function.c_str(), r.text.c_str());
    });

    ACE_Select_Reactor impl;
    ACE_Reactor reactor(&impl);
    int status = 0;
    {
        EchoService service(&reactor, maxMessage);
        const int actual = service.Listen(port);
        const std::string ready = std::to_string(actual) + "\n";
        if (::write(readyFd, ready.data(), ready.size()) < 0 || actual < 0)
            status = 1;
        ::close(readyFd);

        const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
        while (status == 0 && serviceStop == 0 && Clock::now() < end) {
            ACE_Time_Value wait(0, 100000);
            reactor.handle_events(wait);
            service.Reap();
        }
    }
    VskGLog.SetSink({});
    return status;
}

// ---------------------------------------------------------------------------
// The client side.

// The service process: started with fork and exec of this program, killed
// and reaped on every way out.
class ServiceProcess {
public:
    ServiceProcess() = default;
    ~ServiceProcess() { Stop(); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts it on `port` and waits (bounded) for the port it listens on.
    int Start(int port, unsigned long maxMessage, int seconds)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return -1;
        const std::string portText = std::to_string(port), fdText = std::to_string(fds[1]),
                          maxText = std::to_string(maxMessage), secondsText = std::to_string(seconds);
        pid_ = ::fork();
        if (pid_ < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return -1;
        }
        if (pid_ == 0) {
            ::close(fds[0]);
            // The service must not outlive the demo, however it ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const char* args[] = {"ipc_demo",          "--service",     "--port", portText.c_str(),
                                  "--ready-fd",        fdText.c_str(),  "--max-message",
                                  maxText.c_str(),     "--seconds",     secondsText.c_str(), nullptr};
            ::execv("/proc/self/exe", const_cast<char* const*>(args));
            ::_exit(127);
        }
        ::close(fds[1]);
        char line[32] = {};
        std::size_t got = 0;
        const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
        while (got < sizeof line - 1 && Clock::now() < end) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::read(fds[0], line + got, sizeof line - 1 - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
            if (std::memchr(line, '\n', got) != nullptr)
                break;
        }
        ::close(fds[0]);
        if (std::memchr(line, '\n', got) == nullptr)
            return -1;
        return std::atoi(line);
    }

    // Asks it to end, then insists; answers its exit status (-1 if killed).
    int Stop()
    {
        if (pid_ <= 0)
            return status_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 50 && done == 0; ++i) {
            done = ::waitpid(pid_, &status, WNOHANG);
            if (done == 0)
                ::usleep(100000);
        }
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            done = ::waitpid(pid_, &status, 0);
        }
        pid_ = 0;
        status_ = (done > 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
        return status_;
    }

private:
    pid_t pid_ = 0;
    int status_ = -1;
};

// A temporary installation root with the demo's ports file, removed at the end.
class TemporaryRoot {
public:
    TemporaryRoot() = default;
    ~TemporaryRoot()
    {
        if (path_.empty())
            return;
        ::unlink(file().c_str());
        ::rmdir((path_ + "/cfg/Vsk").c_str());
        ::rmdir((path_ + "/cfg").c_str());
        ::rmdir(path_.c_str());
    }
    TemporaryRoot(const TemporaryRoot&) = delete;
    TemporaryRoot& operator=(const TemporaryRoot&) = delete;

    bool Create(int port)
    {
        char name[] = "/tmp/ipc_demo.XXXXXX";
        if (::mkdtemp(name) == nullptr)
            return false;
        path_ = name;
        ::mkdir((path_ + "/cfg").c_str(), 0700);
        ::mkdir((path_ + "/cfg/Vsk").c_str(), 0700);
        std::FILE* f = std::fopen(file().c_str(), "w");
        if (f == nullptr)
            return false;
        std::fprintf(f, kDefaultPortsFile, port);
        const bool ok = std::fclose(f) == 0;
        ::setenv("VOSKE_ROOT", path_.c_str(), 1);
        return ok;
    }
    std::string file() const { return path_ + "/cfg/Vsk/ports"; }

private:
    std::string path_;
};

struct Stats {
    std::size_t messages = 0;
    unsigned long long bytesSent = 0;
    unsigned long long bytesEchoed = 0;
    std::size_t largest = 0;
    int corrupted = 0;
    int errors = 0;
};

// Sends each message, waits for its echo and compares it byte for byte.
class EchoClient : public IPC_AceInterface {
public:
    EchoClient(ACE_Reactor* reactor, std::vector<std::size_t> sizes, Stats& stats)
        : IPC_AceInterface(reactor), sizes_(std::move(sizes)), stats_(stats)
    {
    }
    ~EchoClient() override = default;

    int Start()
    {
        if (OpenConnection(kServiceName) != 0)
            return -1;
        if (ReceiveHeader() != 0)
            return -1;
        return send_next();
    }

    bool finished() const { return goodbyeSent_ || failed(); }
    bool failed() const { return stats_.errors != 0 || stats_.corrupted != 0; }

protected:
    void HeaderReceived(int, unsigned long length) override
    {
        // Only the announced echo of what was sent is accepted: a wrong length
        // is refused before anything is allocated for it.
        if (length != out_.size()) {
            ++stats_.corrupted;
            CloseConnection();
            return;
        }
        in_.resize(length);
        ReceiveMessage(in_.data());
    }

    void MessageReceived(int type, char* data, unsigned long length) override
    {
        if (type != static_cast<int>(next_) || length != out_.size() ||
            (length != 0 && std::memcmp(data, out_.data(), length) != 0)) {
            ++stats_.corrupted;
            CloseConnection();
            return;
        }
        ++stats_.messages;
        stats_.bytesEchoed += length;
        ++next_;
        if (ReceiveHeader() == 0)
            send_next();
    }

    void MessageTransmitted() override
    {
        if (goodbyeQueued_)
            goodbyeSent_ = true;
    }

    void Error() override
    {
        ++stats_.errors;
        IPC_AceInterface::Error();
    }

private:
    int send_next()
    {
        if (next_ == sizes_.size()) {
            goodbyeQueued_ = true;
            return TransmitMessage(kGoodbye, nullptr, 0);
        }
        Fill(out_, static_cast<std::uint32_t>(next_), sizes_[next_]);
        stats_.bytesSent += out_.size();
        if (out_.size() > stats_.largest)
            stats_.largest = out_.size();
        return TransmitMessage(static_cast<int>(next_), out_.data(), out_.size());
    }

    std::vector<std::size_t> sizes_;
    Stats& stats_;
    std::size_t next_ = 0;
    std::vector<char> out_, in_;
    bool goodbyeQueued_ = false;
    bool goodbyeSent_ = false;
};

// Edges first (empty, around the header size, around common buffer sizes,
// several MiB), then sizes biased small from a fixed seed.
std::vector<std::size_t> MessageSizes(std::size_t count)
{
    std::vector<std::size_t> sizes = {0,     1,         11,        12,          13,           100,
                                      4095,  4096,      4097,      65535,       65536,        65537,
                                      1 << 20, (3 << 20) + 7, 6 << 20};
    std::mt19937 random(1234567);
    while (sizes.size() < count) {
        const unsigned pick = random() % 1000;
        std::size_t limit = 256;
        if (pick >= 995)
            limit = 4 << 20;
        else if (pick >= 950)
            limit = 256 << 10;
        else if (pick >= 700)
            limit = 4096;
        sizes.push_back(random() % (limit + 1));
    }
    sizes.resize(count);
    return sizes;
}

// A header announcing 0xFFFFFFFF body bytes, sent over a raw connection: the
// service must close it without waiting for (or allocating) the body.
bool OversizeHeaderIsRefused(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool refused = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        const unsigned char header[12] = {0x58, 0x35, 0x54, 0x88, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF};
        if (::send(fd, header, sizeof header, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof header)) {
            char byte;
            const ssize_t n = ::recv(fd, &byte, 1, 0);
            refused = n == 0 || (n < 0 && errno == ECONNRESET);
        }
    }
    ::close(fd);
    return refused;
}

int PortFromUserFile(std::string& file)
{
    file = std::string(std::getenv("VOSKE_ROOT")) + "/cfg/Vsk/ports";
    Conf_Params params;
    if (params.ReadFile("VOSKE_ROOT", "/cfg/Vsk/ports") == -1) {
        std::fprintf(stderr, "ipc_demo: cannot read the ports file %s\n", file.c_str());
        return -1;
    }
    int port = -1;
    params.Get(kServiceName, &port);
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "ipc_demo: %s has no usable \"%s\" entry\n", file.c_str(), kServiceName);
        return -1;
    }
    return port;
}

int RunDemo(std::size_t count, unsigned long maxMessage, int seconds)
{
    std::vector<Vsk_LogRecord> failures;
    VskGLog.SetSink([&failures](const Vsk_LogRecord& r) {
        if (r.severity <= 4)
            failures.push_back(r);
        else
            std::fprintf(stderr, "[%d] %s: %s", r.severity, r.function.c_str(), r.text.c_str());
    });

    const char* userRoot = std::getenv("VOSKE_ROOT");
    const bool ownRoot = userRoot == nullptr || *userRoot == '\0';
    std::string portsFile;
    int port = 0;
    if (!ownRoot && (port = PortFromUserFile(portsFile)) < 0)
        return 1;

    ServiceProcess service;
    // The service gets a little longer than the client, then ends by itself.
    const int listening = service.Start(port, maxMessage, seconds + 30);
    if (listening <= 0) {
        std::fprintf(stderr, "ipc_demo: the echo service did not start\n");
        return 1;
    }
    TemporaryRoot root;
    if (ownRoot) {
        if (!root.Create(listening)) {
            std::fprintf(stderr, "ipc_demo: cannot write a ports file\n");
            return 1;
        }
        portsFile = root.file();
    }

    std::vector<std::size_t> sizes = MessageSizes(count);
    for (std::size_t& size : sizes)
        if (size > maxMessage)
            size = maxMessage;
    Stats stats;
    ACE_Select_Reactor impl;
    ACE_Reactor reactor(&impl);
    // The client's output comes by notification; one per round keeps a
    // sender that never pauses from starving the sockets.
    reactor.max_notify_iterations(1);
    bool timedOut = false;
    double elapsed = 0;
    {
        EchoClient client(&reactor, sizes, stats);
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + std::chrono::seconds(seconds);
        if (client.Start() != 0)
            ++stats.errors;
        while (!client.finished() && Clock::now() < end) {
            ACE_Time_Value wait(0, 100000);
            reactor.handle_events(wait);
        }
        timedOut = !client.finished();
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        client.CloseConnection();
    }
    const bool refused = OversizeHeaderIsRefused(listening);
    const int serviceStatus = service.Stop();
    VskGLog.SetSink({});

    const bool ok = !timedOut && stats.errors == 0 && stats.corrupted == 0 && stats.messages == sizes.size() &&
                    refused && serviceStatus == 0;
    const double mib = 1024.0 * 1024.0;
    std::printf("ipc_demo: echo service \"%s\" on 127.0.0.1:%d (ports file %s)\n", kServiceName, listening,
                portsFile.c_str());
    std::printf("  messages   %zu of %zu echoed intact, %d corrupted\n", stats.messages, sizes.size(),
                stats.corrupted);
    std::printf("  bytes      %llu sent, %llu echoed (%.1f MiB each way), largest message %zu bytes\n",
                stats.bytesSent, stats.bytesEchoed, static_cast<double>(stats.bytesSent) / mib, stats.largest);
    std::printf("  elapsed    %.3f s%s\n", elapsed, timedOut ? " (time limit reached)" : "");
    if (elapsed > 0)
        std::printf("  rate       %.0f messages/s, %.1f MiB/s each way\n", static_cast<double>(stats.messages) / elapsed,
                    static_cast<double>(stats.bytesEchoed) / mib / elapsed);
    std::printf("  oversize   header announcing 4294967295 bytes (maximum %lu): %s\n", maxMessage,
                refused ? "refused, connection closed by the service" : "NOT refused");
    std::printf("  service    %s\n", serviceStatus == 0 ? "ended cleanly" : "did not end cleanly");
    std::printf("  log        %zu record(s) at failure level\n", failures.size());
    for (const Vsk_LogRecord& r : failures)
        std::printf("             [%d] %s: %s", r.severity, r.function.c_str(), r.text.c_str());
    std::printf("  result     %s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}

unsigned long Number(const char* text, const char* option)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text != nullptr ? text : "", &end, 10);
    if (text == nullptr || *text == '\0' || *end != '\0' || errno != 0) {
        std::fprintf(stderr, "ipc_demo: %s needs a number\n", option);
        std::exit(2);
    }
    return v;
}

}  // namespace

int main(int argc, char** argv)
{
    bool serviceMode = false;
    int port = 0, readyFd = -1, seconds = 120;
    std::size_t count = 2000;
    unsigned long maxMessage = kDefaultMaxMessage;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--service") {
            serviceMode = true;
            continue;
        }
        if (a == "--port")
            port = static_cast<int>(Number(value, "--port"));
        else if (a == "--ready-fd")
            readyFd = static_cast<int>(Number(value, "--ready-fd"));
        else if (a == "--max-message")
            maxMessage = Number(value, "--max-message");
        else if (a == "--messages")
            count = Number(value, "--messages");
        else if (a == "--seconds")
            seconds = static_cast<int>(Number(value, "--seconds"));
        else {
            std::fprintf(stderr, "usage: %s [--messages N] [--max-message BYTES] [--seconds S]\n", argv[0]);
            return 2;
        }
        ++i;
    }
    if (serviceMode)
        return RunService(port, readyFd, maxMessage, seconds);
    return RunDemo(count, maxMessage, seconds);
}

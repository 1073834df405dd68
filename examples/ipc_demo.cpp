// ipc_demo: an echo service and a client on ACE reactors, reached by name.
//
//   ipc_demo [--messages N] [--max-message BYTES] [--seconds S] [--budget BYTES]
//            [--body-timeout S] [--idle-timeout S]
//
// Starts the echo service as a second process (this program with
// --service), lets the client find it through the ports file with
// OpenConnection("echo"), sends messages of assorted sizes from empty to
// several MiB, checks every echoed byte, and shows that the service refuses
// a header announcing more than its maximum message size. Prints a summary,
// with the failure records of both processes, and exits 0 only if every
// message came back intact.
//
// The demo's protocol: every message is echoed, type and body unchanged,
// except one type that the demo reserves, kEndOfSession (-2147483648) with
// an empty body: the client's last message, after which the service closes
// the connection. Every other message is legal and answered, also type -1
// with an empty body (the client sends one).
//
// The service guards its memory: a header announcing more than
// --max-message bytes, or more than is left of --budget (the bodies of all
// its connections together), closes that connection before anything is
// allocated; a body must arrive within --body-timeout seconds of its
// header, and a connection waiting for a header longer than --idle-timeout
// seconds (0, the default: no limit) is closed. It reads a connection's next
// header only after the echo has gone, so a connection holds at most one
// body: --max-message bytes (16 MiB by default).
//
// Both processes run on ACE_Dev_Poll_Reactor (epoll: no limit of 1,024
// handles) and raise their descriptor limit to the hard limit first. Every
// connection has TCP keepalive on. A client that leaves between two messages
// without the end of session is a clean end: the service logs it at
// severity 6 and does not count it among its failures.
//
// The ports file is "$VOSKE_ROOT/cfg/Vsk/ports". Without VOSKE_ROOT the demo
// writes one under a temporary root; with it, the file is used as it is and
// the service listens on the port its "echo" entry names.
#include "BodyPattern.h"
#include "IPC/IPC_AceInterface.h"
#include "IPC/IPC_ErrorText.h"
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_InetListener.h"
#include "IPC/IPC_SocketOptions.h"
#include "ProgramOptions.h"
#include "framework/Conf_Params.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_LogFile.h"
#include "framework/Vsk_SocketLayer.h"

#include <ace/Dev_Poll_Reactor.h>
#include <ace/Reactor.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kServiceName[] = "echo";
// The demo's end of session, with an empty body; reserved by the demo, not
// by the wire format.
constexpr int kEndOfSession = INT_MIN;
// The type of the client's first message (empty): the demo's earlier end of
// session, now an ordinary message that is echoed.
constexpr int kFirstType = -1;
// TCP keepalive on every connection: probes after 60 s without traffic,
// every 10 s, 6 of them.
constexpr int kKeepAliveIdle = 60;
constexpr int kKeepAliveInterval = 10;
constexpr int kKeepAliveProbes = 6;
// Failure records of the service that it reports back one by one; the rest
// are only counted.
constexpr std::size_t kReportedRecords = 10;

// The ports file the demo writes when no VOSKE_ROOT is given; %d is the
// port the service listens on.
constexpr char kDefaultPortsFile[] =
    "# Services on this host: name = TCP port on 127.0.0.1.\n"
    "# Written by ipc_demo; point VOSKE_ROOT at your own root to use yours.\n"
    "echo = %d\n";

// An epoll reactor sizes its table from the descriptor limit when it is
// made: raise the soft limit to the hard one before.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// ---------------------------------------------------------------------------
// The service.

struct ServiceLimits {
    unsigned long maxMessage = 16ul << 20;
    unsigned long long budget = 256ull << 20;
    unsigned bodyTimeout = 30;  // seconds; 0: none
    unsigned idleTimeout = 0;   // seconds; 0: none
};

// The body memory committed to messages being received and echoed, over
// the process.
class BodyBudget {
public:
    explicit BodyBudget(unsigned long long limit) : limit_(limit) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    bool TryCommit(unsigned long long bytes)
    {
        if (bytes > limit_ - committed_)
            return false;
        committed_ += bytes;
        return true;
    }
    void Release(unsigned long long bytes) { committed_ -= bytes; }
    unsigned long long Committed() const { return committed_; }
    unsigned long long Limit() const { return limit_; }

private:
    unsigned long long limit_;
    unsigned long long committed_ = 0;
};

// The service's failure records, reported to the demo when the service ends:
// "failures N", then at most kReportedRecords records, one per line.
class FailureReport {
public:
    FailureReport() = default;
    FailureReport(const FailureReport&) = delete;
    FailureReport& operator=(const FailureReport&) = delete;

    void Add(const Vsk_LogRecord& r)
    {
        // A clean end found inside ReceiveHeader() is followed by the message
        // layer's record that ReceiveHeader failed: part of the same end.
        if (cleanEnd_ && r.function == "IPC_ILTransmission::ReceiveHeader") {
            cleanEnd_ = false;
            return;
        }
        ++count_;
        if (kept_.size() >= kReportedRecords)
            return;
        std::string line = "[" + std::to_string(r.severity) + "] " + r.function + ": " + r.text;
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        for (char& c : line)
            if (c == '\n')
                c = ' ';
        kept_.push_back(line);
    }

    // A session has just seen a clean end; forgotten at the end of the round.
    void CleanEnd() { cleanEnd_ = true; }
    void EndRound() { cleanEnd_ = false; }

    void WriteTo(int fd) const
    {
        std::string text = "failures " + std::to_string(count_) + "\n";
        for (const std::string& line : kept_)
            text += line + "\n";
        // Far below a pipe's capacity: never blocks.
        if (::write(fd, text.data(), text.size()) < 0)
            return;
    }

private:
    std::size_t count_ = 0;
    std::vector<std::string> kept_;
    bool cleanEnd_ = false;
};

// One accepted connection: echoes every message back, and refuses a header
// announcing more than the maximum, or more than the budget has left,
// before allocating anything for it.
class EchoSession : public IPC_AceInterface {
public:
    EchoSession(ACE_Reactor* reactor, const ServiceLimits& limits, BodyBudget& budget, FailureReport& report,
                Clock::time_point now)
        : IPC_AceInterface(reactor), limits_(limits), budget_(budget), report_(report), lastActivity_(now)
    {
    }
    ~EchoSession() override { budget_.Release(committed_); }

    // Closed: the service destroys it once the reactor has returned.
    bool finished() const { return finished_; }

    // Once per reactor round: the deadlines.
    void AfterRound(Clock::time_point now)
    {
        if (finished_)
            return;
        if (headers_ != lastHeaders_ || inMessage_ || echoing_) {
            lastHeaders_ = headers_;
            lastActivity_ = now;
        }
        if (inMessage_ && limits_.bodyTimeout != 0 && now - messageStart_ >= std::chrono::seconds(limits_.bodyTimeout)) {
            VSK_LOG(3, "EchoSession::AfterRound", "Body not complete %u s after its header; closing the connection\n",
                    limits_.bodyTimeout);
            finish();
        } else if (limits_.idleTimeout != 0 && now - lastActivity_ >= std::chrono::seconds(limits_.idleTimeout)) {
            VSK_LOG(6, "EchoSession::AfterRound", "Connection idle for %u s; closing it\n", limits_.idleTimeout);
            finish();
        }
    }

protected:
    void HeaderReceived(int type, unsigned long length) override
    {
        ++headers_;
        if (length > limits_.maxMessage) {
            VSK_LOG(3, "EchoSession::HeaderReceived",
                    "Refused a message of %lu bytes (maximum %lu); closing the connection\n", length, limits_.maxMessage);
            finish();
            return;
        }
        if (type == kEndOfSession && length == 0) {
            finish();
            return;
        }
        if (!budget_.TryCommit(length)) {
            VSK_LOG(3, "EchoSession::HeaderReceived",
                    "Refused a message of %lu bytes (budget of %llu bytes for bodies reached); closing the connection\n",
                    length, budget_.Limit());
            finish();
            return;
        }
        committed_ = length;
        inMessage_ = true;
        messageStart_ = Clock::now();
        body_.resize(length);
        ReceiveMessage(body_.data());
    }

    void MessageReceived(int type, char* data, unsigned long length) override
    {
        // The body stays in body_ until MessageTransmitted(); the next header
        // is asked for only then, so nothing overwrites it, and a peer that
        // does not read its echoes is not read either.
        inMessage_ = false;
        echoing_ = true;
        TransmitMessage(type, data, length);
    }

    void MessageTransmitted() override
    {
        echoing_ = false;
        releaseBody();
        ReceiveHeader();
    }

    void Error() override
    {
        if (VskGError.Get() == IPC_ERR_BROKEN_SOCKET && EndedAtMessageBoundary()) {
            // A client that leaves between messages, without the demo's end
            // of session, is no failure: a notice, not the binding's record.
            VSK_LOG(6, "EchoSession::Error", "Client ended the connection between messages\n");
            report_.CleanEnd();
        } else {
            IPC_AceInterface::Error();
        }
        finish();
    }

private:
    void releaseBody()
    {
        budget_.Release(committed_);
        committed_ = 0;
        std::vector<char>().swap(body_);
    }

    void finish()
    {
        CloseConnection();
        finished_ = true;
        inMessage_ = echoing_ = false;
        releaseBody();
    }

    const ServiceLimits& limits_;
    BodyBudget& budget_;
    FailureReport& report_;
    std::vector<char> body_;
    unsigned long long committed_ = 0;  // of the budget, for body_
    unsigned long headers_ = 0, lastHeaders_ = 0;
    Clock::time_point lastActivity_;
    Clock::time_point messageStart_{};
    bool inMessage_ = false;  // a header accepted, its body not complete
    bool echoing_ = false;
    bool finished_ = false;
};

// The listening endpoint, driven by the reactor: its interest becomes a read
// registration, and each accepted socket a new session.
class EchoService : public IPC_InetListener, public ACE_Event_Handler {
public:
    EchoService(ACE_Reactor* reactor, const ServiceLimits& limits, FailureReport& report)
        : reactor_(reactor), limits_(limits), budget_(limits.budget), report_(report)
    {
    }
    ~EchoService() override
    {
        for (auto& s : sessions_)
            if (!s->finished())
                s->CloseConnection();
        sessions_.clear();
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

    // Gives every session its round and destroys those that have finished;
    // called between reactor rounds so that no session is destroyed inside
    // its own callback.
    void Reap()
    {
        const Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < sessions_.size();) {
            sessions_[i]->AfterRound(now);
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
        // A client that vanishes without a reset is noticed after about two
        // minutes of silence.
        if (IPC_SetKeepAlive(static_cast<SOCKET>(socket), kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes) != 0)
            VSK_LOG(3, "EchoService::ConnectionAccepted", "No keepalive: %s\n", IPC_ErrorText(VskGError.Get()));
        auto session = std::make_unique<EchoSession>(reactor_, limits_, budget_, report_, Clock::now());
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
    const ServiceLimits& limits_;
    BodyBudget budget_;
    FailureReport& report_;
    SOCKET socket_ = INVALID_SOCKET;
    std::vector<std::unique_ptr<EchoSession>> sessions_;
};

int RunService(int port, int reportFd, const ServiceLimits& limits, int seconds)
{
    // SIGTERM stays pending and is looked for between rounds: a handler would
    // interrupt the reactor's wait, which the reactor reports as a failure.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &terminate, nullptr);
    FailureReport failures;
    VskGLog.SetSink([&failures](const Vsk_LogRecord& r) {
        if (r.severity <= 4)
            failures.Add(r);
        else
            std::fprintf(stderr, "[service] [%d] %s: %s", r.severity, r.function.c_str(), r.text.c_str());
    });

    RaiseDescriptorLimit();
    ACE_Dev_Poll_Reactor impl;
    ACE_Reactor reactor(&impl);
    int status = 0;
    {
        EchoService service(&reactor, limits, failures);
        const int actual = service.Listen(port);
        const std::string ready = std::to_string(actual) + "\n";
        if (::write(reportFd, ready.data(), ready.size()) < 0 || actual < 0)
            status = 1;

        const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
        sigset_t pending;
        sigemptyset(&pending);
        while (status == 0 && !sigismember(&pending, SIGTERM) && Clock::now() < end) {
            ACE_Time_Value wait(0, 100000);
            reactor.handle_events(wait);
            failures.EndRound();
            service.Reap();
            ::sigpending(&pending);
        }
    }
    VskGLog.SetSink({});
    failures.WriteTo(reportFd);
    ::close(reportFd);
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
    int Start(int port, const ServiceLimits& limits, int seconds)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return -1;
        const std::string portText = std::to_string(port), fdText = std::to_string(fds[1]),
                          maxText = std::to_string(limits.maxMessage), secondsText = std::to_string(seconds),
                          budgetText = std::to_string(limits.budget), bodyText = std::to_string(limits.bodyTimeout),
                          idleText = std::to_string(limits.idleTimeout);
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
            const char* args[] = {"ipc_demo",       "--service",         "--port",          portText.c_str(),
                                  "--report-fd",    fdText.c_str(),      "--max-message",   maxText.c_str(),
                                  "--seconds",      secondsText.c_str(), "--budget",        budgetText.c_str(),
                                  "--body-timeout", bodyText.c_str(),    "--idle-timeout",  idleText.c_str(),
                                  nullptr};
            ::execv("/proc/self/exe", const_cast<char* const*>(args));
            ::_exit(127);
        }
        ::close(fds[1]);
        report_ = fds[0];
        std::string line;
        const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos && Clock::now() < end) {
            pollfd p{report_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char c;
            // One byte at a time: what follows the line is the report at the end.
            if (::read(report_, &c, 1) != 1)
                break;
            line += c;
        }
        if (line.find('\n') == std::string::npos)
            return -1;
        return std::atoi(line.c_str());
    }

    // What the service reported when it ended: its count of failure records
    // and the first of them.
    std::size_t Failures() const { return failures_; }
    const std::vector<std::string>& Records() const { return records_; }

    // Asks it to end, then insists; answers its exit status (-1 if killed).
    int Stop()
    {
        if (pid_ <= 0)
            return status_;
        ::kill(pid_, SIGTERM);
        readReport();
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
    // Reads the report up to the end of the pipe, which comes when the
    // service ends (bounded: a service that does not end is killed after).
    void readReport()
    {
        std::string text;
        const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
        while (report_ >= 0 && Clock::now() < end) {
            pollfd p{report_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(report_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        if (report_ >= 0)
            ::close(report_);
        report_ = -1;
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t eol = text.find('\n', at);
            if (eol == std::string::npos)
                eol = text.size();
            const std::string line = text.substr(at, eol - at);
            if (line.rfind("failures ", 0) == 0)
                failures_ = std::strtoul(line.c_str() + 9, nullptr, 10);
            else if (!line.empty())
                records_.push_back(line);
            at = eol + 1;
        }
    }

    pid_t pid_ = 0;
    int status_ = -1;
    int report_ = -1;
    std::size_t failures_ = 0;
    std::vector<std::string> records_;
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
        if (IPC_SetKeepAlive(GetSocket(), kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes) != 0)
            VSK_LOG(3, "EchoClient::Start", "No keepalive: %s\n", IPC_ErrorText(VskGError.Get()));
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
        if (type != typeOf(next_) || length != out_.size() ||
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
            return TransmitMessage(kEndOfSession, nullptr, 0);
        }
        FillBody(out_, static_cast<std::uint32_t>(next_), sizes_[next_]);
        stats_.bytesSent += out_.size();
        if (out_.size() > stats_.largest)
            stats_.largest = out_.size();
        return TransmitMessage(typeOf(next_), out_.data(), out_.size());
    }

    static int typeOf(std::size_t index) { return index == 0 ? kFirstType : static_cast<int>(index); }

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

int RunDemo(std::size_t count, const ServiceLimits& limits, int seconds)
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
    const int listening = service.Start(port, limits, seconds + 30);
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

    const unsigned long maxMessage = limits.maxMessage;
    std::vector<std::size_t> sizes = MessageSizes(count);
    for (std::size_t& size : sizes)
        if (size > maxMessage)
            size = maxMessage;
    Stats stats;
    RaiseDescriptorLimit();
    // The client's output comes by notification; this reactor delivers one
    // per round, so a sender that never pauses does not starve the sockets.
    ACE_Dev_Poll_Reactor impl;
    ACE_Reactor reactor(&impl);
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
    std::printf("  log        client: %zu record(s) at failure level\n", failures.size());
    for (const Vsk_LogRecord& r : failures)
        std::printf("             [%d] %s: %s", r.severity, r.function.c_str(), r.text.c_str());
    std::printf("             service: %zu record(s) at failure level%s\n", service.Failures(),
                refused ? " (the oversize refusal is expected)" : "");
    for (const std::string& line : service.Records())
        std::printf("             %s\n", line.c_str());
    if (service.Failures() > service.Records().size())
        std::printf("             (%zu more not shown)\n", service.Failures() - service.Records().size());
    std::printf("  result     %s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    bool serviceMode = false;
    int port = 0, reportFd = -1, seconds = 120;
    std::size_t count = 2000;
    ServiceLimits limits;
    ProgramOptions::Parser options("ipc_demo", "[options]");
    options.Number("messages", count, 1, 1000000, "messages to exchange (2000)")
        .Number("max-message", limits.maxMessage, 0, 0xFFFFFFFFul,
                "longest body the service accepts, in bytes (16777216)")
        .Number("seconds", seconds, 1, 86400, "time limit of the exchange (120)")
        .Number("budget", limits.budget, 0, 1ull << 48,
                "bytes of bodies the service holds, all connections together (268435456)")
        .Number("body-timeout", limits.bodyTimeout, 0, 86400,
                "seconds the service waits for a body after its header; 0: no limit (30)")
        .Number("idle-timeout", limits.idleTimeout, 0, 86400,
                "seconds the service waits for a header; 0: no limit (0)")
        .Flag("service", serviceMode, "run as the echo service (the demo starts it itself)")
        .Number("port", port, 0, 65535, "with --service: the port to listen on; 0 picks a free one")
        .Number("report-fd", reportFd, 0, INT_MAX, "with --service: where to report the port and the failures");
    options.Parse(argc, argv);
    if (serviceMode) {
        if (!options.Given("report-fd"))
            options.Fail("--service needs --report-fd");
        return RunService(port, reportFd, limits, seconds);
    }
    return RunDemo(count, limits, seconds);
}

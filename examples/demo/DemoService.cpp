// The demo's echo service: a listener opened by the service's name, one
// reactor session per accepted connection, the library's admission policy
// (IPC/IPC_AdmissionPolicy.h: bodies paid from the budget by the bytes that
// arrive, into address space committed as they do; the header and body
// deadlines; eviction at the descriptor limit), deadlines from one reactor
// timer, and a report of the failure records for the demo.
#include "DemoService.h"

#include "IPC/IPC_Address.h"
#include "IPC/IPC_AceInterface.h"
#include "IPC/IPC_AdmissionPolicy.h"
#include "IPC/IPC_BodyBuffer.h"
#include "IPC/IPC_BudgetedReception.h"
#include "IPC/IPC_AceReactor.h"
#include "IPC/IPC_ErrorText.h"
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_InetListener.h"
#include "IPC/IPC_SocketOptions.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_LogFile.h"
#include "framework/Vsk_SocketLayer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace demo {
namespace {

using Clock = std::chrono::steady_clock;

// Failure records of the service that it reports back one by one; the rest
// are only counted.
constexpr std::size_t kReportedRecords = 10;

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

class EchoSession;

// Told by a session that it has closed; destroys it after the reactor round.
class SessionOwner {
public:
    virtual void SessionFinished(EchoSession* session) = 0;

protected:
    ~SessionOwner() = default;
};

// One accepted connection: echoes every message back, and refuses a header
// announcing more than the maximum, or more than the budget has left,
// before allocating anything for it.
class EchoSession : public IPC_BudgetedReception<IPC_AceInterface> {
public:
    EchoSession(ACE_Reactor* reactor, SessionOwner& owner, const ServiceLimits& limits, IPC_AdmissionPolicy& policy,
                FailureReport& report, Clock::time_point now)
        : IPC_BudgetedReception<IPC_AceInterface>(reactor), owner_(owner), limits_(limits), policy_(policy),
          report_(report), body_(policy.KeptLimit()), lastActivity_(now)
    {
        UseBudget(policy);
    }
    ~EchoSession() override { BodyEnded(); }

    bool Finished() const { return finished_; }
    // Open, no message ever completed: when it was last heard from.
    bool Silent(Clock::time_point& since) const
    {
        since = lastActivity_;
        return !finished_ && !completed_;
    }
    // Closes to make room at the descriptor limit.
    void Evict()
    {
        policy_.Count(IPC_AdmissionPolicy::Refusal::Evicted);
        VSK_LOG(3, "EchoSession::Evict", "Silent without a message; closing the connection to make room\n");
        Finish();
    }

    // The service stops: the echo under way is sent whole, then the
    // connection closes; without one it closes now.
    void Drain()
    {
        draining_ = true;
        if (!echoing_)
            Finish();
    }

    // Closes the connection and hands the session to its owner for
    // destruction after the round; later calls do nothing.
    void Finish()
    {
        if (finished_)
            return;
        CloseConnection();
        finished_ = true;
        inMessage_ = echoing_ = false;
        releaseBody();
        owner_.SessionFinished(this);
    }

    // The deadlines, from the service's periodic timer. A header seen since
    // the last sweep is activity, and starts its body's clock at this sweep:
    // never early, at most one sweep late, and nothing to do per message.
    void Sweep(Clock::time_point now)
    {
        if (finished_)
            return;
        if (BudgetWaiting() && RetryBudget()) {
            IPC_AceInterface::Select(GetSocket(), selected_);
            // Bytes a device read ahead raise no readiness of their own.
            NetEvent(GetSocket(), IN);
            if (finished_)
                return;
        }
        if (headers_ != sweptHeaders_) {
            sweptHeaders_ = headers_;
            messageStart_ = now;
            lastActivity_ = now;
        }
        if (inMessage_ || echoing_)
            lastActivity_ = now;
        // A header whose first bytes have come is timed from the sweep that
        // first sees it.
        const bool inHeader = (messageState & IL_HEADER_PENDING) != 0 && ReceivedCount() != 0;
        if (!inHeader) {
            headerTimed_ = false;
        } else if (!headerTimed_) {
            headerTimed_ = true;
            headerStart_ = now;
            lastActivity_ = now;
        }
        if (headerTimed_ && limits_.headerTimeout != 0 &&
            now - headerStart_ >= std::chrono::seconds(limits_.headerTimeout)) {
            policy_.Count(IPC_AdmissionPolicy::Refusal::HeaderDeadline);
            VSK_LOG(3, "EchoSession::Sweep", "Header not complete %u s after it started; closing the connection\n",
                    limits_.headerTimeout);
            Finish();
        } else if (inMessage_ && limits_.bodyTimeout != 0 && now - messageStart_ >= std::chrono::seconds(limits_.bodyTimeout)) {
            policy_.Count(IPC_AdmissionPolicy::Refusal::BodyDeadline);
            VSK_LOG(3, "EchoSession::Sweep", "Body not complete %u s after its header; closing the connection\n",
                    limits_.bodyTimeout);
            Finish();
        } else if (!inMessage_ && limits_.idleTimeout != 0 &&
                   now - lastActivity_ >= std::chrono::seconds(limits_.idleTimeout)) {
            policy_.Count(IPC_AdmissionPolicy::Refusal::IdleTimeout);
            VSK_LOG(6, "EchoSession::Sweep", "Connection idle for %u s; closing it\n", limits_.idleTimeout);
            Finish();
        }
    }

protected:
    void HeaderReceived(int type, unsigned long length) override
    {
        ++headers_;
        if (!policy_.AdmitsLength(length)) {
            policy_.Count(IPC_AdmissionPolicy::Refusal::Oversize);
            VSK_LOG(3, "EchoSession::HeaderReceived",
                    "Refused a message of %lu bytes (maximum %lu); closing the connection\n", length, limits_.maxMessage);
            Finish();
            return;
        }
        if (type == kEndOfSession && length == 0) {
            Finish();
            return;
        }
        // Address space only: its pages are committed as the bytes land, and
        // each read is paid from the budget by what arrives.
        char* buffer = body_.Prepare(length);
        if (buffer == nullptr) {
            VSK_LOG(3, "EchoSession::HeaderReceived", "No memory for a body of %lu bytes; closing the connection\n",
                    length);
            Finish();
            return;
        }
        inMessage_ = true;
        BodyStarting(length);
        ReceiveMessage(buffer);
        if (!finished_)
            BodyStarted();
    }

    void Select(SOCKET fd, unsigned short conditions) override
    {
        selected_ = conditions;
        if (BudgetWaiting())
            conditions &= static_cast<unsigned short>(~IN);
        IPC_AceInterface::Select(fd, conditions);
    }

    // Input is withheld until the sweep finds budget again.
    void BudgetSpent() override { Select(GetSocket(), selected_); }

    void MessageReceived(int type, char* data, unsigned long length) override
    {
        // The body stays in body_ until MessageTransmitted(); the next header
        // is asked for only then, so nothing overwrites it, and a peer that
        // does not read its echoes is not read either.
        inMessage_ = false;
        echoing_ = true;
        completed_ = true;
        BodyEnded();
        TransmitMessage(type, data, length);
    }

    void MessageTransmitted() override
    {
        echoing_ = false;
        releaseBody();
        if (draining_)
            Finish();
        else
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
        Finish();
    }

private:
    void releaseBody()
    {
        BodyEnded();
        body_.Done();
    }

    SessionOwner& owner_;
    const ServiceLimits& limits_;
    IPC_AdmissionPolicy& policy_;
    FailureReport& report_;
    IPC_BodyBuffer body_;
    unsigned long headers_ = 0, sweptHeaders_ = 0;
    Clock::time_point lastActivity_;
    Clock::time_point messageStart_{};
    Clock::time_point headerStart_{};
    unsigned short selected_ = 0;
    bool headerTimed_ = false;
    bool completed_ = false;  // a message has been received whole
    bool inMessage_ = false;  // a header accepted, its body not complete
    bool echoing_ = false;
    bool draining_ = false;
    bool finished_ = false;
};

// The listening endpoint, driven by the reactor: its interest becomes a read
// registration, each accepted socket a new session, and one periodic timer
// sweeps the sessions for their deadlines.
class EchoService : public IPC_InetListener, public ACE_Event_Handler, private SessionOwner {
public:
    EchoService(ACE_Reactor* reactor, const ServiceLimits& limits, FailureReport& report)
        : aceReactor_(reactor), limits_(limits), policy_(limits.Policy()), report_(report)
    {
        // A quarter of the shortest deadline apart, at most a second; the
        // sweep also gives a body waiting for budget its next chance.
        unsigned shortest = 4;
        for (unsigned t : {limits.headerTimeout, limits.bodyTimeout, limits.idleTimeout})
            if (t != 0)
                shortest = std::min(shortest, t);
        {
            const long ms = static_cast<long>(std::min(250ull * shortest, 1000ull));
            const ACE_Time_Value period(ms / 1000, (ms % 1000) * 1000);
            sweeping_ = aceReactor_->schedule_timer(this, nullptr, period, period) != -1;
        }
    }
    ~EchoService() override
    {
        if (sweeping_)
            aceReactor_->cancel_timer(this);
        for (auto& entry : sessions_)
            if (!entry.second->Finished())
                entry.second->CloseConnection();
        sessions_.clear();
        Terminate();
        reactor(nullptr);
    }
    EchoService(const EchoService&) = delete;
    EchoService& operator=(const EchoService&) = delete;

    // Stops listening; every session closes after the echo it is sending.
    void Drain()
    {
        if (draining_)
            return;
        draining_ = true;
        Terminate();
        for (auto& entry : sessions_)
            entry.second->Drain();
    }
    bool Draining() const { return draining_; }
    bool Drained() const { return draining_ && sessions_.empty(); }

    // Destroys the sessions that have closed; called between reactor rounds
    // so that no session is destroyed inside its own callback.
    void Reap()
    {
        for (EchoSession* session : finished_)
            sessions_.erase(session);
        finished_.clear();
    }

protected:
    void ConnectionAccepted(int socket) override
    {
        if (socket < 0) {
            // At the descriptor limit the listener has turned the waiting
            // clients away: the next finds room made by the session silent
            // longest without a message.
            if (errno == EMFILE || errno == ENFILE)
                evictSilent();
            return;
        }
        // A blocking socket would let one slow client hold the reactor in a
        // write; non-blocking, a full socket waits for the next readiness.
        unsigned long nonBlocking = 1;
        ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &nonBlocking);
        // A client that vanishes without a reset is noticed after about two
        // minutes of silence.
        if (!limits_.localSocket &&
            IPC_SetKeepAlive(static_cast<SOCKET>(socket), kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes) != 0)
            VSK_LOG(3, "EchoService::ConnectionAccepted", "No keepalive: %s\n", IPC_ErrorText(VskGError.Get()));
        auto session = std::make_unique<EchoSession>(aceReactor_, static_cast<SessionOwner&>(*this), limits_, policy_,
                                                     report_, Clock::now());
        EchoSession* raw = session.get();
        sessions_.emplace(raw, std::move(session));
        // A failure may have finished the session through Error() already.
        if (raw->SetSock(static_cast<SOCKET>(socket)) != 0 || raw->ReceiveHeader() != 0)
            raw->Finish();
    }

    void Select(SOCKET socket, unsigned short conditions) override
    {
        const ACE_HANDLE handle = static_cast<ACE_HANDLE>(socket);
        aceReactor_->remove_handler(handle, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
        if (conditions & IN) {
            socket_ = socket;
            aceReactor_->register_handler(handle, this, ACE_Event_Handler::READ_MASK);
        }
    }

    void Error() override {}

    int handle_input(ACE_HANDLE) override { return NetEvent(socket_, IN); }

    int handle_timeout(const ACE_Time_Value&, const void*) override
    {
        const Clock::time_point now = Clock::now();
        for (auto& entry : sessions_)
            entry.second->Sweep(now);
        return 0;
    }

private:
    void SessionFinished(EchoSession* session) override { finished_.push_back(session); }

    void evictSilent()
    {
        IPC_AdmissionPolicy::SilentLongest<EchoSession> choice;
        for (auto& entry : sessions_)
            choice.Offer(entry.second.get());
        if (choice.Chosen() != nullptr)
            choice.Chosen()->Evict();
    }

    ACE_Reactor* aceReactor_;  // not reactor_: that name is ACE_Event_Handler's own (private)
    const ServiceLimits& limits_;
    IPC_AdmissionPolicy policy_;
    FailureReport& report_;
    SOCKET socket_ = INVALID_SOCKET;
    bool sweeping_ = false;
    bool draining_ = false;
    std::unordered_map<EchoSession*, std::unique_ptr<EchoSession>> sessions_;
    std::vector<EchoSession*> finished_;  // closed, destroyed by the next Reap()
};

// SIGTERM, taken on the reactor's thread (IPC_AceReactor's signal handlers):
// drains the service.
class StopSignal : public ACE_Event_Handler {
public:
    explicit StopSignal(EchoService& service) : service_(service) {}
    int handle_signal(int, siginfo_t*, ucontext_t*) override
    {
        service_.Drain();
        return 0;
    }

private:
    EchoService& service_;
};

// Time the sessions have to finish their echoes once SIGTERM has come.
constexpr std::chrono::seconds kDrainLimit{10};

// Standard error is shared with the demo and may be a pipe nobody reads: a
// trace is written only when it can go out at once, never holding the loop.
void TraceIfWritable(const Vsk_LogRecord& r)
{
    char line[1024];
    const int n = std::snprintf(line, sizeof line, "[service] [%d] %s: %s", r.severity, r.function.c_str(),
                                r.text.c_str());
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    if (n > 0 && ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0) {
        const std::size_t length = std::min(static_cast<std::size_t>(n), sizeof line - 1);
        if (::write(STDERR_FILENO, line, length) < 0)
            return;  // a trace that cannot be written is dropped
    }
}

}  // namespace

int RunService(int reportFd, const ServiceLimits& limits, int seconds)
{
    // SIGTERM stays blocked, read by the reactor's engine: handle_signal runs
    // in a round, where a handler would interrupt the reactor's wait (which
    // ACE's own reactors report as a failure).
    Vsk_BlockSignals({SIGTERM});
    FailureReport failures;
    VskGLog.SetSink([&failures](const Vsk_LogRecord& r) {
        if (r.severity <= 4)
            failures.Add(r);
        else
            TraceIfWritable(r);
    });

    RaiseDescriptorLimit();
    IPC_AceReactor reactor;
    int status = 0;
    {
        EchoService service(&reactor, limits, failures);
        // The port the client finds under the same name, on 127.0.0.1 only.
        // On the named local socket, reported as port 0.
        IPC_Address local;
        const int port = !limits.localSocket ? (service.InitService(kServiceName) == 0 ? service.Port() : -1)
                         : IPC_Address::LocalService(kServiceName, true, local) == 0 && service.Init(local) == 0 ? 0
                                                                                                              : -1;
        // SIGTERM is taken before the service says it is ready, so that what
        // it holds then (the signal's descriptor too) is what it holds idle.
        StopSignal stop(service);
        if (reactor.register_handler(SIGTERM, &stop) != 0) {
            VSK_LOG(3, "RunService", "Cannot take SIGTERM: %s\n",
                    IPC_ErrorText(IPC_ERR_OS_BASE + static_cast<unsigned long>(errno)));
            status = 1;
        }
        const std::string ready = std::to_string(port) + "\n";
        if (::write(reportFd, ready.data(), ready.size()) < 0 || port < 0)
            status = 1;
        Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
        bool drainTimed = false;
        while (status == 0 && !service.Drained() && Clock::now() < end) {
            ACE_Time_Value wait(0, 100000);
            reactor.handle_events(wait);
            failures.EndRound();
            service.Reap();
            if (service.Draining() && !drainTimed) {
                drainTimed = true;
                end = std::min(end, Clock::now() + kDrainLimit);
            }
        }
        reactor.remove_handler(SIGTERM, nullptr);  // before `stop` goes
    }
    VskGLog.SetSink({});
    failures.WriteTo(reportFd);
    ::close(reportFd);
    return status;
}

}  // namespace demo

// Internal (not installed): what stands behind an IPC_Connection.
//
// IPC_ConnectionLink is the message transmission of one connection, with the
// server's IPC_AdmissionPolicy applied around it. It keeps the one queue of
// the connection: copied bodies in a ring of slots and buffers it re-uses,
// so that a message costs one copy and, once warmed up, no allocation; each
// body is sent straight from its buffer through the message layer, the next
// one started from MessageTransmitted(). Everything it holds for sending is
// counted (HeldBytes) against queueLimit. Bodies are received into an
// IPC_BodyBuffer, each read granted from the shared body budget first; a
// large body's buffer stays for the next large body with its budget held,
// until a body anywhere waits for budget.
//
// IPC_LinkOwner is the server or client a link reports its end to.
//
// Call only from the thread that runs the home's loop.
#pragma once

#include "IPC/IPC_AdmissionPolicy.h"
#include "IPC/IPC_BodyBuffer.h"
#include "IPC/IPC_BudgetedReception.h"
#include "IPC/IPC_ILTransmission.h"
#include "IPC/IPC_Service.h"
#include "IPC/service/IPC_ConnectionHome.h"
#include "IPC/service/IPC_SendQueue.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class IPC_ConnectionLink;
class IPC_TlsContext;
class IPC_TlsDevice;

class IPC_LinkOwner {
public:
    virtual ~IPC_LinkOwner() = default;
    // The link's onClose is due; called from posted work. The owner calls
    // onClose, then destroys the link (IPC_ConnectionHome::Destroy) or keeps
    // it for a reconnect. `ours`: the end was asked for by this side.
    virtual void LinkClosed(IPC_ConnectionLink& link, bool clean, bool ours) = 0;
};

class IPC_ConnectionLink : public IPC_BudgetedReception<IPC_ILTransmission> {
    using Reception = IPC_BudgetedReception<IPC_ILTransmission>;

public:
    IPC_ConnectionLink(const std::shared_ptr<IPC_ConnectionHome>& home, IPC_LinkOwner& owner,
                       const IPC_ServiceCallbacks& callbacks, const IPC_Options& options,
                       IPC_AdmissionPolicy& policy, std::uint64_t id, bool keepWhileDown);
    ~IPC_ConnectionLink() override;

    IPC_Connection& Face() { return face_; }
    const IPC_Connection& Face() const { return face_; }
    IPC_ConnectionHome& Home() const { return *home_; }

    // Takes over a connected non-blocking socket: onOpen, then reception.
    // False when the socket could not be attached (it is then closed).
    // With `tls`, through a TLS device of that context checking `peerName`
    // (a client's), under the handshake deadline.
    bool Attach(SOCKET sock, const IPC_TlsContext* tls = nullptr, const char* peerName = nullptr);
    // The TLS device, when the connection runs TLS; null otherwise.
    const IPC_TlsDevice* Tls() const { return tls_; }

    int Send(int type, const char* data, std::size_t length);
    int Send(int type, std::unique_ptr<char[]> body, std::size_t length);
    int Send(int type, std::shared_ptr<const IPC_Body> body);
    void Close();
    void Abort();
    // Closes to make room for a new connection (counted Evicted).
    void Evict();
    bool Open() const { return phase_ == Phase::Open; }
    // Body bytes queued behind the message in flight.
    std::size_t Queued() const { return queue_.Bytes(); }
    // Memory held for sending and re-use (with the bytes a TLS device holds
    // unsealed or decrypted ahead), as counted against queueLimit.
    std::size_t HeldBytes() const;  // defined below
    // A socket is attached (open, or closing after its queue).
    bool Attached() const { return phase_ == Phase::Open || phase_ == Phase::Closing; }
    // Ended, and its onClose not yet delivered.
    bool ClosePending() const { return closePending_; }
    // Open, waiting for body budget while holding some: how much.
    bool WaitingHolder(std::size_t& progress) const;
    // Gives back a large body's buffer kept for the next body, and its
    // budget (of a body in it, the pages not yet reached); true when some
    // budget came back.
    bool DropKeptBody();
    // Closes a waiting holder so that the others can go on.
    void CloseForBudget();
    // Open, no message ever completed: when it was last heard from.
    bool Silent(std::chrono::steady_clock::time_point& since) const;

    int NetEvent(SOCKET fd, unsigned short condition) override;

protected:
    void Select(SOCKET fd, unsigned short conditions) override;
    void Error() override;
    void HeaderReceived(int type, unsigned long length) override;
    void MessageReceived(int type, char* data, unsigned long length) override;
    void MessageTransmitted() override;
    void BudgetSpent() override;
    bool FreeBudget() override;

private:
    enum class Phase { Idle, Open, Closing, Ended };
    using Clock = std::chrono::steady_clock;

    void receive_next();
    void receive_deferred();
    // IsTransmittingMsg() without a call into the library's exported code.
    bool transmitting() const { return (messageState & IL_TRANSMITTING) != 0; }
    // What the connection holds once the next queued message has made the
    // ring grow: reception pauses before that, so the answers still fit.
    std::size_t held_with_growth() const { return HeldBytes() + queue_.GrowthCost(); }
    std::size_t tls_held() const;
    void shut_input();
    void reselect();
    // Select() when TLS, a shut input or a wait for budget may withhold a
    // condition.
    [[gnu::noinline]] void select_withheld(SOCKET fd, unsigned short conditions);
    void close_after_queue(bool ours);
    void close_now(bool ours);
    void start_next();
    // A message of `length` body bytes may be sent or queued now; otherwise
    // the code is set. Inline for the usual case.
    bool admits(std::size_t length);
    [[gnu::noinline]] bool admits_checked(std::size_t length);
    int enqueue(int type, IPC_SendQueue::Body&& body);
    void refuse(unsigned long code);
    void end(bool clean, unsigned long code, bool ours);
    void drop_socket();
    void reset_socket();
    void release_body(bool endBody = true);
    void retry_budget();
    void note_header_start();
    void arm_deadline(std::chrono::milliseconds limit);
    void check_deadline();
    void arm_idle();
    void check_idle();
    void check_close();
    void deliver_close();
    void cancel_timers();

    std::shared_ptr<IPC_ConnectionHome> home_;
    Vsk_EventLoop& loop_;
    IPC_LinkOwner& owner_;
    const IPC_ServiceCallbacks& callbacks_;
    const IPC_Options& options_;
    IPC_AdmissionPolicy& policy_;
    IPC_Connection face_;
    const bool keepWhileDown_;  // reconnect: the queue outlives a broken socket

    Phase phase_ = Phase::Idle;
    unsigned short wanted_ = 0;  // the conditions the layers below last asked for
    bool inputShut_ = false;     // IN is withheld from the loop
    bool paused_ = false;        // back-pressure: no header asked for
    bool inMessage_ = false;     // inside onMessage: the body buffer is in use
    bool closingOurs_ = false;   // the close under way was asked for by this side
    bool closePending_ = false;
    bool bodyPending_ = false;
    bool headerStarted_ = false;  // a byte of the awaited header has arrived
    bool completed_ = false;      // a message has been received whole
    bool fullLogged_ = false;     // the current run of queue-full refusals is logged
    bool headerDue_ = false;      // the next header is asked for as the input event unwinds
    int eventDepth_ = 0;          // input events under way on this link's stack

    IPC_SendQueue queue_;
    bool closeQueued_ = false;               // close once the queue is sent
    bool closingSocket_ = false;             // inside a close of the socket: its watch ends

    IPC_BodyBuffer body_;
    std::uint64_t bodies_ = 0;
    int budgetRetries_ = 0;

    Clock::time_point phaseStart_{};  // the started header's or body's
    Clock::time_point lastActive_{};
    Clock::time_point lastHeard_{};
    Vsk_EventLoop::TimerId deadlineTimer_ = 0;
    Vsk_EventLoop::TimerId idleTimer_ = 0;
    Vsk_EventLoop::TimerId closeTimer_ = 0;
    Vsk_EventLoop::TimerId budgetTimer_ = 0;

    IPC_TlsDevice* tls_ = nullptr;  // the device, when TLS; owned by the byte layer
    Vsk_EventLoop::TimerId handshakeTimer_ = 0;

    bool endClean_ = false;
    bool endOurs_ = false;
    unsigned long endCode_ = 0;
};

// Asked at every message sent and received: inline.
inline std::size_t IPC_ConnectionLink::HeldBytes() const
{
    return queue_.Held() + IPC_AdmissionPolicy::BlockCost(body_.KeptCapacity()) + (tls_ != nullptr ? tls_held() : 0u);
}

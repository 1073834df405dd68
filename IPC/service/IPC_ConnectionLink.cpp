#include "IPC/service/IPC_ConnectionLink.h"

#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Log.h"
#include "IPC/tls/IPC_TlsDevice.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_SocketLayer.h"
#include "framework/Vsk_SocketPlatform.h"
#include "framework/engine/Vsk_ClockSeam.h"

namespace {

// A body waiting for the budget asks again this often; holders that all
// wait are taken as stuck after this many rounds.
constexpr std::chrono::milliseconds kBudgetRetry{20};
constexpr int kStuckRetries = 5;

std::chrono::milliseconds ceil_ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::ceil<std::chrono::milliseconds>(d);
}

}  // namespace

IPC_ConnectionLink::IPC_ConnectionLink(const std::shared_ptr<IPC_ConnectionHome>& home,
                                       IPC_LinkOwner& owner, const IPC_ServiceCallbacks& callbacks,
                                       const IPC_Options& options, IPC_AdmissionPolicy& policy,
                                       std::uint64_t id, bool keepWhileDown)
    : Reception(options.blockSize),
      home_(home),
      loop_(home->Loop()),
      owner_(owner),
      callbacks_(callbacks),
      options_(options),
      policy_(policy),
      face_(*this, id),
      keepWhileDown_(keepWhileDown),
      queue_(policy.KeptLimit(), options.queueLimit / 4),
      body_(policy.KeptLimit())
{
    UseBudget(policy, home->Share());
}

IPC_ConnectionLink::~IPC_ConnectionLink()
{
    cancel_timers();
    BodyEnded();
    ReleaseKept();
    // The transmission's destructor closes nothing.
    if (!IsConnectionClosed()) {
        closingSocket_ = true;
        IPC_ILTransmission::CloseConnection();
    }
}

bool IPC_ConnectionLink::Attach(SOCKET sock, const IPC_TlsContext* tls, const char* peerName)
{
    if (tls != nullptr)
        UseDevice(tls_ = IPC_TlsDevice::Wrap(INVALID_SOCKET, *tls, peerName));
    const IPC_Address peer = IPC_Address::PeerOf(sock);
    peer.Print(face_.peer_, sizeof face_.peer_);
    // Only a Unix socket has credentials: no further call for an IP one.
    face_.credentials_ = peer.GetKind() == IPC_Address::Kind::Unix ? IPC_Address::CredentialsOf(sock)
                                                                  : IPC_Credentials();

    phase_ = Phase::Open;
    inputShut_ = paused_ = bodyPending_ = headerStarted_ = false;
    completed_ = false;
    endClean_ = endOurs_ = false;
    endCode_ = 0;
    lastHeard_ = lastActive_ = Vsk_ClockNow();
    SetReadLimit(0xFFFFFFFFu);
    if (SetSock(sock) != 0) {
        if (phase_ == Phase::Open) {
            phase_ = Phase::Idle;
            closesocket(sock);
        }
        return false;
    }
    if (phase_ != Phase::Open)
        return true;  // Error() has ended it already
    if (tls_ != nullptr && !tls_->Established())  // a silent peer makes no event
        handshakeTimer_ = loop_.RunAfter(tls->Config().handshakeDeadline + std::chrono::milliseconds(1), [this] {
            handshakeTimer_ = 0;
            if (Attached() && tls_->Expired())
                refuse(IPC_ERR_TLS_TIMEOUT);
        });
    // A reconnecting client's queue goes out on the new socket.
    if (queue_.Count() != 0)
        start_next();
    if (phase_ != Phase::Open)
        return true;
    if (options_.idleTimeout.count() > 0)
        arm_idle();
    if (callbacks_.onOpen)
        callbacks_.onOpen(face_);
    receive_next();
    return true;
}

std::size_t IPC_ConnectionLink::tls_held() const
{
    return static_cast<std::size_t>(tls_->PlainHeld() + tls_->DecryptedHeld());
}

bool IPC_ConnectionLink::Silent(Clock::time_point& since) const
{
    since = lastHeard_;
    return phase_ == Phase::Open && !completed_;
}

int IPC_ConnectionLink::Send(int type, const char* data, std::size_t length)
{
    if (!admits(length))
        return -1;
    if (phase_ == Phase::Open && queue_.Count() == 0 && !transmitting()) {
        // As enqueue(), the copy made where it goes.
        const IPC_SendQueue::Body& sent = queue_.FlyCopy(data, length);
        return IPC_ILTransmission::TransmitMessage(type, sent.copy.data(), static_cast<unsigned long>(length));
    }
    queue_.PushCopy(type, data, length);
    return 0;
}

int IPC_ConnectionLink::Send(int type, std::unique_ptr<char[]> body, std::size_t length)
{
    return admits(length) ? enqueue(type, IPC_SendQueue::Own(std::move(body), length)) : -1;
}

int IPC_ConnectionLink::Send(int type, std::shared_ptr<const IPC_Body> body)
{
    if (!body) {
        VskGError.Set(IPC_ERR_OS_BASE + EINVAL);
        return -1;
    }
    return admits(body->Length()) ? enqueue(type, IPC_SendQueue::Share(std::move(body))) : -1;
}

bool IPC_ConnectionLink::admits(std::size_t length)
{
    // Every body below 2^31 bytes can be framed, whatever the block size.
    // What refuses is left to the full check, which sets the code and logs.
    if (phase_ == Phase::Open && length <= 0x7FFFFFFFu) {
        const bool idle = queue_.Count() == 0 && !transmitting();
        if (idle || policy_.QueueAdmits(HeldBytes(), IPC_SendQueue::Cost(length) + queue_.GrowthCost(), idle))
            return true;
    }
    return admits_checked(length);
}

bool IPC_ConnectionLink::admits_checked(std::size_t length)
{
    const bool accepting = phase_ == Phase::Open ||
                           (keepWhileDown_ && phase_ == Phase::Ended && !endOurs_);
    if (!accepting) {
        VskGError.Set(IPC_ERR_CLOSED);
        return false;
    }
    // What the message layer could not frame is refused before it is queued.
    if (length > 0x7FFFFFFFu && !CanFrame(length)) {
        VskGError.Set(IPC_ERR_BAD_COUNT);
        return false;
    }
    const bool idle = queue_.Count() == 0 && !transmitting();
    const std::size_t cost = IPC_SendQueue::Cost(length) + (idle ? 0 : queue_.GrowthCost());
    if (policy_.QueueAdmits(idle ? 0 : HeldBytes(), cost, idle))
        return true;
    policy_.Count(IPC_AdmissionPolicy::Refusal::QueueFull);
    // One record per run of refusals: a sender that keeps trying would
    // otherwise write one per attempt.
    if (!fullLogged_) {
        fullLogged_ = true;
        IPC_LOG(3, "IPC_Connection::Send",
                "queue full (%zu bytes held, limit %zu); refusing a message of %zu bytes on connection %llu (%s)\n",
                HeldBytes(), options_.queueLimit, length, static_cast<unsigned long long>(face_.Id()),
                face_.Peer());
    }
    VskGError.Set(IPC_ERR_QUEUE_FULL);
    return false;
}

int IPC_ConnectionLink::enqueue(int type, IPC_SendQueue::Body&& body)
{
    if (phase_ == Phase::Open && queue_.Count() == 0 && !transmitting()) {
        // A failure reaches Error(); the object outlives it, since its
        // deletion waits for posted work.
        const IPC_SendQueue::Body& sent = queue_.Fly(std::move(body));
        return IPC_ILTransmission::TransmitMessage(type, sent.Data(), static_cast<unsigned long>(sent.length));
    }
    queue_.Push(type, std::move(body));
    return 0;
}

// The oldest queued message, or the close asked for behind the queue. Its
// failures reach Error().
void IPC_ConnectionLink::start_next()
{
    if (queue_.Count() != 0) {
        const int type = queue_.FlyNext();
        const IPC_SendQueue::Body& body = queue_.InFlight();
        IPC_ILTransmission::TransmitMessage(type, body.Data(), static_cast<unsigned long>(body.length));
        return;
    }
    queue_.Landed();
    if (closeQueued_) {
        closeQueued_ = false;
        close_now(closingOurs_);
    }
}

void IPC_ConnectionLink::Close()
{
    if (phase_ == Phase::Open)
        close_after_queue(true);
}

// Sends what is queued, then closes; no message is delivered meanwhile. A
// peer that does not take it has closeDeadline to do so.
void IPC_ConnectionLink::close_after_queue(bool ours)
{
    phase_ = Phase::Closing;
    closingOurs_ = ours;
    shut_input();
    if (queue_.Count() != 0 || (IsTransmittingMsg() && !SendFailed())) {
        closeQueued_ = true;
        if (options_.closeDeadline.count() > 0 && closeTimer_ == 0)
            closeTimer_ = loop_.RunAfter(options_.closeDeadline, [this] { check_close(); });
        return;
    }
    close_now(ours);
}

void IPC_ConnectionLink::close_now(bool ours)
{
    drop_socket();
    end(true, 0, ours);
}

void IPC_ConnectionLink::check_close()
{
    closeTimer_ = 0;
    if (phase_ != Phase::Closing)
        return;
    IPC_LOG(3, "IPC_Connection::CloseDeadline",
            "queue of %zu bytes not taken within %lld ms; resetting connection %llu (%s)\n",
            queue_.Bytes() + queue_.InFlight().length, static_cast<long long>(options_.closeDeadline.count()),
            static_cast<unsigned long long>(face_.Id()), face_.Peer());
    policy_.Count(IPC_AdmissionPolicy::Refusal::CloseDeadline);
    reset_socket();
    refuse(IPC_ERR_OS_BASE + ETIMEDOUT);
}

// The next close sends a reset and discards what the socket still holds.
void IPC_ConnectionLink::reset_socket()
{
    if (IsConnectionClosed())
        return;
    linger abortive{1, 0};
    ::setsockopt(Vsk_Fd(GetSocket()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

void IPC_ConnectionLink::Abort()
{
    if (!Attached())
        return;
    closingSocket_ = true;
    IPC_ILTransmission::CloseConnection();
    closingSocket_ = false;
    closeQueued_ = false;
    queue_.Clear();
    end(true, 0, true);
}

void IPC_ConnectionLink::Evict()
{
    if (phase_ != Phase::Open)
        return;
    IPC_LOG(3, "IPC_Connection::Evict",
            "silent for %lld ms without a message; closing connection %llu (%s) to make room\n",
            static_cast<long long>(ceil_ms(Vsk_ClockNow() - lastHeard_).count()),
            static_cast<unsigned long long>(face_.Id()), face_.Peer());
    policy_.Count(IPC_AdmissionPolicy::Refusal::Evicted);
    refuse(IPC_ERR_OS_BASE + ECONNABORTED);
}

void IPC_ConnectionLink::Select(SOCKET fd, unsigned short conditions)
{
    wanted_ = conditions;
    // Twice a message: the usual case passes the conditions on as they are,
    // without the frame the others need.
    if (tls_ == nullptr && !inputShut_ && !BudgetWaiting())
        loop_.Select(this, fd, conditions);
    else
        select_withheld(fd, conditions);
}

void IPC_ConnectionLink::select_withheld(SOCKET fd, unsigned short conditions)
{
    // A handshake reads even after a close, and its output waits for the peer.
    const bool handshaking = tls_ != nullptr && !tls_->Established();
    if ((inputShut_ && !handshaking) || BudgetWaiting()) {
        // A queue sent before a close: the byte layer withdraws OUT at the
        // end of each piece and asks for it again at once for the next. With
        // input shut that would end the watch and start a fresh one per
        // piece, which the loop confirms with the kernel first: one round and
        // one system call a piece. The withdrawal is passed on as IN, which
        // the next Select of the same output event takes back before the
        // loop applies it (nothing is read meanwhile).
        if (!(conditions & OUT) && inputShut_ && !handshaking && closeQueued_ && !closingSocket_ &&
            (queue_.Count() != 0 || IsTransmittingMsg()))
            conditions = IN;
        else
            conditions &= static_cast<unsigned short>(~IN);
    }
    if (handshaking && !tls_->HandshakeWantsOutput())
        conditions &= static_cast<unsigned short>(~OUT);
    loop_.Select(this, fd, conditions);
}

void IPC_ConnectionLink::reselect()
{
    if (!IsConnectionClosed())
        Select(GetSocket(), wanted_);
}

// Input is withheld from the loop: a readable end of stream would otherwise
// be reported again in every round.
void IPC_ConnectionLink::shut_input()
{
    inputShut_ = true;
    reselect();
}

int IPC_ConnectionLink::NetEvent(SOCKET fd, unsigned short condition)
{
    const bool handshaking = tls_ != nullptr && !tls_->Established();
    // Output is no matter of the body budget: straight to the byte layer,
    // as the budget's own NetEvent would pass it.
    if (condition == OUT && !handshaking)
        return IPC_LLTransmission::NetEvent(fd, condition);
    if (condition != OUT && !completed_)
        lastHeard_ = Vsk_ClockNow();
    ++eventDepth_;
    const int rc = Reception::NetEvent(fd, condition);
    if (eventDepth_ == 1)
        receive_deferred();
    --eventDepth_;
    if (condition != OUT && !headerStarted_)
        note_header_start();
    // The handshake done, what it held back is settled (posted work destroys the link).
    if (handshaking && tls_->Established() && Attached() && !IsConnectionClosed())
        Select(fd, wanted_);
    return rc;
}

bool IPC_ConnectionLink::DropKeptBody()
{
    if (inMessage_ || !body_.Mapped())
        return false;
    if (bodyPending_) {
        // A body in a kept buffer: the pages it has not reached go.
        if (Floor() <= ReceivedCount())
            return false;
        body_.Discard(ReceivedCount());
        LowerFloor();
        return true;
    }
    if (KeptBudget() == 0)
        return false;
    body_.Clear();
    ReleaseKept();
    return true;
}

bool IPC_ConnectionLink::FreeBudget()
{
    return home_->DropKeptBodies();
}

bool IPC_ConnectionLink::WaitingHolder(std::size_t& progress) const
{
    progress = BodyProgress();
    return phase_ == Phase::Open && BudgetWaiting() && progress != 0;
}

void IPC_ConnectionLink::CloseForBudget()
{
    policy_.Count(IPC_AdmissionPolicy::Refusal::Budget);
    IPC_LOG(3, "IPC_Connection::BodyBudget",
            "bodies waiting for each other hold the budget; closing connection %llu (%s) with %zu of %lu bytes\n",
            static_cast<unsigned long long>(face_.Id()), face_.Peer(), BodyProgress(), BodyLength());
    refuse(IPC_ERR_OS_BASE + ENOBUFS);
}

void IPC_ConnectionLink::BudgetSpent()
{
    budgetRetries_ = 0;
    IPC_LOG(3, "IPC_Connection::BodyBudget",
            "body budget spent (%zu bytes in use); connection %llu (%s) waits with %lu bytes announced\n",
            policy_.BudgetInUse(), static_cast<unsigned long long>(face_.Id()), face_.Peer(), BodyLength());
    reselect();
    // What other loops hold unused comes back before the next retry.
    home_->AskSharesBack();
    if (budgetTimer_ == 0)
        budgetTimer_ = loop_.RunAfter(kBudgetRetry, [this] { retry_budget(); });
}

void IPC_ConnectionLink::retry_budget()
{
    budgetTimer_ = 0;
    if (!BudgetWaiting() || phase_ != Phase::Open)
        return;
    if (!RetryBudget()) {
        // Bodies that hold budget and all wait for more would wait for
        // each other until their deadline: after a few rounds without room
        // the waiting holder with the least progress on this loop goes.
        if (++budgetRetries_ >= kStuckRetries && BodyProgress() != 0 && home_->CloseLeastProgress())
            return;
        home_->AskSharesBack();
        budgetTimer_ = loop_.RunAfter(kBudgetRetry, [this] { retry_budget(); });
        return;
    }
    reselect();
    // Bytes a device read ahead raise no readiness of their own.
    NetEvent(GetSocket(), IN);
}

// The first byte of an awaited header starts its deadline; a header that
// arrives whole in one read costs nothing here.
void IPC_ConnectionLink::note_header_start()
{
    if (headerStarted_ || phase_ != Phase::Open || (messageState & IL_HEADER_PENDING) == 0 ||
        ReceivedCount() == 0)
        return;
    headerStarted_ = true;
    phaseStart_ = Vsk_ClockNow();
    if (options_.headerDeadline.count() > 0)
        arm_deadline(options_.headerDeadline);
}

void IPC_ConnectionLink::Error()
{
    unsigned long code = VskGError.Get();
    if (!Attached())
        return;
    if (tls_ != nullptr && tls_->ServiceCode(code) != code) {
        VskGError.Set(code = tls_->ServiceCode(code));
        IPC_LOG(3, "IPC_Connection::Error", "TLS connection %s ended (%lu): %s\n", face_.peer_, code,
                tls_->FailureText());
    }
    if (code == IPC_ERR_BROKEN_SOCKET && EndedAtMessageBoundary() && phase_ == Phase::Open &&
        !keepWhileDown_) {
        // The peer ended between two messages (perhaps a half-close after its
        // last request): what is queued for it still goes out, then we close.
        close_after_queue(false);
        return;
    }
    const bool clean = code == IPC_ERR_BROKEN_SOCKET && EndedAtMessageBoundary();
    drop_socket();
    end(clean, code, false);
}

void IPC_ConnectionLink::HeaderReceived(int, unsigned long length)
{
    headerStarted_ = false;
    if (phase_ != Phase::Open)
        return;
    if (!policy_.AdmitsLength(length)) {
        policy_.Count(IPC_AdmissionPolicy::Refusal::Oversize);
        IPC_LOG(3, "IPC_Connection::HeaderReceived",
                "message of %lu bytes exceeds the maximum of %zu; closing connection %llu (%s)\n",
                length, options_.maxMessage, static_cast<unsigned long long>(face_.Id()),
                face_.Peer());
        return refuse(IPC_ERR_BAD_COUNT);
    }
    // Address space only: pages are committed as the bytes land in them,
    // and each read is granted budget first (NetEvent).
    const bool intoKept = body_.FitsMapping(length);
    char* buffer = body_.Kept(length);
    if (buffer == nullptr)
        buffer = body_.Prepare(length);
    if (buffer == nullptr)
        return refuse(IPC_ERR_OS_BASE + ENOMEM);
    bodyPending_ = true;
    const std::uint64_t body = ++bodies_;
    BodyStarting(length, intoKept);
    ReceiveMessage(buffer);  // a failure reaches Error()
    if (body != bodies_ || !bodyPending_ || phase_ != Phase::Open)
        return;
    // Read only for a body that did not arrive whole with its header: most
    // small messages never pay for the clock.
    phaseStart_ = Vsk_ClockNow();
    BodyStarted();
    if (options_.bodyDeadline.count() > 0)
        arm_deadline(options_.bodyDeadline);
}

void IPC_ConnectionLink::MessageReceived(int type, char* data, unsigned long length)
{
    bodyPending_ = false;
    completed_ = true;
    ++face_.traffic_.messagesReceived;
    face_.traffic_.bytesReceived += length;
    // A large body's pages stay for the next one, their budget held: a
    // stream of large messages then does not fault in fresh pages for each.
    if (!body_.Mapped() || !KeepBody(length))
        BodyEnded();
    if (options_.idleTimeout.count() > 0)
        lastActive_ = Vsk_ClockNow();
    if (phase_ == Phase::Open && callbacks_.onMessage) {
        inMessage_ = true;
        callbacks_.onMessage(face_, type, data, length);
        inMessage_ = false;
    }
    release_body(false);  // ended above, by BodyEnded or KeepBody
    // Inside an input event the next header is asked for once the event's
    // frames have unwound (receive_deferred): messages already read ahead
    // would otherwise each nest a few frames deeper than the one before.
    if (eventDepth_ != 0)
        headerDue_ = true;
    else
        receive_next();
}

// The next headers, asked for in turn by the outermost input event, in the
// order and with the calls that asking at the end of MessageReceived makes.
void IPC_ConnectionLink::receive_deferred()
{
    while (headerDue_) {
        headerDue_ = false;
        receive_next();
    }
}

void IPC_ConnectionLink::MessageTransmitted()
{
    ++face_.traffic_.messagesSent;
    face_.traffic_.bytesSent += queue_.InFlight().length;
    if (options_.idleTimeout.count() > 0)
        lastActive_ = Vsk_ClockNow();
    start_next();  // a failure reaches Error()
    if (phase_ != Phase::Open)
        return;
    if (policy_.PausesReception(held_with_growth()))
        return;
    fullLogged_ = false;
    if (paused_)
        receive_next();
}

void IPC_ConnectionLink::receive_next()
{
    // A handshake under way reads, also behind a close made in onOpen.
    const bool handshake = phase_ == Phase::Closing && tls_ != nullptr && !tls_->Established();
    if ((phase_ != Phase::Open || inputShut_) && !handshake)
        return;
    paused_ = policy_.PausesReception(held_with_growth());
    if (!paused_)
        ReceiveHeader();  // a failure reaches Error()
}

void IPC_ConnectionLink::refuse(unsigned long code)
{
    VskGError.Set(code);
    drop_socket();
    end(false, code, false);
}

// Closes the socket now. A reconnecting client keeps its queue for the next
// socket, framed as before; the message in flight is lost.
void IPC_ConnectionLink::drop_socket()
{
    if (IsConnectionClosed())
        return;
    closingSocket_ = true;
    if (keepWhileDown_) {
        CloseKeepingBlockSize();
        closeQueued_ = false;
        queue_.Landed();
    } else {
        IPC_ILTransmission::CloseConnection();
        closeQueued_ = false;
        queue_.Clear();
    }
    closingSocket_ = false;
}

void IPC_ConnectionLink::cancel_timers()
{
    for (Vsk_EventLoop::TimerId* timer :
         {&deadlineTimer_, &idleTimer_, &closeTimer_, &budgetTimer_, &handshakeTimer_}) {
        if (*timer != 0)
            loop_.CancelTimer(*timer);
        *timer = 0;
    }
}

// Ends the connection as far as the application sees it; onClose follows
// from posted work, and with it the link's destruction.
void IPC_ConnectionLink::end(bool clean, unsigned long code, bool ours)
{
    if (phase_ == Phase::Ended || phase_ == Phase::Idle)
        return;
    phase_ = Phase::Ended;
    inputShut_ = paused_ = bodyPending_ = headerStarted_ = false;
    cancel_timers();
    release_body();
    endClean_ = clean;
    endCode_ = code;
    endOurs_ = ours;
    closePending_ = true;
    std::shared_ptr<IPC_ConnectionHome> home = home_;
    loop_.Post([home, this] {
        if (home->Alive())
            deliver_close();
    });
}

void IPC_ConnectionLink::deliver_close()
{
    closePending_ = false;
    if (!endClean_)
        VskGError.Set(endCode_);
    // Last statement: the owner may destroy the link.
    owner_.LinkClosed(*this, endClean_, endOurs_);
}

// Gives back the budget of the body just received (or abandoned) and, unless
// onMessage is still reading it, a buffer beyond what is kept.
void IPC_ConnectionLink::release_body(bool endBody)
{
    if (endBody)
        BodyEnded();
    if (inMessage_)
        return;
    if (phase_ == Phase::Ended) {
        body_.Clear();
        ReleaseKept();
    } else if (KeptBudget() != 0) {
        body_.DoneKeepingMapping();
    } else {
        body_.Done();
    }
}

// One timer per connection at most for the header and body deadlines,
// checked against the latest start when it runs: no timer per message.
void IPC_ConnectionLink::arm_deadline(std::chrono::milliseconds limit)
{
    if (deadlineTimer_ == 0)
        deadlineTimer_ = loop_.RunAfter(limit, [this] { check_deadline(); });
}

void IPC_ConnectionLink::check_deadline()
{
    deadlineTimer_ = 0;
    if (phase_ != Phase::Open || (!bodyPending_ && !headerStarted_))
        return;
    const std::chrono::milliseconds limit = bodyPending_ ? options_.bodyDeadline : options_.headerDeadline;
    if (limit.count() <= 0)
        return;
    const auto elapsed = Vsk_ClockNow() - phaseStart_;
    if (elapsed < limit) {
        deadlineTimer_ = loop_.RunAfter(ceil_ms(limit - elapsed), [this] { check_deadline(); });
        return;
    }
    if (bodyPending_) {
        policy_.Count(IPC_AdmissionPolicy::Refusal::BodyDeadline);
        IPC_LOG(3, "IPC_Connection::BodyDeadline",
                "body not complete within %lld ms; closing connection %llu (%s)\n",
                static_cast<long long>(limit.count()), static_cast<unsigned long long>(face_.Id()),
                face_.Peer());
    } else {
        policy_.Count(IPC_AdmissionPolicy::Refusal::HeaderDeadline);
        IPC_LOG(3, "IPC_Connection::HeaderDeadline",
                "header not complete within %lld ms; closing connection %llu (%s)\n",
                static_cast<long long>(limit.count()), static_cast<unsigned long long>(face_.Id()),
                face_.Peer());
    }
    refuse(IPC_ERR_OS_BASE + ETIMEDOUT);
}

void IPC_ConnectionLink::arm_idle()
{
    if (idleTimer_ == 0)
        idleTimer_ = loop_.RunAfter(options_.idleTimeout, [this] { check_idle(); });
}

void IPC_ConnectionLink::check_idle()
{
    idleTimer_ = 0;
    if (!Attached())
        return;
    const auto elapsed = Vsk_ClockNow() - lastActive_;
    if (elapsed < options_.idleTimeout) {
        idleTimer_ = loop_.RunAfter(ceil_ms(options_.idleTimeout - elapsed),
                                    [this] { check_idle(); });
        return;
    }
    policy_.Count(IPC_AdmissionPolicy::Refusal::IdleTimeout);
    IPC_LOG(6, "IPC_Connection::IdleTimeout",
            "no message for %lld ms; closing connection %llu (%s)\n",
            static_cast<long long>(options_.idleTimeout.count()),
            static_cast<unsigned long long>(face_.Id()), face_.Peer());
    refuse(IPC_ERR_OS_BASE + ETIMEDOUT);
}

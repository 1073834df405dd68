#include "IPC/IPC_ConnectionLink.h"

#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Log.h"
#include "IPC/tls/IPC_TlsDevice.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_SocketLayer.h"
#include "framework/Vsk_SocketPlatform.h"

#include <cstdio>
#include <new>

namespace {

// A received body up to this size keeps its buffer for the next message;
// a larger one gives it back, so that an idle connection holds little. The
// send buffers kept for re-use hold at most as much together, and so does
// the buffer of the last message sent.
constexpr std::size_t kKeptBody = 64 * 1024;
constexpr std::size_t kSpares = 64;

std::chrono::milliseconds ceil_ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::ceil<std::chrono::milliseconds>(d);
}

}  // namespace

IPC_ConnectionHome::~IPC_ConnectionHome()
{
    Shutdown();
}

void IPC_ConnectionHome::Destroy(IPC_ConnectionLink* link)
{
    links_.erase(link);
    delete link;
}

void IPC_ConnectionHome::CloseAll()
{
    // Close() ends a link at most; deletion always waits for posted work, so
    // the set does not change under the loop.
    for (IPC_ConnectionLink* link : links_)
        link->Close();
}

void IPC_ConnectionHome::Shutdown()
{
    alive_.store(false, std::memory_order_release);
    for (IPC_ConnectionLink* link : links_)
        delete link;
    links_.clear();
}

IPC_ConnectionLink::IPC_ConnectionLink(const std::shared_ptr<IPC_ConnectionHome>& home,
                                       IPC_LinkOwner& owner, const IPC_ServiceCallbacks& callbacks,
                                       const IPC_Options& options,
                                       std::atomic<std::size_t>& committed, std::uint64_t id,
                                       bool keepWhileDown)
    : IPC_QTransmission(options.blockSize),
      home_(home),
      loop_(home->Loop()),
      owner_(owner),
      callbacks_(callbacks),
      options_(options),
      committed_(committed),
      face_(*this, id),
      keepWhileDown_(keepWhileDown),
      highWater_(options.queueLimit / 2)
{
}

IPC_ConnectionLink::~IPC_ConnectionLink()
{
    if (deadlineTimer_ != 0)
        loop_.CancelTimer(deadlineTimer_);
    if (idleTimer_ != 0)
        loop_.CancelTimer(idleTimer_);
    if (handshakeTimer_ != 0)
        loop_.CancelTimer(handshakeTimer_);
    committed_.fetch_sub(bodyCommitted_, std::memory_order_relaxed);
    // The transmission's destructor closes nothing.
    if (!IsConnectionClosed())
        AbortConnection();
}

bool IPC_ConnectionLink::Attach(SOCKET sock, const IPC_TlsContext* tls, const char* peerName)
{
    if (tls != nullptr) {
        Vsk_SocketWrapper none;
        tls_ = new IPC_TlsDevice(none, *tls, peerName);
        UseDevice(tls_);
    }
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    char address[INET_ADDRSTRLEN] = "?";
    if (::getpeername(Vsk_Fd(sock), reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0)
        ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    std::snprintf(face_.peer_, sizeof face_.peer_, "%s:%u", address,
                  static_cast<unsigned>(ntohs(peer.sin_port)));

    phase_ = Phase::Open;
    inputShut_ = false;
    paused_ = false;
    bodyPending_ = false;
    endClean_ = endOurs_ = false;
    endCode_ = 0;
    if (SetSock(static_cast<int>(sock)) != 0) {
        if (phase_ == Phase::Open) {
            phase_ = Phase::Idle;
            closesocket(sock);
        }
        return false;
    }
    if (phase_ != Phase::Open)
        return true;  // Error() has ended it already
    if (tls_ != nullptr && !tls_->Established()) {
        // A silent peer makes no event: the deadline needs a timer.
        const auto deadline = tls->Config().handshakeDeadline;
        handshakeTimer_ = loop_.RunAfter(deadline + std::chrono::milliseconds(1), [this] {
            handshakeTimer_ = 0;
            check_handshake();
        });
    }
    // A reconnecting client's queue goes out on the new socket.
    if (queueCount_ != 0)
        start_next();
    if (phase_ != Phase::Open)
        return true;
    if (options_.idleTimeout.count() > 0) {
        lastActive_ = Clock::now();
        arm_idle();
    }
    if (callbacks_.onOpen)
        callbacks_.onOpen(face_);
    receive_next();
    return true;
}

int IPC_ConnectionLink::Send(int type, const char* data, std::size_t length)
{
    const bool accepting = phase_ == Phase::Open ||
                           (keepWhileDown_ && phase_ == Phase::Ended && !endOurs_);
    if (!accepting) {
        VskGError.Set(IPC_ERR_CLOSED);
        return -1;
    }
    // What the message layer could not frame is refused here, before it is
    // queued: a body beyond 32 bits, or a rest after the block of 2^31 bytes.
    const std::size_t inBlock = options_.blockSize > 12 ? options_.blockSize - 12 : 0;
    if (length > 0xFFFFFFFFu || (length > inBlock && length - inBlock >= 0x80000000u)) {
        VskGError.Set(IPC_ERR_BAD_COUNT);
        return -1;
    }
    std::vector<char> body = take_spare();
    body.assign(data, data + length);
    if (phase_ == Phase::Open && queueCount_ == 0 && !IsTransmittingMsg()) {
        // Sent at once: never refused by the limit, as the queued sender's.
        // A failure reaches Error(); the object outlives it, since its
        // deletion waits for posted work.
        return start(type, std::move(body));
    }
    const std::size_t limit = options_.queueLimit;
    if (limit != 0 && (queuedBytes_ > limit || length > limit - queuedBytes_)) {
        recycle(std::move(body));
        VskGError.Set(IPC_ERR_QUEUE_FULL);
        return -1;
    }
    push(type, std::move(body));
    return 0;
}

void IPC_ConnectionLink::push(int type, std::vector<char>&& body)
{
    if (queueCount_ == ring_.size()) {
        std::vector<Outgoing> larger(ring_.empty() ? 8 : 2 * ring_.size());
        for (std::size_t i = 0; i < queueCount_; ++i)
            larger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
        ring_ = std::move(larger);
        head_ = 0;
    }
    queuedBytes_ += body.size();
    ring_[(head_ + queueCount_) % ring_.size()] = {type, std::move(body)};
    ++queueCount_;
}

// Starts one message from `body`, which stays in inFlight_ until the message
// layer has sent it. Its failures reach Error().
int IPC_ConnectionLink::start(int type, std::vector<char>&& body)
{
    recycle(std::move(inFlight_));
    inFlight_ = std::move(body);
    return IPC_ILTransmission::TransmitMessage(type, inFlight_.data(),
                                               static_cast<unsigned long>(inFlight_.size()));
}

// The oldest queued message, or the close asked for behind the queue.
void IPC_ConnectionLink::start_next()
{
    if (queueCount_ != 0) {
        Outgoing& next = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --queueCount_;
        queuedBytes_ -= next.body.size();
        start(next.type, std::move(next.body));
        return;
    }
    if (inFlight_.capacity() > kKeptBody)
        std::vector<char>().swap(inFlight_);
    if (closeQueued_) {
        closeQueued_ = false;
        IPC_QTransmission::CloseConnection();
    }
}

void IPC_ConnectionLink::drop_queue()
{
    for (; queueCount_ != 0; --queueCount_, head_ = (head_ + 1) % ring_.size())
        recycle(std::move(ring_[head_].body));
    queuedBytes_ = 0;
    closeQueued_ = false;
    std::vector<char>().swap(inFlight_);
}

std::vector<char> IPC_ConnectionLink::take_spare()
{
    if (spares_.empty())
        return {};
    std::vector<char> body = std::move(spares_.back());
    spares_.pop_back();
    spareBytes_ -= body.capacity();
    return body;
}

void IPC_ConnectionLink::recycle(std::vector<char>&& body)
{
    if (body.capacity() == 0 || body.capacity() > kKeptBody - spareBytes_ ||
        spares_.size() >= kSpares)
        return;
    body.clear();
    spareBytes_ += body.capacity();
    spares_.push_back(std::move(body));
}

void IPC_ConnectionLink::Close()
{
    if (phase_ == Phase::Open)
        close_after_queue(true);
}

// Sends what is queued, then closes; no message is delivered meanwhile.
void IPC_ConnectionLink::close_after_queue(bool ours)
{
    phase_ = Phase::Closing;
    closingOurs_ = ours;
    shut_input();
    if (queueCount_ != 0) {
        closeQueued_ = true;
        return;
    }
    // Behind the message in flight, or at once (also when that message can
    // no longer complete).
    IPC_QTransmission::CloseConnection();
    if (phase_ == Phase::Closing && IsConnectionClosed())
        end(true, 0, ours);
}

void IPC_ConnectionLink::Abort()
{
    if (!Attached())
        return;
    AbortConnection();
    drop_queue();
    end(true, 0, true);
}

void IPC_ConnectionLink::Select(SOCKET fd, unsigned short conditions)
{
    wanted_ = conditions;
    if (inputShut_)
        conditions &= static_cast<unsigned short>(~IN);
    // A message sent during the handshake waits for the peer's answer, not
    // for the socket: asking for output then would spin on a writable socket.
    if (tls_ != nullptr && !tls_->Established() && !tls_->HandshakeWantsOutput())
        conditions &= static_cast<unsigned short>(~OUT);
    loop_.Select(this, fd, conditions);
}

int IPC_ConnectionLink::NetEvent(SOCKET fd, unsigned short condition)
{
    const bool handshaking = tls_ != nullptr && !tls_->Established();
    const int result = IPC_QTransmission::NetEvent(fd, condition);
    // The link outlives its callbacks (it is destroyed by posted work): the
    // output withheld during the handshake is asked for once it is done.
    if (handshaking && tls_->Established() && Attached() && !IsConnectionClosed() && (wanted_ & OUT) != 0)
        Select(fd, wanted_);
    return result;
}

// Input is withheld from the loop: a readable end of stream would otherwise
// be reported again in every round.
void IPC_ConnectionLink::shut_input()
{
    inputShut_ = true;
    if (!IsConnectionClosed())
        loop_.Select(this, Vsk_ThroughInt32(GetSocket()), wanted_ & OUT);
}

void IPC_ConnectionLink::check_handshake()
{
    if (!Attached() || tls_ == nullptr || !tls_->Expired())
        return;
    VskGError.Set(IPC_ERR_OS_BASE + ETIMEDOUT);
    Error();
}

const char* IPC_ConnectionLink::TlsError() const
{
    return tls_ != nullptr ? tls_->FailureText() : "";
}

// The device's errno as the front door's own code, when TLS caused it.
static unsigned long tls_code(const IPC_TlsDevice& device, unsigned long code)
{
    using F = IPC_TlsDevice::Failure;
    switch (device.LastFailure()) {
    case F::Handshake:
    case F::Protocol:
        return code == IPC_ERR_OS_BASE + EPROTO ? IPC_ERR_TLS_HANDSHAKE : code;
    case F::Verify:
        return code == IPC_ERR_OS_BASE + EPROTO ? IPC_ERR_TLS_VERIFY : code;
    case F::Timeout:
        return code == IPC_ERR_OS_BASE + ETIMEDOUT ? IPC_ERR_TLS_TIMEOUT : code;
    case F::Truncated:
        return code == IPC_ERR_OS_BASE + ECONNABORTED ? IPC_ERR_TLS_TRUNCATED : code;
    case F::None:
        break;
    }
    return code;
}

void IPC_ConnectionLink::Error()
{
    unsigned long code = VskGError.Get();
    if (!Attached())
        return;
    if (tls_ != nullptr && tls_code(*tls_, code) != code) {
        code = tls_code(*tls_, code);
        VskGError.Set(code);
        IPC_LOG(3, "IPC_Connection::Error", "TLS connection %s ended (%lu): %s\n", face_.peer_,
                code, tls_->FailureText());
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
    if (phase_ != Phase::Open)
        return;
    if (length > options_.maxMessage) {
        IPC_LOG(3, "IPC_Connection::HeaderReceived",
                "message of %lu bytes exceeds the maximum of %zu; closing connection %llu (%s)\n",
                length, options_.maxMessage, static_cast<unsigned long long>(face_.Id()),
                face_.Peer());
        return refuse(IPC_ERR_BAD_COUNT);
    }
    std::size_t used = committed_.load(std::memory_order_relaxed);
    do {
        if (length > options_.bodyBudget || used > options_.bodyBudget - length) {
            IPC_LOG(3, "IPC_Connection::HeaderReceived",
                    "message of %lu bytes exceeds the body budget (%zu of %zu bytes in use); "
                    "closing connection %llu (%s)\n",
                    length, used, options_.bodyBudget,
                    static_cast<unsigned long long>(face_.Id()), face_.Peer());
            return refuse(IPC_ERR_OS_BASE + ENOBUFS);
        }
    } while (!committed_.compare_exchange_weak(used, used + length, std::memory_order_relaxed));
    bodyCommitted_ = length;

    // At least one byte, so that an empty body is not received into null.
    const std::size_t need = length > 0 ? length : 1;
    if (need > bodyCapacity_) {
        body_.reset();
        bodyCapacity_ = 0;
        body_.reset(new (std::nothrow) char[need]);
        if (!body_)
            return refuse(IPC_ERR_OS_BASE + ENOMEM);
        bodyCapacity_ = need;
    }
    bodyPending_ = true;
    ReceiveMessage(body_.get());  // a failure reaches Error()
    if (bodyPending_ && phase_ == Phase::Open && options_.bodyDeadline.count() > 0) {
        bodyStart_ = Clock::now();
        arm_deadline();
    }
}

void IPC_ConnectionLink::MessageReceived(int type, char* data, unsigned long length)
{
    bodyPending_ = false;
    if (options_.idleTimeout.count() > 0)
        lastActive_ = Clock::now();
    if (phase_ == Phase::Open && callbacks_.onMessage) {
        inMessage_ = true;
        callbacks_.onMessage(face_, type, data, length);
        inMessage_ = false;
    }
    release_body();
    receive_next();
}

void IPC_ConnectionLink::MessageSent()
{
    if (options_.idleTimeout.count() > 0)
        lastActive_ = Clock::now();
    start_next();  // a failure reaches Error()
    if (phase_ == Phase::Closing) {
        if (IsConnectionClosed())
            end(true, 0, closingOurs_);
        return;
    }
    if (paused_ && phase_ == Phase::Open && queuedBytes_ <= highWater_)
        receive_next();
}

void IPC_ConnectionLink::receive_next()
{
    if (phase_ != Phase::Open || inputShut_)
        return;
    paused_ = highWater_ != 0 && queuedBytes_ > highWater_;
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
// socket; the message in flight is lost. Closing through the message layer
// would also return the block size to 12, so the byte layer is closed and the
// message state set to closed instead: SetSock() then opens it again.
void IPC_ConnectionLink::drop_socket()
{
    if (IsConnectionClosed())
        return;
    if (keepWhileDown_) {
        CloseSocket();
        messageState = IL_CLOSED;
        closeQueued_ = false;
    } else {
        AbortConnection();
        drop_queue();
    }
}

// Ends the connection as far as the application sees it; onClose follows
// from posted work, and with it the link's destruction.
void IPC_ConnectionLink::end(bool clean, unsigned long code, bool ours)
{
    if (phase_ == Phase::Ended || phase_ == Phase::Idle)
        return;
    phase_ = Phase::Ended;
    inputShut_ = false;
    paused_ = false;
    bodyPending_ = false;
    if (deadlineTimer_ != 0)
        loop_.CancelTimer(deadlineTimer_);
    if (idleTimer_ != 0)
        loop_.CancelTimer(idleTimer_);
    if (handshakeTimer_ != 0)
        loop_.CancelTimer(handshakeTimer_);
    deadlineTimer_ = idleTimer_ = handshakeTimer_ = 0;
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
// onMessage is still reading it, a buffer too large to keep.
void IPC_ConnectionLink::release_body()
{
    committed_.fetch_sub(bodyCommitted_, std::memory_order_relaxed);
    bodyCommitted_ = 0;
    if (!inMessage_ && (bodyCapacity_ > kKeptBody || phase_ == Phase::Ended)) {
        body_.reset();
        bodyCapacity_ = 0;
    }
}

// One timer per connection at most, started when a body is found waiting
// and checked against the latest body's start when it runs: no timer per
// message.
void IPC_ConnectionLink::arm_deadline()
{
    if (deadlineTimer_ == 0)
        deadlineTimer_ = loop_.RunAfter(options_.bodyDeadline, [this] { check_deadline(); });
}

void IPC_ConnectionLink::check_deadline()
{
    deadlineTimer_ = 0;
    if (phase_ != Phase::Open || !bodyPending_)
        return;
    const auto elapsed = Clock::now() - bodyStart_;
    if (elapsed < options_.bodyDeadline) {
        deadlineTimer_ = loop_.RunAfter(ceil_ms(options_.bodyDeadline - elapsed),
                                        [this] { check_deadline(); });
        return;
    }
    IPC_LOG(3, "IPC_Connection::BodyDeadline",
            "body not complete within %lld ms; closing connection %llu (%s)\n",
            static_cast<long long>(options_.bodyDeadline.count()),
            static_cast<unsigned long long>(face_.Id()), face_.Peer());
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
    const auto elapsed = Clock::now() - lastActive_;
    if (elapsed < options_.idleTimeout) {
        idleTimer_ = loop_.RunAfter(ceil_ms(options_.idleTimeout - elapsed),
                                    [this] { check_idle(); });
        return;
    }
    IPC_LOG(6, "IPC_Connection::IdleTimeout",
            "no message for %lld ms; closing connection %llu (%s)\n",
            static_cast<long long>(options_.idleTimeout.count()),
            static_cast<unsigned long long>(face_.Id()), face_.Peer());
    refuse(IPC_ERR_OS_BASE + ETIMEDOUT);
}

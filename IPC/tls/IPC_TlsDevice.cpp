#include "IPC/tls/IPC_TlsDevice.h"

#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Log.h"
#include "framework/Vsk_SocketPlatform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/time.h>

namespace {

using Clock = std::chrono::steady_clock;

int descriptor(SOCKET s)
{
    return s > static_cast<SOCKET>(INT_MAX) ? -1 : Vsk_Fd(s);
}

BIO_METHOD* make_method(int (*write)(BIO*, const char*, int), int (*read)(BIO*, char*, int),
                        long (*ctrl)(BIO*, int, long, void*))
{
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ipc socket");
    if (m != nullptr) {
        BIO_meth_set_write(m, write);
        BIO_meth_set_read(m, read);
        BIO_meth_set_ctrl(m, ctrl);
    }
    return m;
}

// The buffers that hold plaintext to seal, kSealLimit bytes each: a few
// kept per thread, so that a busy connection takes one per round without an
// allocation and an idle one holds none.
class HoldCache {
public:
    static constexpr int kKept = 8;

    ~HoldCache()
    {
        for (int i = 0; i < count_; ++i)
            delete[] free_[i];
        count_ = 0;
        gone_ = true;
    }
    char* Take()
    {
        return count_ > 0 ? free_[--count_] : new char[IPC_TlsDevice::kSealLimit];
    }
    void Give(char* buffer)
    {
        if (!gone_ && count_ < kKept)
            free_[count_++] = buffer;
        else
            delete[] buffer;
    }

private:
    char* free_[kKept] = {};
    int count_ = 0;
    bool gone_ = false;  // the thread is ending: a late device frees its own
};

thread_local HoldCache tHolds;

// An SSL call needs the thread's error queue empty to be judged. The device
// empties it after every failure, so only someone else's leftovers are
// cleared: ERR_clear_error() itself frees every slot, a cost per call.
void clear_errors()
{
    if (ERR_peek_error() != 0)
        ERR_clear_error();
}

}  // namespace

IPC_TlsDevice::IPC_TlsDevice(Vsk_SocketWrapper& socket, const IPC_TlsContext& context,
                             const char* peerName)
    : Com_INetDevice(socket),
      ctx_(context.Native()),
      peerName_(peerName != nullptr && *peerName != '\0' ? peerName : context.Config().serverName),
      handshakeDeadline_(context.Config().handshakeDeadline),
      server_(context.GetRole() == IPC_TlsContext::SERVER)
{
    SSL_CTX_up_ref(ctx_);
    if (static_cast<SOCKET>(wrapper) != INVALID_SOCKET)
        start_session();
}

IPC_TlsDevice::~IPC_TlsDevice()
{
    end_session();
    SSL_CTX_free(ctx_);
}

IPC_TlsDevice* IPC_TlsDevice::Wrap(SOCKET sock, const IPC_TlsContext& context, const char* peerName)
{
    Vsk_SocketWrapper w(sock);
    return new IPC_TlsDevice(w, context, peerName);
}

IPC_TlsDevice* IPC_TlsDevice::FromConfig(const IPC_TlsConfig& config, IPC_TlsContext::Role role,
                                         const char* peerName)
{
    IPC_TlsContext context;
    if (context.Init(config, role) != 0)
        return nullptr;
    Vsk_SocketWrapper none;
    return new IPC_TlsDevice(none, context, peerName);
}

BIO* IPC_TlsDevice::new_bio(IPC_TlsDevice* device)
{
    static BIO_METHOD* const method = make_method(&bio_write, &bio_read, &bio_ctrl);
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio != nullptr) {
        BIO_set_data(bio, device);
        BIO_set_init(bio, 1);
    }
    return bio;
}

int IPC_TlsDevice::bio_write(BIO* bio, const char* data, int length)
{
    auto* d = static_cast<IPC_TlsDevice*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const int flags = MSG_NOSIGNAL | (d->blocking_ ? 0 : MSG_DONTWAIT);
    for (;;) {
        // Records go through the transport device, which gathers them on the
        // library's loop; a blocking handshake writes the socket itself.
        // At a close the loop's transport takes the last records whatever
        // the socket can take now.
        const ssize_t n = d->blocking_ || d->transport_ == nullptr
                              ? ::send(descriptor(d->wrapper), data, static_cast<size_t>(length), flags)
                          : d->closing_ && d->gathering_ != nullptr ? d->gathering_->WriteAll(data, length)
                                                                     : d->transport_->Write(data, length, 0);
        if (n >= 0)
            return static_cast<int>(n);
        const int error = errno;
        if (Vsk_IsInterrupted(error))
            continue;
        if (Vsk_IsWouldBlock(error))
            BIO_set_retry_write(bio);
        d->ioErrno_ = error;
        return -1;
    }
}

int IPC_TlsDevice::bio_read(BIO* bio, char* buffer, int length)
{
    auto* d = static_cast<IPC_TlsDevice*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const int flags = d->blocking_ ? 0 : MSG_DONTWAIT;
    for (;;) {
        const ssize_t n = d->blocking_ || d->transport_ == nullptr
                              ? ::recv(descriptor(d->wrapper), buffer, static_cast<size_t>(length), flags)
                              : d->transport_->Read(buffer, length, 0);
        if (n >= 0) {
            if (n == 0)
                d->ioErrno_ = 0;
            return static_cast<int>(n);
        }
        const int error = errno;
        if (Vsk_IsInterrupted(error))
            continue;
        if (Vsk_IsWouldBlock(error))
            BIO_set_retry_read(bio);
        d->ioErrno_ = error;
        return -1;
    }
}

long IPC_TlsDevice::bio_ctrl(BIO*, int command, long, void*)
{
    // The transport sends what it accepts, or its loop does: nothing waits
    // here for a flush.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

void IPC_TlsDevice::start_session()
{
    established_ = false;
    peerClosed_ = false;
    directPending_ = false;
    failure_ = Failure::None;
    failureErrno_ = 0;
    failureText_.clear();
    verifyResult_ = X509_V_OK;
    version_ = 0;
    deadline_ = Clock::now() + handshakeDeadline_;
    transport_.reset(Com_INetDevice::Create(wrapper, Com_INetDevice::PLAIN, false));
    gathering_ = dynamic_cast<Com_GatheringDevice*>(transport_.get());
    if (gathering_ != nullptr) {
        gathering_->SetSealer(this);
        // Whole records, several per system call.
        gathering_->GatherUpTo(Com_GatheringDevice::kBlockUse);
    }
    ERR_clear_error();
    ssl_ = SSL_new(ctx_);
    BIO* bio = ssl_ != nullptr ? new_bio(this) : nullptr;
    if (bio == nullptr) {
        fail(Failure::Handshake, ENOMEM, "no memory for a TLS session");
        return;
    }
    SSL_set_bio(ssl_, bio, bio);
    if (server_) {
        SSL_set_accept_state(ssl_);
    } else {
        SSL_set_connect_state(ssl_);
        if (!peerName_.empty()) {
            in6_addr address{};
            const bool isAddress = ::inet_pton(AF_INET, peerName_.c_str(), &address) == 1 ||
                                   ::inet_pton(AF_INET6, peerName_.c_str(), &address) == 1;
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
            if (isAddress) {
                X509_VERIFY_PARAM_set1_ip_asc(param, peerName_.c_str());
            } else {
                SSL_set_tlsext_host_name(ssl_, peerName_.c_str());
                X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                SSL_set1_host(ssl_, peerName_.c_str());
            }
        }
    }
    const int fd = descriptor(wrapper);
    const int fl = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
    if (fl >= 0 && (fl & O_NONBLOCK) == 0) {
        run_blocking_handshake();
        return;
    }
    // The client speaks first: without its hello the server, and so the
    // socket's readiness, would wait for ever.
    if (!server_)
        Handshake();
}

// A blocking socket: the handshake in one go, each wait bounded by what is
// left of the deadline through the socket's time-outs, put back after.
int IPC_TlsDevice::run_blocking_handshake()
{
    const int fd = descriptor(wrapper);
    timeval oldIn{}, oldOut{};
    socklen_t size = sizeof oldIn;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &oldIn, &size);
    size = sizeof oldOut;
    ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &oldOut, &size);
    blocking_ = true;
    int result = 0;
    do {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
        if (left.count() < 1)
            left = std::chrono::microseconds(1);
        timeval limit{};
        limit.tv_sec = static_cast<time_t>(left.count() / 1000000);
        limit.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // A wait that ran out comes back as a would-block: the deadline.
    } while ((result = Handshake()) == 0 && !Expired());
    blocking_ = false;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &oldIn, sizeof oldIn);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &oldOut, sizeof oldOut);
    return result;
}

void IPC_TlsDevice::end_session()
{
    if (ssl_ == nullptr)
        return;
    if (established_ && failure_ == Failure::None && descriptor(wrapper) >= 0) {
        // What is held, then close_notify, behind what was written; without
        // a loop a full socket drops them.
        closing_ = true;
        seal_held();
        ERR_clear_error();
        SSL_shutdown(ssl_);
        closing_ = false;
    }
    drop_held();
    drop_in();
    if (gathering_ != nullptr)
        gathering_->SetSealer(nullptr);
    gathering_ = nullptr;
    SSL_free(ssl_);
    ssl_ = nullptr;
    established_ = false;
    // Records it still holds, close_notify last, go to its loop, which sends
    // them before it closes the socket.
    transport_.reset();
    ERR_clear_error();
}

void IPC_TlsDevice::AttachSocket(Vsk_SocketWrapper& socket)
{
    const bool same = ssl_ != nullptr && static_cast<SOCKET>(socket) == static_cast<SOCKET>(wrapper);
    if (!same)
        end_session();
    Com_INetDevice::AttachSocket(socket);
    if (!same && static_cast<SOCKET>(socket) != INVALID_SOCKET)
        start_session();
}

unsigned long IPC_TlsDevice::ServiceCode(unsigned long code) const
{
    const auto os = [code](int error) { return code == IPC_ERR_OS_BASE + static_cast<unsigned long>(error); };
    switch (failure_) {
    case Failure::Handshake:
    case Failure::Protocol:
        return os(EPROTO) ? IPC_ERR_TLS_HANDSHAKE : code;
    case Failure::Verify:
        return os(EPROTO) ? IPC_ERR_TLS_VERIFY : code;
    case Failure::Timeout:
        return os(ETIMEDOUT) ? IPC_ERR_TLS_TIMEOUT : code;
    case Failure::Truncated:
        return os(ECONNABORTED) ? IPC_ERR_TLS_TRUNCATED : code;
    case Failure::None:
        break;
    }
    return code;
}

bool IPC_TlsDevice::Expired()
{
    if (established_ || ssl_ == nullptr || failure_ != Failure::None)
        return failure_ == Failure::Timeout;
    if (Clock::now() < deadline_)
        return false;
    fail(Failure::Timeout, ETIMEDOUT, "the TLS handshake did not complete within its deadline");
    return true;
}

int IPC_TlsDevice::fail(Failure kind, int error, const char* what)
{
    failure_ = kind;
    failureErrno_ = error;
    char reason[256];
    unsigned long e = 0;
    unsigned long last = 0;
    while ((e = ERR_get_error()) != 0)
        last = e;
    if (last != 0)
        ERR_error_string_n(last, reason, sizeof reason);
    else
        reason[0] = '\0';
    failureText_ = what;
    if (reason[0] != '\0') {
        failureText_ += ": ";
        failureText_ += reason;
    }
    if (kind == Failure::Verify && verifyResult_ != X509_V_OK) {
        failureText_ += ": ";
        failureText_ += X509_verify_cert_error_string(verifyResult_);
    }
    IPC_LOG(3, "IPC_TlsDevice::fail", "TLS failure on socket %d: %s\n", descriptor(wrapper),
            failureText_.c_str());
    errno = error;
    return -1;
}

// -1 with errno for the SSL call's non-positive `result`: would-block, the
// peer's close_notify (0), or a failure that is kept.
int IPC_TlsDevice::after_error(int result, const char* what)
{
    const int kind = SSL_get_error(ssl_, result);
    switch (kind) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        clear_errors();
        errno = EWOULDBLOCK;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        peerClosed_ = true;
        return 0;
    case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
            if (!established_)
                return fail(Failure::Handshake, EPROTO,
                            ioErrno_ != 0 ? "the connection failed during the TLS handshake"
                                          : "the peer closed during the TLS handshake");
            if (ioErrno_ != 0) {
                // The connection itself failed (a reset, a broken pipe).
                failure_ = Failure::Protocol;
                failureErrno_ = ioErrno_;
                failureText_ = "the connection failed";
                errno = ioErrno_;
                return -1;
            }
            return fail(Failure::Truncated, ECONNABORTED,
                        "the TLS stream ended without close_notify");
        }
        break;
    default:
        break;
    }
    if (!established_) {
        verifyResult_ = SSL_get_verify_result(ssl_);
        const int why = ERR_GET_REASON(ERR_peek_last_error());
        if (verifyResult_ != X509_V_OK || why == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)
            return fail(Failure::Verify, EPROTO, "the peer's certificate did not verify");
        return fail(Failure::Handshake, EPROTO, what);
    }
    if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return fail(Failure::Truncated, ECONNABORTED, "the TLS stream ended without close_notify");
    return fail(Failure::Protocol, EPROTO, "the peer broke the TLS protocol");
}

int IPC_TlsDevice::Handshake()
{
    if (ssl_ == nullptr) {
        errno = failure_ != Failure::None ? failureErrno_ : ENOTCONN;
        return -1;
    }
    if (failure_ != Failure::None) {
        errno = failureErrno_;
        return -1;
    }
    if (established_)
        return 1;
    if (!blocking_ && Expired())
        return -1;
    clear_errors();
    ioErrno_ = 0;
    const int r = SSL_do_handshake(ssl_);
    wantsOutput_ = r != 1 && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_WRITE;
    if (r == 1) {
        established_ = true;
        version_ = SSL_version(ssl_);
        return 1;
    }
    if (after_error(r, "the TLS handshake failed") == 0) {
        // close_notify in place of a handshake.
        return fail(Failure::Handshake, EPROTO, "the peer closed during the TLS handshake");
    }
    return failure_ != Failure::None ? -1 : 0;
}

// Ready to move application bytes: 1, or -1 with errno set.
int IPC_TlsDevice::ready(int length)
{
    if (length <= 0 && ssl_ != nullptr && failure_ == Failure::None)
        return 1;
    const int h = Handshake();
    if (h == 1)
        return 1;
    if (h == 0)
        errno = EWOULDBLOCK;
    return -1;
}

int IPC_TlsDevice::Read(char* buffer, int length, int)
{
    lastReadFull_ = false;
    int total = 0;
    // What was decrypted ahead goes first, even behind an end or a failure
    // that came after it.
    if (length > 0 && DecryptedHeld() > 0) {
        total = std::min(DecryptedHeld(), length);
        std::memcpy(buffer, in_ + inBegin_, static_cast<std::size_t>(total));
        inBegin_ += total;
        if (inBegin_ == inEnd_)
            drop_in();
        if (total == length || peerClosed_ || failure_ != Failure::None) {
            lastReadFull_ = total == length;
            return total;
        }
    } else {
        if (ready(length) < 0)
            return -1;
        if (length <= 0 || peerClosed_)
            return 0;
    }
    // Record after record until the request is full or nothing is left: the
    // transport may have read ahead what the socket will not report again.
    // A small request takes a whole record into a buffer of the device's, so
    // that the messages of one record cost one SSL_read, not two each.
    while (total < length) {
        const int want = length - total;
        const bool ahead = want < kSealLimit;
        if (ahead && in_ == nullptr)
            in_ = tHolds.Take();
        clear_errors();
        ioErrno_ = 0;
        const int n = ahead ? SSL_read(ssl_, in_, kSealLimit) : SSL_read(ssl_, buffer + total, want);
        if (n <= 0) {
            drop_in();
            if (total > 0)
                break;  // what failed, or ended, is seen by the next call
            return after_error(n, "TLS read failed");
        }
        if (!ahead) {
            total += n;
            continue;
        }
        const int used = std::min(n, want);
        std::memcpy(buffer + total, in_, static_cast<std::size_t>(used));
        total += used;
        if (used < n) {
            inBegin_ = used;
            inEnd_ = n;
            break;
        }
    }
    if (DecryptedHeld() == 0)
        drop_in();
    lastReadFull_ = total == length;
    return total;
}

void IPC_TlsDevice::drop_in()
{
    if (in_ != nullptr)
        tHolds.Give(in_);
    in_ = nullptr;
    inBegin_ = 0;
    inEnd_ = 0;
}

int IPC_TlsDevice::WriteData(const char* data, int length, int)
{
    if (ready(length) < 0)
        return -1;
    if (length <= 0)
        return 0;
    // A record OpenSSL could not send is finished only by the same bytes
    // again, which the caller retries: straight to OpenSSL, held or not.
    if (length < kSealLimit && !directPending_ && gathering_ != nullptr && gathering_->SealBeforeFlush())
        return hold(data, length);
    // Straight from the caller's memory, behind what is held.
    if (PlainHeld() > 0 && !seal_held()) {
        errno = EWOULDBLOCK;
        return -1;
    }
    if (failure_ != Failure::None) {
        errno = failureErrno_;
        return -1;
    }
    int total = 0;
    while (total < length) {
        clear_errors();
        ioErrno_ = 0;
        const int n = SSL_write(ssl_, data + total, length - total);
        directPending_ = n <= 0;
        if (n <= 0) {
            if (total > 0)
                break;  // the next call starts with the bytes held back
            const int r = after_error(n, "TLS write failed");
            if (r == 0) {
                errno = EPIPE;
                return -1;
            }
            return r;
        }
        total += n;
    }
    return total;
}

// Copies what fits into the plaintext held, sealing a full hold at once:
// the bytes taken, or -1 with errno (EWOULDBLOCK: the socket takes no more).
int IPC_TlsDevice::hold(const char* data, int length)
{
    int taken = 0;
    while (taken < length && failure_ == Failure::None) {
        if (held_ == nullptr) {
            held_ = tHolds.Take();
            heldBegin_ = 0;
            heldEnd_ = 0;
        }
        if (heldEnd_ == kSealLimit) {
            if (heldBegin_ > 0) {
                // Part sealed (a peer that asked for small records): what is
                // left goes to the front; OpenSSL keeps a record it could not
                // send in its own buffer and needs only the length again.
                std::memmove(held_, held_ + heldBegin_, static_cast<std::size_t>(PlainHeld()));
                heldEnd_ = PlainHeld();
                heldBegin_ = 0;
            } else if (!seal_held()) {
                break;
            }
            continue;
        }
        const int n = std::min(kSealLimit - heldEnd_, length - taken);
        std::memcpy(held_ + heldEnd_, data + taken, static_cast<std::size_t>(n));
        heldEnd_ += n;
        taken += n;
    }
    if (failure_ != Failure::None) {
        errno = failureErrno_;
        return -1;
    }
    if (taken > 0)
        return taken;
    errno = EWOULDBLOCK;
    return -1;
}

// Seals the plaintext held: true when none is left (sealed, or dropped with
// a failure that the next call reports), false when the socket takes no
// more.
bool IPC_TlsDevice::seal_held()
{
    while (heldBegin_ < heldEnd_ && ssl_ != nullptr && failure_ == Failure::None) {
        clear_errors();
        ioErrno_ = 0;
        const int n = SSL_write(ssl_, held_ + heldBegin_, heldEnd_ - heldBegin_);
        if (n > 0) {
            heldBegin_ += n;
            continue;
        }
        if (after_error(n, "TLS write failed") < 0 && failure_ == Failure::None)
            return false;
        break;
    }
    drop_held();
    return true;
}

void IPC_TlsDevice::drop_held()
{
    if (held_ != nullptr)
        tHolds.Give(held_);
    held_ = nullptr;
    heldBegin_ = 0;
    heldEnd_ = 0;
}

bool IPC_TlsDevice::Seal()
{
    return seal_held();
}

int IPC_TlsDevice::HasPendingInput()
{
    // A failure, or the peer's close_notify, is what the next Read answers
    // at once; the socket may never report anything again (the handshake
    // that failed may have read the peer's last bytes inside the attach).
    if (ssl_ != nullptr && (failure_ != Failure::None || peerClosed_))
        return 1;
    // Bytes decrypted, by the device or OpenSSL: the socket will not report
    // them. A chain of yes answers is broken as the transport breaks its
    // own, and the loop reports the rest as an input event of its own; with
    // no loop that drives the socket the chain goes on, bounded by a record.
    if (DecryptedHeld() > 0 || (ssl_ != nullptr && established_ && SSL_has_pending(ssl_) != 0)) {
        if (pendingChain_ < kMaxPendingChain) {
            ++pendingChain_;
            return 1;
        }
        pendingChain_ = 0;
        if (gathering_ != nullptr && gathering_->ReportInputLater())
            return 0;
        return 1;
    }
    pendingChain_ = 0;
    // Records the transport read ahead: it answers, and has its loop report
    // them when it breaks a chain.
    if (transport_ != nullptr)
        return transport_->HasPendingInput();
    return Com_INetDevice::HasPendingInput();
}

// IPC_TlsDevice: a network device that runs TLS over its socket, so that
// every transmission above it carries TLS with its records, codes and
// Select sequences unchanged.
//
// OpenSSL's records go through a BIO of this class's own to a transport
// device made by Com_INetDevice::Create() for the socket: on the library's
// loop the gathering device, so that the records of many small messages
// leave in one system call per round and input is read ahead; elsewhere
// the direct device (no SIGPIPE, reads that never block). Buffers are
// OpenSSL's (records read ahead into up to 64 KiB, one record's write
// buffer; given back once empty: SSL_MODE_RELEASE_BUFFERS), the device's
// (plaintext to seal and plaintext decrypted ahead, 16 KiB each, while any
// is held) and the transport's (pool blocks, given back once empty), so an
// idle device holds its session and no buffer.
//
// Handshake. Runs as readiness comes, inside the device's calls: a client
// sends its hello when the socket is attached, later Reads and Writes take
// the handshake on, and neither moves application bytes before it has
// completed and the peer has been verified (Read and Write answer -1 with
// EWOULDBLOCK meanwhile). On a blocking socket the whole handshake runs in
// the attach, bounded by the context's handshake deadline through the
// socket's time-outs. On a non-blocking socket the deadline is checked at
// each call; a silent peer makes no call, so whoever drives the loop (the
// front door does) arms a timer and asks Expired().
//
// Answers. HasPendingInput() is yes while OpenSSL holds decrypted bytes
// (no event would come for them), otherwise as the direct device. A write
// returns the bytes of the records that went out, or that the device holds
// to seal (below); one that a full socket holds back answers -1 with
// EWOULDBLOCK and must be retried with the same bytes, as the transmissions
// do.
//
// Sealing on the library's loop. A write of less than kSealLimit bytes is
// copied into plaintext the device holds (at most kSealLimit bytes, one
// record's worth) and counts as written; the loop has the device seal it,
// one record for every message of the round, just before the transport's
// flush, so small messages cost one record and one system call per round.
// A full hold is sealed at once; a larger write seals what is held, then
// goes to OpenSSL from the caller's memory, 16 KiB per record. While the
// socket cannot take a record the device keeps the rest and refuses more
// than fits, and the loop seals again when the socket becomes writable.
// The hold is a buffer of a small per-thread cache, taken by the first
// write of a round and given back once sealed, so an idle device holds
// none. Without a loop that drives the socket (a blocking socket, ACE's own
// reactors) every write is sealed at once. Reads of less than kSealLimit
// bytes take a whole record into a buffer of the same cache and are served
// from it; larger ones decrypt into the caller's memory.
//
// Failures are kept: after one, every call answers -1 with the same errno.
// EPROTO: the handshake failed, the peer's certificate did not verify, the
// peer spoke no TLS or broke it. ECONNABORTED: the stream ended without
// close_notify. ETIMEDOUT: the handshake deadline passed. A close_notify
// from the peer is a Read of 0, an orderly end. LastFailure(),
// FailureText() and VerifyResult() say what happened, until the next
// socket is attached.
//
// Close. Attaching another socket, or an empty wrapper (CloseSocket()),
// seals what is held and sends close_notify after it when the session is
// sound. On the library's loop both go behind the records still gathered,
// whatever the socket can take at that moment, through the
// output the transport hands to the loop, which sends it before it closes
// the socket. Elsewhere (ACE's own reactors, an application's loop) the
// socket's graceful close delivers it if the socket takes it at once; a
// socket too full for those few bytes drops it, and the peer sees a
// truncated stream.
//
// Does not own the socket; owns its session; keeps OpenSSL's context alive
// for as long as it lives. Call only from the event loop's thread.
#pragma once

#include "IPC/IPC_Export.h"
#include "IPC/tls/IPC_TlsContext.h"
#include "framework/Com_GatheringDevice.h"
#include "framework/Com_INetDevice.h"
#include "framework/Vsk_SocketWrapper.h"

#include <chrono>
#include <memory>
#include <string>

struct ssl_st;
struct bio_st;

class IPC_EXPORT IPC_TlsDevice : public Com_INetDevice, private Com_GatheringDevice::Sealer {
public:
    // Writes shorter than this are held and sealed per round on the
    // library's loop; the most plaintext held (one record's payload).
    static constexpr int kSealLimit = 16384;

    // A device on `socket` (connected or accepted; empty: none yet) with the
    // role of `context`, which must be Ready(). A client checks the server's
    // certificate against `peerName` (an IPv4 address is checked as an
    // address) and sends it as SNI; null or empty: the context's
    // serverName. The context may go before the device.
    IPC_TlsDevice(Vsk_SocketWrapper& socket, const IPC_TlsContext& context, const char* peerName);
    ~IPC_TlsDevice() override;

    // The helper for the transmissions: a new device on `sock`, owned by
    // the caller, to give to a transmission's device constructor or to
    // IPC_LLTransmission::UseDevice().
    static IPC_TlsDevice* Wrap(SOCKET sock, const IPC_TlsContext& context,
                               const char* peerName = nullptr);

    // A device without a socket yet, from `config` made ready for `role`
    // (a context of its own); null with IPC_ERR_TLS_CONFIG set and a record
    // when the configuration cannot be used.
    static IPC_TlsDevice* FromConfig(const IPC_TlsConfig& config, IPC_TlsContext::Role role,
                                     const char* peerName = nullptr);

    int Read(char* buffer, int length, int flags) override;
    void AttachSocket(Vsk_SocketWrapper& socket) override;
    int HasPendingInput() override;

    // Takes the handshake on: 1 complete, 0 under way (errno EWOULDBLOCK),
    // -1 failed (errno as above).
    int Handshake();
    bool Established() const { return established_; }
    // The handshake waits for the socket to take its output (rare: the
    // transport holds a flight the socket cannot take); otherwise for input.
    bool HandshakeWantsOutput() const { return wantsOutput_; }
    // The handshake deadline has passed without the handshake complete; the
    // device has then failed with ETIMEDOUT.
    bool Expired();

    enum class Failure { None, Handshake, Verify, Timeout, Truncated, Protocol };
    Failure LastFailure() const { return failure_; }
    // OpenSSL's reason, with the verification result; "" without failure.
    const char* FailureText() const { return failureText_.c_str(); }
    // The front door's code for a register code this device's failure
    // caused (IPC_ERR_TLS_HANDSHAKE, _VERIFY, _TIMEOUT, _TRUNCATED for
    // 120000 + EPROTO, ETIMEDOUT, ECONNABORTED); any other code unchanged.
    unsigned long ServiceCode(unsigned long code) const;
    // X509_V_OK (0) or the verification error of the last handshake.
    long VerifyResult() const { return verifyResult_; }
    // The peer's close_notify has been read.
    bool PeerClosed() const { return peerClosed_; }
    // The protocol version agreed (0x0304 for TLS 1.3); 0 before.
    int Version() const { return version_; }
    // Plaintext written and not yet sealed into a record; bytes decrypted
    // ahead of the reads.
    int PlainHeld() const { return heldEnd_ - heldBegin_; }
    int DecryptedHeld() const { return inEnd_ - inBegin_; }

protected:
    int WriteData(const char* data, int length, int flags) override;

private:
    static int bio_write(bio_st* bio, const char* data, int length);
    static int bio_read(bio_st* bio, char* buffer, int length);
    static long bio_ctrl(bio_st* bio, int command, long number, void* pointer);
    static bio_st* new_bio(IPC_TlsDevice* device);

    void start_session();
    void end_session();
    int ready(int length);
    int fail(Failure kind, int error, const char* what);
    int after_error(int result, const char* what);
    int run_blocking_handshake();
    int hold(const char* data, int length);
    bool seal_held();
    void drop_held();
    void drop_in();
    bool Seal() override;

    ssl_ctx_st* ctx_;  // one reference of OpenSSL's count, ours
    std::unique_ptr<Com_INetDevice> transport_;  // the session's records go through it
    Com_GatheringDevice* gathering_ = nullptr;   // the transport, when it is the gathering device
    char* held_ = nullptr;  // plaintext to seal, kSealLimit bytes, while any is held
    int heldBegin_ = 0;
    int heldEnd_ = 0;
    char* in_ = nullptr;  // decrypted ahead, kSealLimit bytes, while any is held
    int inBegin_ = 0;
    int inEnd_ = 0;
    ssl_st* ssl_ = nullptr;
    std::string peerName_;
    std::string failureText_;
    std::chrono::steady_clock::time_point deadline_{};
    std::chrono::milliseconds handshakeDeadline_;
    const bool server_;
    bool established_ = false;
    bool blocking_ = false;   // the BIO's calls block (a blocking handshake)
    bool peerClosed_ = false;
    bool wantsOutput_ = false;
    bool closing_ = false;    // the last records: the transport takes them all
    bool directPending_ = false;  // OpenSSL holds a record of a write not held
    Failure failure_ = Failure::None;
    int failureErrno_ = 0;
    int ioErrno_ = 0;         // of the BIO's last failed call
    long verifyResult_ = 0;
    int version_ = 0;
};

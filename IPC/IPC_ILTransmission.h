// IPC_ILTransmission: typed messages over the byte layer.
//
// Wire format. Every message is one message block of exactly blockSize bytes
// (12 by default; both ends must agree, it is not transmitted), followed by
// the rest of the body when the body is longer than blockSize - 12:
//
//   offset     size            field         byte order
//   0          4               magic number  sender's (58 35 54 88 or 88 54 35 58)
//   4          4               type          sender's, signed 32-bit
//   8          4               body length   sender's, unsigned 32-bit
//   12         blockSize - 12  body start    min(length, blockSize - 12) bytes, then padding
//   blockSize  the rest        body rest     unframed, must be below 2^31 bytes
//
// The sender's byte order is its compatibleFlag (true: most significant byte
// first). A receiver learns the order from the magic number of each header
// and from then on writes its own headers in that order.
//
// Owns its two blocks. The body given to TransmitMessage() stays the
// caller's and must stay valid and unchanged until MessageTransmitted(); the
// buffer given to ReceiveMessage() must hold the announced length and stay
// valid until MessageReceived().
//
// Call only from the event loop's thread.
#pragma once

#include "IPC/IPC_LLTransmission.h"

#include <cstdint>
#include <memory>

class IPC_EXPORT IPC_ILTransmission : public IPC_LLTransmission {
public:
    static constexpr std::uint32_t kHeaderLength = 12;
    static constexpr std::uint32_t kMagic = 0x58355488;
    static constexpr std::uint32_t kMagicSwapped = 0x88543558;

    // A block size below kHeaderLength (or beyond 32 bits) is taken as
    // kHeaderLength, so that the header always fits its block.
    IPC_ILTransmission(int sock, unsigned long blockSize);
    // No socket: the connection is closed until SetSock().
    explicit IPC_ILTransmission(unsigned long blockSize = 12);
    IPC_ILTransmission(Com_INetDevice* device, unsigned long blockSize);
    ~IPC_ILTransmission() override;

    // Starts receiving the next message block; HeaderReceived() follows, at
    // once when the device already holds the block.
    virtual int ReceiveHeader();

    // Starts transmitting one message; MessageTransmitted() follows. A body
    // that cannot be framed (length beyond 32 bits, or a rest of 2^31 bytes or
    // more) is refused with IPC_ERR_BAD_COUNT before anything is written.
    virtual int TransmitMessage(int type, const char* data, unsigned long length);

    // Closes the socket; the connection is closed and frames with 12-byte
    // blocks from now on. No callback for a message in flight.
    virtual void CloseConnection();

    // Delivers the body announced by the last header into `buffer`, which
    // holds at least that many bytes. MessageReceived() follows, within the
    // call when the block held the whole body. Without a header received
    // since the last body (or since ReceiveHeader(), construction or
    // CloseConnection()) it is refused with IPC_ERR_BODY_BUSY.
    int ReceiveMessage(char* buffer);

    // Attaches a connected socket and opens the connection. Nothing is
    // selected: reception starts with ReceiveHeader().
    int SetSock(SOCKET sock);

    // True when the most recent end of stream (IPC_ERR_BROKEN_SOCKET) came
    // while a header was awaited and none of its bytes had arrived: the peer
    // closed between two messages. False after an end inside a header or a
    // body, and before any end. Set by that report, before its Error(), and
    // kept until the next SetSock(), so it can still be asked after
    // CloseConnection().
    bool EndedAtMessageBoundary() const;

    // True when a body of `length` bytes can be framed with this block size:
    // its length fits 32 bits and its rest after the block stays below 2^31.
    bool CanFrame(unsigned long long length) const;

    int IsConnectionClosed();
    int IsTransmittingMsg();
    bool GetCurrentCompatibleCommunicationFlag();
    void SetPreferredCompatibleCommunicationFlag(bool flag);

protected:
    // messageState bits.
    static constexpr std::uint32_t IL_HEADER_PENDING = 0x01;
    static constexpr std::uint32_t IL_TRANSMITTING = 0x02;
    static constexpr std::uint32_t IL_TAIL_PENDING = 0x04;
    static constexpr std::uint32_t IL_BODY_PENDING = 0x08;
    static constexpr std::uint32_t IL_CLOSED = 0x10;

    // A header has arrived announcing `length` body bytes. `length` is the
    // peer's claim, unchecked (any 32-bit value): bound it before allocating
    // for it. The block is no longer pending. Call ReceiveMessage() once for
    // it, here or later (skipping it is possible only when length <=
    // blockSize - 12). May also call CloseConnection(). Once per
    // ReceiveHeader().
    virtual void HeaderReceived(int type, unsigned long length) = 0;

    // The whole body is in `data`, the caller's buffer. The body is no longer
    // pending: call ReceiveHeader() for the next message, or
    // CloseConnection(). Once per ReceiveMessage().
    virtual void MessageReceived(int type, char* data, unsigned long length) = 0;

    // The last byte of the message has been handed to the network device;
    // IsTransmittingMsg() is already 0, so the next TransmitMessage() may be
    // started here, or CloseConnection() called. Once per TransmitMessage().
    virtual void MessageTransmitted() = 0;

    unsigned long build_long_from_buf(const unsigned char* p) const;
    void spread_long_to_buf(unsigned char* p, unsigned long value) const;

    // Closes as CloseConnection() does but keeps the block size, for a
    // deriving class whose next socket frames the same way (a client that
    // reconnects).
    void CloseKeepingBlockSize();

private:
    int DataTransmitted() override;
    int DataReceived() override;
    void PeerEnded(bool nothingArrived) final;
    unsigned long build_magic_long_from_buf(const unsigned char* p) const;

    bool compatibleFlag = true;
    std::uint32_t blockSize;
    std::unique_ptr<char[]> receiveBlock;
    std::unique_ptr<char[]> sendBlock;
    char* incomingBody = nullptr;
    const char* outgoingBody = nullptr;
    std::uint32_t outgoingLength = 0;
    std::uint32_t messageLength = 0;
    int messageType = 0;
    // A good header was decoded and its body not yet asked for: ReceiveMessage
    // refuses to run without one rather than re-deliver stale block bytes.
    bool headerAvailable = false;
    bool endedAtBoundary = false;

protected:
    std::uint32_t messageState = 0;
};

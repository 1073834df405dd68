#include "IPC/IPC_ILTransmission.h"

#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Log.h"

#include <cstring>

namespace {

constexpr std::uint32_t kMaxRest = 0x7FFFFFFF;  // a byte range stays below 2^31

// A size beyond 32 bits would be cut to its low word, possibly below the
// header: taken as the header length like any size too small for it.
std::uint32_t checked_block_size(unsigned long blockSize)
{
    if (blockSize < IPC_ILTransmission::kHeaderLength || blockSize > 0xFFFFFFFFul)
        return IPC_ILTransmission::kHeaderLength;
    return static_cast<std::uint32_t>(blockSize);
}

}  // namespace

// Every constructor allocates the receive block and then the send block. The
// send block is zeroed once: its padding goes on the wire, never old heap
// contents.
IPC_ILTransmission::IPC_ILTransmission(int sock, unsigned long blockSize)
    : IPC_LLTransmission(static_cast<SOCKET>(sock)),
      blockSize(checked_block_size(blockSize)),
      receiveBlock(new char[this->blockSize]),
      sendBlock(new char[this->blockSize]())
{
}

IPC_ILTransmission::IPC_ILTransmission(unsigned long blockSize)
    : blockSize(checked_block_size(blockSize)),
      receiveBlock(new char[this->blockSize]),
      sendBlock(new char[this->blockSize]()),
      messageState(IL_CLOSED)
{
}

IPC_ILTransmission::IPC_ILTransmission(Com_INetDevice* device, unsigned long blockSize)
    : IPC_LLTransmission(device),
      blockSize(checked_block_size(blockSize)),
      receiveBlock(new char[this->blockSize]),
      sendBlock(new char[this->blockSize]())
{
}

IPC_ILTransmission::~IPC_ILTransmission() = default;

int IPC_ILTransmission::TransmitMessage(int type, const char* data, unsigned long length)
{
    if (messageState & IL_CLOSED)
        return ReportFailure(IPC_ERR_CLOSED);
    if (messageState & IL_TRANSMITTING)
        return ReportFailure(IPC_ERR_MESSAGE_BUSY);
    const std::uint32_t room = blockSize - kHeaderLength;
    if (!CanFrame(length))
        return ReportFailure(IPC_ERR_BAD_COUNT);
    messageState |= IL_TRANSMITTING;
    auto* block = reinterpret_cast<unsigned char*>(sendBlock.get());
    spread_long_to_buf(block, kMagic);
    spread_long_to_buf(block + 4, static_cast<std::uint32_t>(type));
    spread_long_to_buf(block + 8, static_cast<std::uint32_t>(length));
    if (length > room) {
        std::memcpy(block + kHeaderLength, data, room);
        messageState |= IL_TAIL_PENDING;
        outgoingBody = data;
        outgoingLength = static_cast<std::uint32_t>(length);
    } else {
        if (length != 0)
            std::memcpy(block + kHeaderLength, data, length);
        messageState &= ~IL_TAIL_PENDING;
    }
    if (TransmitData(sendBlock.get(), blockSize) == -1) {
        IPC_LOG(3, "IPC_ILTransmission::TransmitMessage", "TransmitMessage: TransmitData() failed\n");
        return -1;
    }
    return 0;
}

int IPC_ILTransmission::DataTransmitted()
{
    if (messageState & IL_TAIL_PENDING) {
        const std::uint32_t room = blockSize - kHeaderLength;
        if (TransmitData(outgoingBody + room, outgoingLength - room) == -1) {
            // Error() has run: no member may be touched any more.
            IPC_LOG(3, "IPC_ILTransmission::DataTransmitted", "DataTransmitted: TransmitData() failed\n");
            return -1;
        }
        messageState &= ~IL_TAIL_PENDING;
        return 0;
    }
    messageState &= ~IL_TRANSMITTING;
    // Last statement: the callback may start the next message or close.
    MessageTransmitted();
    return 0;
}

int IPC_ILTransmission::ReceiveHeader()
{
    if (messageState & IL_CLOSED)
        return ReportFailure(IPC_ERR_CLOSED);
    if (messageState & IL_HEADER_PENDING)
        return ReportFailure(IPC_ERR_HEADER_BUSY);
    // The block is about to be overwritten: the previous header's body can no
    // longer be delivered from it.
    headerAvailable = false;
    messageState |= IL_HEADER_PENDING;
    // HeaderReceived() may run inside ReceiveData(): touch nothing after it.
    if (ReceiveData(receiveBlock.get(), blockSize) == -1) {
        IPC_LOG(3, "IPC_ILTransmission::ReceiveHeader", "ReceiveHeader: ReceiveData() failed\n");
        return -1;
    }
    return 0;
}

int IPC_ILTransmission::DataReceived()
{
    if (messageState & IL_HEADER_PENDING) {
        messageState &= ~IL_HEADER_PENDING;
        const auto* block = reinterpret_cast<const unsigned char*>(receiveBlock.get());
        const unsigned long magic = build_magic_long_from_buf(block);
        if (magic == kMagic) {
            compatibleFlag = true;
        } else if (magic == kMagicSwapped) {
            compatibleFlag = false;
        } else {
            IPC_LOG(3, "IPC_ILTransmission::DataReceived", "Did not found magic number \n");
            return ReportFailure(IPC_ERR_BAD_MAGIC);
        }
        messageType = static_cast<std::int32_t>(static_cast<std::uint32_t>(build_long_from_buf(block + 4)));
        messageLength = static_cast<std::uint32_t>(build_long_from_buf(block + 8));
        headerAvailable = true;
        // Last statement: the callback may ask for the body, or close.
        HeaderReceived(messageType, messageLength);
        return 0;
    }
    messageState &= ~IL_BODY_PENDING;
    // Last statement: the callback may ask for the next header, or close.
    MessageReceived(messageType, incomingBody, messageLength);
    return 0;
}

int IPC_ILTransmission::ReceiveMessage(char* buffer)
{
    if (messageState & IL_CLOSED)
        return ReportFailure(IPC_ERR_CLOSED);
    // No header since the last body: the block holds nothing to deliver and
    // the next bytes on the wire are a block, not a body.
    if ((messageState & IL_BODY_PENDING) || !headerAvailable)
        return ReportFailure(IPC_ERR_BODY_BUSY);
    headerAvailable = false;
    const std::uint32_t room = blockSize - kHeaderLength;
    if (messageLength > room) {
        incomingBody = buffer;
        messageState |= IL_BODY_PENDING;
        std::memcpy(buffer, receiveBlock.get() + kHeaderLength, room);
        // MessageReceived() may run inside ReceiveData(): touch nothing after it.
        if (ReceiveData(buffer + room, messageLength - room) == -1) {
            IPC_LOG(3, "IPC_ILTransmission::ReceiveMessage", "ReceiveMessage: ReceiveData() failed\n");
            return -1;
        }
        return 0;
    }
    if (messageLength != 0)
        std::memcpy(buffer, receiveBlock.get() + kHeaderLength, messageLength);
    // Last statement: the callback may ask for the next header, or close.
    MessageReceived(messageType, buffer, messageLength);
    return 0;
}

int IPC_ILTransmission::SetSock(SOCKET sock)
{
    if (!(transferState & LL_NO_SOCKET)) {
        // Refused: the byte layer's record, the code and Error().
        LLSetSock(sock, Com_INetDevice::PLAIN);
        IPC_LOG(3, "IPC_ILTransmission::SetSock", "SetSock: LLSetSock failed\n");
        return -1;
    }
    // Opened before the socket is attached: attaching reads the send-buffer
    // size, whose failure calls Error(), and a CloseConnection() made there
    // must find the connection open and stay closed afterwards.
    messageState &= ~IL_CLOSED;
    endedAtBoundary = false;
    LLSetSock(sock, Com_INetDevice::PLAIN);
    return 0;
}

void IPC_ILTransmission::PeerEnded(bool nothingArrived)
{
    // A header range is outstanding only while a header, and no body, is
    // pending (a ReceiveHeader() refused by the byte layer leaves the bit set
    // over a body range).
    endedAtBoundary = nothingArrived && (messageState & IL_HEADER_PENDING) != 0 &&
                      (messageState & IL_BODY_PENDING) == 0;
}

bool IPC_ILTransmission::EndedAtMessageBoundary() const
{
    return endedAtBoundary;
}

bool IPC_ILTransmission::CanFrame(unsigned long long length) const
{
    // The header carries 32 bits and the rest goes out as one byte range:
    // what cannot be framed is refused before any of it reaches the wire.
    const std::uint32_t room = blockSize - kHeaderLength;
    return length <= 0xFFFFFFFFull && (length <= room || length - room <= kMaxRest);
}

void IPC_ILTransmission::CloseKeepingBlockSize()
{
    CloseSocket();
    messageState = IL_CLOSED;
    headerAvailable = false;
    outgoingBody = nullptr;
    outgoingLength = 0;
}

void IPC_ILTransmission::CloseConnection()
{
    CloseSocket();
    messageState = IL_CLOSED;
    headerAvailable = false;
    // The new blocks are allocated before the old ones go, so that a failed
    // allocation leaves blockSize matching the blocks held.
    std::unique_ptr<char[]> newReceive(new char[kHeaderLength]);
    std::unique_ptr<char[]> newSend(new char[kHeaderLength]);
    receiveBlock = std::move(newReceive);
    sendBlock = std::move(newSend);
    blockSize = kHeaderLength;
    outgoingBody = nullptr;
    outgoingLength = 0;
}

int IPC_ILTransmission::IsConnectionClosed()
{
    return (messageState & IL_CLOSED) ? 1 : 0;
}

int IPC_ILTransmission::IsTransmittingMsg()
{
    return (messageState & IL_TRANSMITTING) ? 1 : 0;
}

bool IPC_ILTransmission::GetCurrentCompatibleCommunicationFlag()
{
    return compatibleFlag;
}

void IPC_ILTransmission::SetPreferredCompatibleCommunicationFlag(bool flag)
{
    compatibleFlag = flag;
}

unsigned long IPC_ILTransmission::build_long_from_buf(const unsigned char* p) const
{
    if (compatibleFlag)
        return build_magic_long_from_buf(p);
    return (static_cast<unsigned long>(p[3]) << 24) | (static_cast<unsigned long>(p[2]) << 16) |
           (static_cast<unsigned long>(p[1]) << 8) | static_cast<unsigned long>(p[0]);
}

void IPC_ILTransmission::spread_long_to_buf(unsigned char* p, unsigned long value) const
{
    const unsigned char b3 = static_cast<unsigned char>(value >> 24);
    const unsigned char b2 = static_cast<unsigned char>(value >> 16);
    const unsigned char b1 = static_cast<unsigned char>(value >> 8);
    const unsigned char b0 = static_cast<unsigned char>(value);
    if (compatibleFlag) {
        p[0] = b3;
        p[1] = b2;
        p[2] = b1;
        p[3] = b0;
    } else {
        p[0] = b0;
        p[1] = b1;
        p[2] = b2;
        p[3] = b3;
    }
}

unsigned long IPC_ILTransmission::build_magic_long_from_buf(const unsigned char* p) const
{
    return (static_cast<unsigned long>(p[0]) << 24) | (static_cast<unsigned long>(p[1]) << 16) |
           (static_cast<unsigned long>(p[2]) << 8) | static_cast<unsigned long>(p[3]);
}

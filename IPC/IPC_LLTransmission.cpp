#include "IPC/IPC_LLTransmission.h"

#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Log.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_SocketLayer.h"
#include "framework/Vsk_SocketPlatform.h"
#include "framework/Vsk_SocketWrapper.h"

#include <cstdio>

namespace {

// Lengths beyond 32 bits are kept at all bits set rather than cut to their
// low word: the signed remainder is then negative and the range fails with
// IPC_ERR_BAD_COUNT, instead of a 2^32 + 5 range being sent as 5 bytes.
std::uint32_t range_length(unsigned long length)
{
    return length > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<std::uint32_t>(length);
}

std::int32_t outstanding(std::uint32_t length, std::uint32_t count)
{
    return static_cast<std::int32_t>(length - count);
}

// Reads SO_SNDBUF straight into `size`, which keeps its content on failure.
// Writes the record of a failed or a successful read of the size; the
// caller decides whether Error() can be reached.
int read_send_buffer_size(SOCKET s, std::int32_t& size)
{
    socklen_t optionLength = sizeof size;
    if (::getsockopt(Vsk_Fd(s), SOL_SOCKET, SO_SNDBUF, &size, &optionLength) != 0) {
        IPC_LOG(3, "IPC_LLTransmission::UpdateSendBufferSize",
                "Error reading send_buffer_size from socket %d \n", Vsk_Fd(s));
        return -1;
    }
    IPC_LOG(7, "IPC_LLTransmission::UpdateSendBufferSize", "send_buffer_size: %d \n", size);
    return 0;
}

}  // namespace

IPC_LLTransmission::IPC_LLTransmission() : transferState(LL_NO_SOCKET) {}

IPC_LLTransmission::IPC_LLTransmission(SOCKET sock)
{
    {
        Vsk_SocketWrapper wrapper(sock);
        device = Com_INetDevice::Create(wrapper, Com_INetDevice::PLAIN, false);
    }
    socket = sock;
    // Error() cannot reach the deriving class yet: the record of the failed
    // read is the whole report.
    read_send_buffer_size(socket, sendBufferSize);
}

IPC_LLTransmission::IPC_LLTransmission(Com_INetDevice* netDevice) : device(netDevice)
{
    {
        Vsk_SocketWrapper copy(device->wrapper);
        socket = static_cast<SOCKET>(copy);
    }
    read_send_buffer_size(socket, sendBufferSize);
}

IPC_LLTransmission::~IPC_LLTransmission()
{
    if (ownsDevice)
        delete device;
}

int IPC_LLTransmission::TransmitData(const char* data, unsigned long length)
{
    if (transferState & LL_SENDING)
        return ReportFailure(IPC_ERR_SEND_BUSY);
    if (transferState & LL_NO_SOCKET)
        return ReportFailure(IPC_ERR_NO_SOCKET);
    selectedConditions |= OUT;
    transferState |= LL_SENDING;
    sendFailed = false;
    sendData = data;
    sendLength = range_length(length);
    sendCount = 0;
    Select(Vsk_ThroughInt32(socket), selectedConditions);
    return 0;
}

int IPC_LLTransmission::ReceiveData(char* data, unsigned long length)
{
    if (transferState & LL_NO_SOCKET) {
        IPC_LOG(3, "IPC_LLTransmission::ReceiveData", "There is no socket yet \n");
        return ReportFailure(IPC_ERR_NO_SOCKET);
    }
    if (transferState & LL_RECEIVING)
        return ReportFailure(IPC_ERR_RECV_BUSY);
    selectedConditions |= IN;
    transferState |= LL_RECEIVING;
    recvData = data;
    recvLength = range_length(length);
    recvCount = 0;
    Select(Vsk_ThroughInt32(socket), selectedConditions);
    if (device->HasPendingInput() != 0)
        return NetEvent(Vsk_ThroughInt32(socket), IN);
    return 0;
}

int IPC_LLTransmission::NetEvent(SOCKET fd, unsigned short condition)
{
    if (transferState & LL_NO_SOCKET) {
        IPC_LOG(3, "IPC_LLTransmission::NetEvent", "Gor Net Event but there is no socket yet \n");
        return ReportFailure(IPC_ERR_NO_SOCKET);
    }
    if (fd != socket) {
        IPC_LOG(3, "IPC_LLTransmission::NetEvent", "Got event on wrong socket fd %d sock %d \n",
                Vsk_Fd(fd), Vsk_Fd(socket));
        return ReportFailure(IPC_ERR_WRONG_SOCKET);
    }
    if (condition == OUT)
        return handle_out_event();
    return handle_in_event();
}

void IPC_LLTransmission::CloseSocket()
{
    if (device != nullptr) {
        Vsk_SocketWrapper empty;
        device->AttachSocket(empty);
    }
    Select(Vsk_ThroughInt32(socket), 0);
    if (socket != INVALID_SOCKET)
        Vsk_PrepareGracefulClose(socket);
    closesocket(socket);
    transferState = LL_NO_SOCKET;
    sendFailed = false;
    socket = INVALID_SOCKET;
    selectedConditions = 0;
    sendData = nullptr;
    sendLength = 0;
    sendCount = 0;
    recvData = nullptr;
    recvLength = 0;
    recvCount = 0;
}

int IPC_LLTransmission::LLSetSock(SOCKET sock, Com_INetDevice::Type type)
{
    if (!(transferState & LL_NO_SOCKET)) {
        IPC_LOG(3, "IPC_LLTransmission::LLSetSock", "There is a already a socket %d \n",
                Vsk_Fd(socket));
        return ReportFailure(IPC_ERR_HAS_SOCKET);
    }
    {
        Vsk_SocketWrapper wrapper(sock);
        if (device != nullptr)
            device->AttachSocket(wrapper);
        else
            device = Com_INetDevice::Create(wrapper, type, false);
    }
    socket = sock;
    // Attached before the size is read, so that an Error() raised by the read
    // is the last thing this call does and finds a consistent object.
    transferState &= ~LL_NO_SOCKET;
    UpdateSendBufferSize();
    return 0;
}

void IPC_LLTransmission::DetachDevice()
{
    ownsDevice = false;
}

int IPC_LLTransmission::UseDevice(Com_INetDevice* replacement)
{
    if (!(transferState & LL_NO_SOCKET))
        return ReportFailure(IPC_ERR_HAS_SOCKET);
    if (ownsDevice && device != replacement)
        delete device;
    device = replacement;
    ownsDevice = true;
    return 0;
}

SOCKET IPC_LLTransmission::GetSocket()
{
    return socket;
}

int IPC_LLTransmission::get_socket_layer_error()
{
    return WSAGetLastError();
}

const char* IPC_LLTransmission::get_socket_layer_string_error()
{
    std::snprintf(errorText, sizeof errorText, " %d ", WSAGetLastError());
    return errorText;
}

int IPC_LLTransmission::UpdateSendBufferSize()
{
    if (read_send_buffer_size(socket, sendBufferSize) != 0) {
        Error();
        return -1;
    }
    return 0;
}

int IPC_LLTransmission::ReportFailure(unsigned long code)
{
    VskGError.Set(code);
    // Last statement: the callee may close.
    Error();
    return -1;
}

int IPC_LLTransmission::handle_out_event()
{
    // A repeated OUT report after the range completed (or before any was
    // started) must not signal a completion that did not happen.
    if (!(transferState & LL_SENDING))
        return 0;

    const std::int32_t remaining = outstanding(sendLength, sendCount);
    if (remaining < 0) {
        sendFailed = true;
        return ReportFailure(IPC_ERR_BAD_COUNT);
    }

    // Nothing outstanding (a zero-length range) completes like the last write.
    std::int32_t n = 0;
    if (remaining != 0) {
        std::int32_t chunk = remaining;
        // A size below 2 (unknown, or buffering switched off) would give
        // chunks of 0 or -1 bytes: it sets no limit, and the whole remainder
        // is offered.
        if (sendBufferSize >= 2 && remaining >= sendBufferSize) {
            Select(Vsk_ThroughInt32(socket), selectedConditions);
            chunk = sendBufferSize - 1;
        }
        int error = 0;
        // A signal during a blocking write moved nothing: write again at once,
        // since a loop that posts one OUT event per Select would not come back.
        do {
            n = device->Write(sendData + sendCount, chunk, 0);
        } while (n == -1 && Vsk_IsInterrupted(error = get_socket_layer_error()));
        if (n == -1) {
            if (Vsk_IsWouldBlock(error)) {
                IPC_LOG(7, "IPC_LLTransmission::handle_out_event",
                        "Send failed due to blocked socket. Wait for new FD_WRITE\n");
                return 0;
            }
            VskGError.Set(IPC_ERR_OS_BASE + static_cast<unsigned long>(error));
            IPC_LOG(3, "IPC_LLTransmission::handle_out_event",
                    "Send failed due to socket error (%d)\n", error);
            sendFailed = true;
            // Last statement: the callee may close.
            Error();
            return -1;
        }
        if (n != remaining) {
            sendCount += static_cast<std::uint32_t>(n);
            return 0;
        }
    }

    selectedConditions &= static_cast<unsigned short>(~OUT);
    transferState &= ~LL_SENDING;
    Select(Vsk_ThroughInt32(socket), selectedConditions);
    sendCount += static_cast<std::uint32_t>(n);
    // DataTransmitted() may start the next range or close: nothing after it.
    if (DataTransmitted() == -1) {
        IPC_LOG(3, "IPC_LLTransmission::handle_out_event",
                "handle_out_event: DataTransmitted() failed\n");
        return -1;
    }
    return 0;
}

int IPC_LLTransmission::handle_in_event()
{
    const std::int32_t remaining = outstanding(recvLength, recvCount);
    if (remaining == 0) {
        selectedConditions &= static_cast<unsigned short>(~IN);
        transferState &= ~LL_RECEIVING;
        Select(Vsk_ThroughInt32(socket), selectedConditions);
        return 0;
    }
    if (remaining < 0)
        return ReportFailure(IPC_ERR_BAD_COUNT);

    if (readLimit == 0)
        return 0;
    const std::int32_t wanted =
        readLimit < static_cast<std::uint32_t>(remaining) ? static_cast<std::int32_t>(readLimit) : remaining;
    int n = 0;
    int error = 0;
    // A signal during the read moved nothing: read again at once.
    do {
        n = device->Read(recvData + recvCount, wanted, 0);
    } while (n == -1 && Vsk_IsInterrupted(error = get_socket_layer_error()));
    if (n == -1) {
        if (Vsk_IsWouldBlock(error))
            return 0;
        IPC_LOG(4, "IPC_LLTransmission::handle_in_event", "Error on recv - errno %d \n", error);
        return ReportFailure(IPC_ERR_OS_BASE + static_cast<unsigned long>(error));
    }
    if (n == remaining) {
        recvCount += static_cast<std::uint32_t>(n);
        transferState &= ~LL_RECEIVING;
        selectedConditions &= static_cast<unsigned short>(~IN);
        Select(Vsk_ThroughInt32(socket), selectedConditions);
        // DataReceived() may start the next range or close: nothing after it,
        // and a -1 has been reported by the deriving class already.
        return DataReceived() == -1 ? -1 : 0;
    }
    if (n == 0) {
        IPC_LOG(7, "IPC_LLTransmission::handle_in_event",
                "handle_in_event: Broken socket: nothing to read and len is %d\n", remaining);
        VskGError.Set(IPC_ERR_BROKEN_SOCKET);
        PeerEnded(recvCount == 0);
        // Last statement: the callee may close.
        Error();
        return -1;
    }
    recvCount += static_cast<std::uint32_t>(n);
    return 0;
}

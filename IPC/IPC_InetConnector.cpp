#include "IPC/IPC_InetConnector.h"

#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Log.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_SocketLayer.h"
#include "framework/Vsk_SocketWrapper.h"

#include <cstdio>

namespace {

const char* const kConnect = "IPC_InetConnector::Connect";
const char* const kNetEvent = "IPC_InetConnector::NetEvent";

// The register holds a code below 2^31; records print it with %d.
int current_code()
{
    return static_cast<int>(VskGError.Get());
}

}  // namespace

IPC_InetConnector::IPC_InetConnector() : socket(INVALID_SOCKET), errorText{} {}

IPC_InetConnector::~IPC_InetConnector() = default;

int IPC_InetConnector::Connect(unsigned int address, int port, int blocking)
{
    // An invalid handle is not tested here: it makes the first setsockopt fail.
    socket = static_cast<SOCKET>(static_cast<long long>(::socket(AF_INET, SOCK_STREAM, 0)));
    const int fd = Vsk_Fd(socket);

    int on = -1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        return fail_setup("Connect: setsockopt1 - error = %d.\n", get_socket_layer_error());

    const linger abortive{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) == SOCKET_ERROR)
        return fail_setup("Connect: setsockopt2 - error = %d.\n", get_socket_layer_error());

    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == SOCKET_ERROR)
        return fail_setup("Connect: setsockopt3 - error = %d.\n", get_socket_layer_error());

    unsigned long mode = blocking != 0 ? 0UL : 0xFFFFFFFFUL;
    if (ioctlsocket(socket, static_cast<unsigned long>(FIONBIO), &mode) == SOCKET_ERROR)
        return fail_setup("Connect: ioctl - error = %d.\n", get_socket_layer_error());

    Vsk_SocketWrapper::EnableSIOFastPath(socket);

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<unsigned short>(port & 0xFFFF));
    peer.sin_addr.s_addr = address;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), 16) >= 0) {
        ConnectionEstablished(socket);
        return 0;
    }
    const int e = get_socket_layer_error();
    // EINPROGRESS is the POSIX form of an attempt under way; EAGAIN from a
    // TCP connect means no local port was free, which is a failure.
    if (e == WSAEINPROGRESS) {
        IPC_LOG(7, kConnect, "Wait for connect \n");
        Select(socket, OUT);
        return 0;
    }

    VskGError.Set(IPC_ERR_OS_BASE + static_cast<unsigned long>(e));
    if (VskGLog.StoreParams(__FILE__, kConnect, __LINE__, 3, 12, 1) != 0)
        VskGLog.OSLog("connect", static_cast<unsigned int>(get_socket_layer_error()));
    IPC_LOG(3, kConnect, "Connect: Failed connecting to host [%s] port [%d], error = [%d].\n",
            inet_ntoa(peer.sin_addr), port, current_code());
    closesocket(socket);
    Error();  // last: the callee may destroy the connector
    return -1;
}

int IPC_InetConnector::NetEvent(SOCKET fd, unsigned short condition)
{
    if (fd != socket) {
        VskGError.Set(IPC_ERR_WRONG_SOCKET);
        IPC_LOG(3, kNetEvent, "NetEvent: fd != sock: error = %d.\n", current_code());
        Error();
        return -1;
    }
    if (condition == IN) {
        VskGError.Set(IPC_ERR_CONNECT_CONDITION);
        IPC_LOG(3, kNetEvent, "NetEvent: condition == IN: error = %d.\n", current_code());
        Error();
        return -1;
    }

    IPC_LOG(7, kNetEvent, "NetEvent fd %d \n", Vsk_Fd(fd));
    Select(socket, NONE);
    int pending = 0;
    socklen_t length = sizeof pending;
    // When SO_ERROR cannot be read, that call's own error decides the attempt.
    if (::getsockopt(Vsk_Fd(socket), SOL_SOCKET, SO_ERROR, &pending, &length) < 0)
        pending = get_socket_layer_error();
    if (pending != 0) {
        VskGError.Set(IPC_ERR_OS_BASE + static_cast<unsigned long>(pending));
        IPC_LOG(3, kNetEvent, "NetEvent of connect: error = %d.\n", current_code());
        closesocket(socket);
        Error();  // last: the callee may destroy the connector
        return 0;
    }
    ConnectionEstablished(socket);  // last: the callee may destroy the connector
    return 0;
}

int IPC_InetConnector::get_socket_layer_error()
{
    return WSAGetLastError();
}

const char* IPC_InetConnector::get_socket_layer_string_error()
{
    std::snprintf(errorText, sizeof errorText, " %d ", get_socket_layer_error());
    return errorText;
}

int IPC_InetConnector::fail_setup(const char* format, int error)
{
    VskGError.Set(IPC_ERR_OS_BASE + static_cast<unsigned long>(error));
    IPC_LOG(3, kConnect, format, current_code());
    closesocket(socket);
    Error();  // last: the callee may destroy the connector
    return -1;
}

#include "IPC/IPC_InetConnector.h"

#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Log.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_SocketLayer.h"
#include "framework/Vsk_SocketPlatform.h"
#include "framework/Vsk_SocketWrapper.h"

#include <cstdio>
#include <poll.h>

namespace {

const char* const kConnect = "IPC_InetConnector::Connect";
const char* const kNetEvent = "IPC_InetConnector::NetEvent";

// The register holds a code below 2^31; records print it with %d.
int current_code()
{
    return static_cast<int>(VskGError.Get());
}

}  // namespace

// The set-up calls of Connect(), each with a record of its own.
enum class IPC_InetConnector::SetupStep { ReuseAddress, Linger, NoDelay, Mode };

IPC_InetConnector::IPC_InetConnector()
    : socket(INVALID_SOCKET), errorText{}, attemptPending(false), connectTimeout(0)
{
}

IPC_InetConnector::~IPC_InetConnector() = default;

int IPC_InetConnector::Connect(unsigned int address, int port, int blocking)
{
    attemptPending = false;
    // An invalid handle is not tested here: it makes the first setsockopt fail.
    socket = static_cast<SOCKET>(static_cast<long long>(::socket(AF_INET, SOCK_STREAM, 0)));
    const int fd = Vsk_Fd(socket);

    int on = -1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        return fail_setup(SetupStep::ReuseAddress, get_socket_layer_error());

    const linger abortive{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) == SOCKET_ERROR)
        return fail_setup(SetupStep::Linger, get_socket_layer_error());

    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == SOCKET_ERROR)
        return fail_setup(SetupStep::NoDelay, get_socket_layer_error());

    // A limited blocking attempt connects non-blocking and waits in poll():
    // only then can the wait end before the socket layer gives up.
    const bool limited = blocking != 0 && connectTimeout.count() > 0;
    unsigned long mode = blocking != 0 && !limited ? 0UL : 0xFFFFFFFFUL;
    if (ioctlsocket(socket, static_cast<unsigned long>(FIONBIO), &mode) == SOCKET_ERROR)
        return fail_setup(SetupStep::Mode, get_socket_layer_error());

    Vsk_SocketWrapper::EnableSIOFastPath(socket);

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<unsigned short>(port & 0xFFFF));
    peer.sin_addr.s_addr = address;
    int e = 0;
    // 16: the fixed length of an IPv4 socket address, whatever size a
    // platform gives its sockaddr_in record.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), 16) < 0)
        e = get_socket_layer_error();
    // EINPROGRESS is the POSIX form of an attempt under way; EAGAIN from a
    // TCP connect means no local port was free, which is a failure.
    if (limited && (e == 0 || e == WSAEINPROGRESS)) {
        e = e == 0 ? 0 : wait_connected(fd);
        if (e == 0) {
            mode = 0UL;
            if (ioctlsocket(socket, static_cast<unsigned long>(FIONBIO), &mode) == SOCKET_ERROR)
                return fail_setup(SetupStep::Mode, get_socket_layer_error());
        }
    }
    if (e == 0) {
        ConnectionEstablished(socket);  // last: the callee may destroy the connector
        return 0;
    }
    if (e == WSAEINPROGRESS && !limited) {
        IPC_LOG(7, kConnect, "Wait for connect \n");
        attemptPending = true;
        Select(socket, OUT);
        return 0;
    }
    return fail_connect(address, port, e);
}

void IPC_InetConnector::CancelAttempt()
{
    if (!attemptPending)
        return;
    attemptPending = false;
    Select(socket, NONE);
    closesocket(socket);
}

void IPC_InetConnector::SetConnectTimeout(std::chrono::milliseconds limit)
{
    connectTimeout = limit.count() > 0 ? limit : std::chrono::milliseconds(0);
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
    attemptPending = false;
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

// Waits at most connectTimeout for a non-blocking connect under way; answers
// 0 when connected, else the error that ended it (ETIMEDOUT when time ran out).
int IPC_InetConnector::wait_connected(int fd)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + connectTimeout;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0) {
            const int e = get_socket_layer_error();
            if (e == EINTR)
                continue;
            return e;
        }
        if (ready == 0)
            continue;  // the deadline decides, not poll's own rounding
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) < 0)
            pending = get_socket_layer_error();
        return pending;
    }
}

int IPC_InetConnector::fail_connect(unsigned int address, int port, int error)
{
    VskGError.Set(IPC_ERR_OS_BASE + static_cast<unsigned long>(error));
    // The OS record is defined on the socket layer's error read again here;
    // errno is put back first, so that after a poll() wait it still names
    // the failure and not the wait.
    errno = error;
    if (VskGLog.StoreParams(__FILE__, kConnect, __LINE__, 3, 12, 1) != 0)
        VskGLog.OSLog("connect", static_cast<unsigned int>(get_socket_layer_error()));
    in_addr host{};
    host.s_addr = address;
    IPC_LOG(3, kConnect, "Connect: Failed connecting to host [%s] port [%d], error = [%d].\n",
            inet_ntoa(host), port, current_code());
    closesocket(socket);
    Error();  // last: the callee may destroy the connector
    return -1;
}

int IPC_InetConnector::fail_setup(SetupStep step, int error)
{
    VskGError.Set(IPC_ERR_OS_BASE + static_cast<unsigned long>(error));
    const int code = current_code();
    switch (step) {
    case SetupStep::ReuseAddress:
        IPC_LOG(3, kConnect, "Connect: setsockopt1 - error = %d.\n", code);
        break;
    case SetupStep::Linger:
        IPC_LOG(3, kConnect, "Connect: setsockopt2 - error = %d.\n", code);
        break;
    case SetupStep::NoDelay:
        IPC_LOG(3, kConnect, "Connect: setsockopt3 - error = %d.\n", code);
        break;
    case SetupStep::Mode:
        IPC_LOG(3, kConnect, "Connect: ioctl - error = %d.\n", code);
        break;
    }
    closesocket(socket);
    Error();  // last: the callee may destroy the connector
    return -1;
}

#include "IPC/IPC_InetListener.h"

#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Log.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_SocketLayer.h"

namespace {

const char* const kInit = "IPC_InetListener::Init";
const char* const kNetEvent = "IPC_InetListener::NetEvent";
const char* const kDestructor = "IPC_InetListener::~IPC_InetListener";

constexpr int kBacklog = 1024;

}  // namespace

IPC_InetListener::IPC_InetListener() : flags(0), socket(INVALID_SOCKET) {}

IPC_InetListener::~IPC_InetListener()
{
    if ((flags & kInitialized) != 0 && socket != INVALID_SOCKET) {
        IPC_LOG(6, kDestructor, "Destructor: Closing socket\n");
        close_socket(socket);
    }
}

int IPC_InetListener::Init(int port)
{
    if ((flags & kInitialized) != 0) {
        IPC_LOG(3, kInit, "Init: IPC Already intialized\n");
        VskGError.Set(IPC_ERR_ALREADY_INIT);
        Error();  // last: the callee may destroy the listener
        return -1;
    }

    // An invalid handle is not tested here: it makes the first setsockopt fail.
    socket = static_cast<SOCKET>(static_cast<long long>(::socket(AF_INET, SOCK_STREAM, 0)));
    const int fd = Vsk_Fd(socket);

    int on = -1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        return fail_init("Init: Error (errno %d) in setsockopt sys call\n", WSAGetLastError());

    const linger abortive{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) == SOCKET_ERROR)
        return fail_init("Init: Error (errno %d) in setsockopt no-linger\n", WSAGetLastError());

    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == SOCKET_ERROR)
        return fail_init("Init: Error (errno %d) in setsockopt options\n", WSAGetLastError());

    const unsigned long command = static_cast<unsigned long>(FIONBIO);
    unsigned long nonBlocking = 0xFFFFFFFFUL;
    if (ioctl_socket(socket, command, &nonBlocking) == SOCKET_ERROR)
        return fail_init("Init: Error (errno %d) in ioctl_socket\n", WSAGetLastError());

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<unsigned short>(port & 0xFFFF));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), 16) < 0)
        return fail_init("Init: Error (errno %d) in bind\n", WSAGetLastError());

    if (::listen(fd, kBacklog) < 0)
        return fail_init("Init: Error (errno %d) in listen\n", WSAGetLastError());

    flags |= kInitialized;
    Select(socket, IN);
    return 0;
}

int IPC_InetListener::NetEvent(SOCKET fd, unsigned short condition)
{
    if (fd != socket) {
        IPC_LOG(3, kNetEvent, "Error in net event fd %d not equal to sock %d \n", Vsk_Fd(fd),
                Vsk_Fd(socket));
        VskGError.Set(IPC_ERR_WRONG_SOCKET);
        Error();
        return -1;
    }
    if (condition == OUT) {
        IPC_LOG(3, kNetEvent, "Error in NetEvent wrong condition \n");
        VskGError.Set(IPC_ERR_LISTEN_CONDITION);
        Error();
        return -1;
    }
    // A failed accept is handed over as -1; it is no failure of the listener.
    const int accepted = static_cast<int>(::accept(Vsk_Fd(socket), nullptr, nullptr));
    ConnectionAccepted(accepted);  // last: the callee may destroy the listener
    return 0;
}

void IPC_InetListener::Terminate()
{
    if ((flags & kInitialized) != 0 && socket != INVALID_SOCKET) {
        Select(socket, NONE);
        close_socket(socket);
    }
}

void IPC_InetListener::close_socket(SOCKET& s)
{
    closesocket(s);
    // Marks the socket closed, so that neither Terminate() nor the destructor
    // closes a handle that may by now belong to someone else.
    s = INVALID_SOCKET;
}

int IPC_InetListener::ioctl_socket(SOCKET& s, const unsigned long& command, unsigned long* argument)
{
    return ioctlsocket(s, command, argument);
}

int IPC_InetListener::fail_init(const char* format, int error)
{
    IPC_LOG(3, kInit, format, error);
    VskGError.Set(IPC_ERR_OS_BASE + static_cast<unsigned long>(error));
    close_socket(socket);
    Error();  // last: the callee may destroy the listener
    return -1;
}

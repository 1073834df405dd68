#include "IPC/IPC_InetListener.h"

#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Log.h"
#include "framework/Conf_Params.h"
#include "framework/ToUTF8.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_SocketLayer.h"
#include "framework/Vsk_SocketPlatform.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

const char* const kInit = "IPC_InetListener::Init";
const char* const kInitService = "IPC_InetListener::InitService";
const char* const kNetEvent = "IPC_InetListener::NetEvent";
const char* const kDestructor = "IPC_InetListener::~IPC_InetListener";

constexpr int kBacklog = 1024;

int open_spare()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool out_of_descriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

}  // namespace

// The set-up calls of Init(), each with a record of its own.
enum class IPC_InetListener::SetupStep { ReuseAddress, Linger, NoDelay, Mode, Bind, Listen };

IPC_InetListener::IPC_InetListener() : flags(0), socket(INVALID_SOCKET), spare(-1), boundPort(-1) {}

IPC_InetListener::~IPC_InetListener()
{
    if ((flags & kInitialized) != 0 && socket != INVALID_SOCKET) {
        IPC_LOG(6, kDestructor, "Destructor: Closing socket\n");
        close_socket(socket);
    }
    if (spare >= 0)
        ::close(spare);
}

int IPC_InetListener::Init(int port)
{
    return listen_on(INADDR_ANY, port);
}

int IPC_InetListener::InitService(const char* name, ServiceAddress address)
{
    int port = -1;
    {
        Conf_Params params;
        if (params.ReadFile(Conf_Params::kPortsRootVariable, Conf_Params::kPortsFile) == -1) {
            IPC_LOG(3, kInitService, "Fail to open ports file \n");
            return -1;
        }
        params.GetPort(name, &port);
    }
    if (port == -1) {
        IPC_LOG(3, kInitService, "Fail to get port number for %s \n", name != nullptr ? name : "");
        return -1;
    }
    return listen_on(address == ServiceAddress::Loopback ? INADDR_LOOPBACK : INADDR_ANY, port);
}

int IPC_InetListener::InitService(const wchar_t* name, ServiceAddress address)
{
    const ToUTF8 converted(name);
    return InitService(converted.c_str(), address);
}

int IPC_InetListener::Port() const
{
    return boundPort;
}

// Init() on `address` (host byte order).
int IPC_InetListener::listen_on(std::uint32_t address, int port)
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
        return fail_init(SetupStep::ReuseAddress, WSAGetLastError());

    const linger abortive{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) == SOCKET_ERROR)
        return fail_init(SetupStep::Linger, WSAGetLastError());

    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == SOCKET_ERROR)
        return fail_init(SetupStep::NoDelay, WSAGetLastError());

    const unsigned long command = static_cast<unsigned long>(FIONBIO);
    unsigned long nonBlocking = 0xFFFFFFFFUL;
    if (ioctl_socket(socket, command, &nonBlocking) == SOCKET_ERROR)
        return fail_init(SetupStep::Mode, WSAGetLastError());

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<unsigned short>(port & 0xFFFF));
    local.sin_addr.s_addr = htonl(address);
    // 16: the fixed length of an IPv4 socket address, whatever size a
    // platform gives its sockaddr_in record.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), 16) < 0)
        return fail_init(SetupStep::Bind, WSAGetLastError());

    if (::listen(fd, kBacklog) < 0)
        return fail_init(SetupStep::Listen, WSAGetLastError());

    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        boundPort = ntohs(local.sin_port);
    // Without a spare the listener still works; it only cannot turn waiting
    // clients away at the descriptor limit.
    spare = open_spare();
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
    if (accepted < 0) {
        const int e = errno;
        if (out_of_descriptors(e) && spare >= 0)
            refuse_waiting(e);
        errno = e;
    }
    ConnectionAccepted(accepted);  // last: the callee may destroy the listener
    return 0;
}

// Out of descriptors, with connections waiting: the listening socket stays
// readable until they are taken, so take each with the spare's descriptor
// and close it at once. Bounded by the backlog, so that clients connecting
// as fast as they are closed cannot hold the loop here.
void IPC_InetListener::refuse_waiting(int error)
{
    ::close(spare);
    spare = -1;
    int closed = 0;
    while (closed < kBacklog) {
        const int s = ::accept(Vsk_Fd(socket), nullptr, nullptr);
        if (s < 0)
            break;
        ::close(s);
        ++closed;
    }
    spare = open_spare();
    IPC_LOG(3, kNetEvent, "NetEvent: out of descriptors (errno %d): closed %d waiting connection(s)\n",
            error, closed);
}

void IPC_InetListener::Terminate()
{
    if ((flags & kInitialized) != 0 && socket != INVALID_SOCKET) {
        Select(socket, NONE);
        close_socket(socket);
        if (spare >= 0) {
            ::close(spare);
            spare = -1;
        }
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

int IPC_InetListener::fail_init(SetupStep step, int error)
{
    switch (step) {
    case SetupStep::ReuseAddress:
        IPC_LOG(3, kInit, "Init: Error (errno %d) in setsockopt sys call\n", error);
        break;
    case SetupStep::Linger:
        IPC_LOG(3, kInit, "Init: Error (errno %d) in setsockopt no-linger\n", error);
        break;
    case SetupStep::NoDelay:
        IPC_LOG(3, kInit, "Init: Error (errno %d) in setsockopt options\n", error);
        break;
    case SetupStep::Mode:
        IPC_LOG(3, kInit, "Init: Error (errno %d) in ioctl_socket\n", error);
        break;
    case SetupStep::Bind:
        IPC_LOG(3, kInit, "Init: Error (errno %d) in bind\n", error);
        break;
    case SetupStep::Listen:
        IPC_LOG(3, kInit, "Init: Error (errno %d) in listen\n", error);
        break;
    }
    VskGError.Set(IPC_ERR_OS_BASE + static_cast<unsigned long>(error));
    close_socket(socket);
    Error();  // last: the callee may destroy the listener
    return -1;
}

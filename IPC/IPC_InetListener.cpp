#include "IPC/IPC_InetListener.h"

#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Log.h"
#include "framework/Conf_Params.h"
#include "framework/ToUTF8.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_SocketLayer.h"
#include "framework/Vsk_SocketPlatform.h"

#include <fcntl.h>
#include <sys/stat.h>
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
enum class IPC_InetListener::SetupStep { ReuseAddress, Linger, NoDelay, Mode, V6Only, Bind, FileMode, Listen };

IPC_InetListener::IPC_InetListener() : flags(0), socket(INVALID_SOCKET), spare(-1), boundPort(-1) {}

IPC_InetListener::~IPC_InetListener()
{
    if ((flags & kInitialized) != 0 && socket != INVALID_SOCKET) {
        IPC_LOG(6, kDestructor, "Destructor: Closing socket\n");
        close_socket(socket);
    }
    remove_socket_file();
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
    return listen_at(IPC_Address::FromIPv4(htonl(address), port));
}

int IPC_InetListener::Init(const IPC_Address& address)
{
    if ((flags & kInitialized) == 0 && !address.IsNumeric()) {
        IPC_LOG(3, kInit, "Init: address is not numeric\n");
        VskGError.Set(IPC_ERR_BAD_ADDRESS);
        Error();  // last: the callee may destroy the listener
        return -1;
    }
    return listen_at(address);
}

void IPC_InetListener::SetV6Only(bool on)
{
    v6Only_ = on;
}

void IPC_InetListener::SetSocketFileMode(unsigned int mode)
{
    fileMode_ = mode & 07777;
}

bool IPC_InetListener::Listening() const
{
    return (flags & kInitialized) != 0 && socket != INVALID_SOCKET;
}

const IPC_Address& IPC_InetListener::LocalAddress() const
{
    return local_;
}

int IPC_InetListener::listen_at(const IPC_Address& address)
{
    if ((flags & kInitialized) != 0) {
        IPC_LOG(3, kInit, "Init: IPC Already intialized\n");
        VskGError.Set(IPC_ERR_ALREADY_INIT);
        Error();  // last: the callee may destroy the listener
        return -1;
    }
    const int family = address.Family();
    const bool unixSocket = family == AF_UNIX;

    // An invalid handle is not tested here: it makes the first setsockopt fail.
    socket = static_cast<SOCKET>(static_cast<long long>(::socket(family, SOCK_STREAM, 0)));
    const int fd = Vsk_Fd(socket);

    int on = -1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        return fail_init(SetupStep::ReuseAddress, WSAGetLastError());

    const linger abortive{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) == SOCKET_ERROR)
        return fail_init(SetupStep::Linger, WSAGetLastError());

    if (!unixSocket && ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == SOCKET_ERROR)
        return fail_init(SetupStep::NoDelay, WSAGetLastError());

    const unsigned long command = static_cast<unsigned long>(FIONBIO);
    unsigned long nonBlocking = 0xFFFFFFFFUL;
    if (ioctl_socket(socket, command, &nonBlocking) == SOCKET_ERROR)
        return fail_init(SetupStep::Mode, WSAGetLastError());

    // Explicit, since the system's default (a sysctl) differs between hosts.
    int v6Only = v6Only_ ? 1 : 0;
    if (family == AF_INET6 &&
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only) == SOCKET_ERROR)
        return fail_init(SetupStep::V6Only, WSAGetLastError());

    if (unixSocket) {
        const int e = clear_stale_socket(address);
        if (e != 0)
            return fail_init(SetupStep::Bind, e);
    }
    sockaddr_storage local{};
    socklen_t length = address.ToSocketAddress(local);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) < 0)
        return fail_init(SetupStep::Bind, WSAGetLastError());

    if (unixSocket) {
        // The file is ours from here on; until listen() nobody can connect,
        // so its mode is settled before anyone can.
        struct stat made {};
        if (::lstat(address.Host(), &made) == 0) {
            ownsFile_ = true;
            fileDevice_ = made.st_dev;
            fileInode_ = made.st_ino;
        }
        // Not following a symbolic link: in a folder others may write to,
        // the file could be replaced by one that points elsewhere.
        if (::fchmodat(AT_FDCWD, address.Host(), static_cast<mode_t>(fileMode_), AT_SYMLINK_NOFOLLOW) != 0) {
            const int e = WSAGetLastError();
            remove_socket_file();
            return fail_init(SetupStep::FileMode, e);
        }
    }

    if (::listen(fd, kBacklog) < 0) {
        const int e = WSAGetLastError();
        remove_socket_file();
        return fail_init(SetupStep::Listen, e);
    }

    local_ = address;
    length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        if (!unixSocket)
            local_ = IPC_Address::FromSocketAddress(reinterpret_cast<sockaddr*>(&local), length);
        boundPort = unixSocket ? -1 : local_.Port();
    }
    // Without a spare the listener still works; it only cannot turn waiting
    // clients away at the descriptor limit.
    spare = open_spare();
    flags |= kInitialized;
    Select(socket, IN);
    return 0;
}

// 0 when the path is free (or was a dead socket, now removed); otherwise the
// error bind() gets for a path in use.
int IPC_InetListener::clear_stale_socket(const IPC_Address& address)
{
    struct stat existing {};
    if (::lstat(address.Host(), &existing) != 0)
        return 0;
    if (!S_ISSOCK(existing.st_mode))
        return EADDRINUSE;
    // Non-blocking, so that a live server with a full backlog (EAGAIN)
    // cannot hold this call: it counts as live.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return WSAGetLastError();
    sockaddr_storage peer{};
    const socklen_t length = address.ToSocketAddress(peer);
    const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&peer), length);
    const int e = rc == 0 ? 0 : WSAGetLastError();
    ::close(probe);
    if (rc != 0 && e == ECONNREFUSED) {
        if (::unlink(address.Host()) != 0 && errno != ENOENT)
            return WSAGetLastError();
        return 0;
    }
    return EADDRINUSE;
}

// Removes the socket file made by Init(), unless it has been replaced since.
void IPC_InetListener::remove_socket_file()
{
    if (!ownsFile_)
        return;
    ownsFile_ = false;
    struct stat now {};
    if (::lstat(local_.Host(), &now) == 0 && now.st_dev == fileDevice_ && now.st_ino == fileInode_)
        ::unlink(local_.Host());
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
        remove_socket_file();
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
    case SetupStep::V6Only:
        IPC_LOG(3, kInit, "Init: Error (errno %d) in setsockopt v6only\n", error);
        break;
    case SetupStep::Bind:
        IPC_LOG(3, kInit, "Init: Error (errno %d) in bind\n", error);
        break;
    case SetupStep::FileMode:
        IPC_LOG(3, kInit, "Init: Error (errno %d) in chmod\n", error);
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

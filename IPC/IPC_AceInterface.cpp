#include "IPC/IPC_AceInterface.h"

#include "IPC/IPC_AceConnector.h"
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Log.h"
#include "framework/Conf_Params.h"
#include "framework/ToUTF8.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_SocketLayer.h"

#include <ace/Reactor.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr char kSelect[] = "IPC_AceInterface::Select";
constexpr char kError[] = "IPC_AceInterface::Error";
constexpr char kOpen[] = "IPC_AceInterface::OpenConnection";

constexpr unsigned long kFormatFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                       FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK;
constexpr unsigned long kUserDefaultLanguage = 0x400;
constexpr char kNoSystemText[] = "unknown error";

// The library's own codes, as Error() tells them from the OS ranges.
constexpr std::uint32_t kOwnCodesFirst = 121000;
constexpr std::uint32_t kOwnCodesLast = 130000;

// The handle through a signed 32-bit value and back: INVALID_SOCKET survives.
SOCKET widened(SOCKET s)
{
    return static_cast<SOCKET>(static_cast<std::int64_t>(static_cast<std::int32_t>(s)));
}

}  // namespace

IPC_AceInterface::IPC_AceInterface(ACE_Reactor* reactor)
    : IPC_ILTransmission(12),
      ACE_Event_Handler(nullptr, ACE_Event_Handler::LO_PRIORITY),
      connected(false),
      connector(nullptr),
      outputRequested(false),
      aceReactor(reactor),
      pendingNotifications(0),
      registeredHandle(ACE_INVALID_HANDLE)
{
}

IPC_AceInterface::~IPC_AceInterface()
{
    drop_connector();
    // Only an object destroyed without CloseConnection() can still have a
    // notification waiting; it must not reach freed memory.
    if (pendingNotifications != 0)
        purge_notifications();
    ACE_Event_Handler::reactor(nullptr);
}

void IPC_AceInterface::drop_connector()
{
    delete connector;
    connector = nullptr;
}

void IPC_AceInterface::purge_notifications()
{
    // A reactor that cannot purge keeps the count, so that the destructor
    // tries again rather than leave a notification aimed at freed memory.
    if (aceReactor->purge_pending_notifications(static_cast<ACE_Event_Handler*>(this),
                                                ACE_Event_Handler::ALL_EVENTS_MASK) != -1)
        pendingNotifications = 0;
}

void IPC_AceInterface::Select(SOCKET fd, unsigned short conditions)
{
    ACE_Event_Handler* const self = this;
    const ACE_HANDLE handle = static_cast<ACE_HANDLE>(fd);

    outputRequested = false;
    const bool hadRegistration = registeredHandle == handle && handle != ACE_INVALID_HANDLE;
    int result = aceReactor->remove_handler(handle, ACE_Event_Handler::ALL_EVENTS_MASK);
    int error = errno;
    if (hadRegistration)
        registeredHandle = ACE_INVALID_HANDLE;
    // The reactor refuses to remove a handle that has nothing registered,
    // which is what every close after a completed transfer asks for: that
    // refusal is no failure and is not logged.
    bool benignRemoval = result != 0 && !hadRegistration;

    // Registers the handle for `mask`; the result replaces the removal's.
    auto enroll = [&](ACE_Reactor_Mask mask) {
        result = aceReactor->register_handler(handle, self, mask);
        error = errno;
        benignRemoval = false;
        if (result == 0)
            registeredHandle = handle;
    };

    // Posts the one write notification that stands for OUT on a socket of
    // its own connector.
    auto post = [&] {
        result = aceReactor->notify(self, ACE_Event_Handler::WRITE_MASK, nullptr);
        error = errno;
        benignRemoval = false;
        if (result == 0)
            ++pendingNotifications;
    };

    switch (conditions) {
    case NONE:
        IPC_LOG(7, kSelect, "Select 0.\n");
        break;
    case IN:
        IPC_LOG(7, kSelect, "Select IN.\n");
        enroll(ACE_Event_Handler::READ_MASK);
        break;
    case OUT:
        if (connected) {
            IPC_LOG(7, kSelect, "Select OUT\n");
            post();
        } else {
            IPC_LOG(7, kSelect, "Select OUT | CONNECT.\n");
            enroll(ACE_Event_Handler::WRITE_MASK | ACE_Event_Handler::CONNECT_MASK);
        }
        outputRequested = true;
        break;
    case INOUT:
        IPC_LOG(7, kSelect, "Select INOUT.\n");
        enroll(ACE_Event_Handler::READ_MASK | ACE_Event_Handler::WRITE_MASK);
        if (result == 0) {
            post();
            outputRequested = true;
        }
        break;
    default:
        break;
    }

    if (result != 0 && !benignRemoval)
        IPC_LOG(3, kSelect, "Select: Error in register or remove handler, ret %d, errno %d.\n", result, error);
}

int IPC_AceInterface::handle_input(ACE_HANDLE)
{
    return NetEvent(widened(socket), IN);
}

int IPC_AceInterface::handle_output(ACE_HANDLE handle)
{
    // A notification comes with ACE_INVALID_HANDLE. One that finds no socket
    // was posted for a connection closed since without CloseConnection()
    // (CloseSocket() alone): it is stale, and reporting it would record a
    // failure and call Error() for nothing.
    if (handle == ACE_INVALID_HANDLE) {
        if (pendingNotifications != 0)
            --pendingNotifications;
        if ((transferState & LL_NO_SOCKET) != 0)
            return 0;
    }
    return NetEvent(widened(socket), OUT);
}

void IPC_AceInterface::Error()
{
    const std::uint32_t code = static_cast<std::uint32_t>(VskGError.Get());
    drop_connector();
    connected = false;

    const std::uint32_t n = code - static_cast<std::uint32_t>(IPC_ERR_OS_BASE);
    if (code < kOwnCodesFirst) {
        IPC_LOG(3, kError, " Error in Interface <code=%u, errno=%u, %s>\n", code, n,
                std::strerror(static_cast<int>(n)));
    } else if (code <= kOwnCodesLast) {
        IPC_LOG(3, kError, " Error in Interface <code=%u>\n", code);
    } else {
        char* text = nullptr;
        const unsigned long length = FormatMessageA(kFormatFlags, nullptr, n, kUserDefaultLanguage,
                                                    reinterpret_cast<char*>(&text), 0, nullptr);
        if (length == 0)
            text = nullptr;
        IPC_LOG(3, kError, " Error in Interface <code=%u, WSAErr=%u, %s>\n", code, n,
                text != nullptr ? text : kNoSystemText);
        if (text != nullptr)
            LocalFree(text);
    }
}

void IPC_AceInterface::CloseConnection()
{
    drop_connector();
    connected = false;
    outputRequested = false;
    IPC_ILTransmission::CloseConnection();
    // The removal above cannot withdraw notifications; without this one could
    // still reach the object after it has been destroyed.
    purge_notifications();
}

int IPC_AceInterface::OpenConnection(const char* service)
{
    Conf_Params params;
    if (params.ReadFile("VOSKE_ROOT", "/cfg/Vsk/ports") == -1) {
        IPC_LOG(3, kOpen, "Fail to open ports file \n");
        return -1;
    }
    int port = -1;
    params.Get(service, &port);
    if (port == -1) {
        IPC_LOG(3, kOpen, "Fail to get port number for %s \n", service);
        return -1;
    }
    IPC_LOG(7, kOpen, "IPC_AceInterface::OpenConnection.Using localhost instead of gethostname\n.");
    const in_addr_t address = inet_addr("127.0.0.1");
    if (address == INADDR_NONE) {
        IPC_LOG(3, kOpen, "IPC_AceInterface::OpenConnection.Error in inet_addr.\n");
        return -1;
    }
    return Connect(static_cast<int>(address), port) == 0 ? 0 : -1;
}

int IPC_AceInterface::OpenConnection(const wchar_t* service)
{
    ToUTF8 name(service);
    return OpenConnection(name.c_str());
}

int IPC_AceInterface::Connect(int address, int port)
{
    drop_connector();
    IPC_AceConnector* attempt = new IPC_AceConnector();
    connector = attempt;
    attempt->SetOwner(this);
    // On failure the attempt's Error() deletes the connector inside this
    // call; it touches none of its members afterwards.
    return attempt->Connect(static_cast<unsigned int>(address), port, 1);
}

void IPC_AceInterface::ConnectionEstablished(SOCKET sock)
{
    if (SetSock(sock) == 0) {
        // An Error() raised while attaching (unreadable send-buffer size) may
        // have closed the connection already; it stays closed and unflagged.
        if (!(transferState & LL_NO_SOCKET))
            connected = true;
        return;
    }
    connected = false;
    drop_connector();
    // Refused because the object already has a socket: nobody else holds
    // this one.
    closesocket(sock);
}

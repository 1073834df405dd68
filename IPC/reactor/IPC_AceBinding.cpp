#include "IPC/reactor/IPC_AceBinding.h"

#include "IPC/IPC_AceReactor.h"
#include "IPC/IPC_ErrorText.h"
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_Log.h"
#include "IPC/reactor/IPC_AceReactorImpl.h"
#include "framework/Conf_Params.h"
#include "framework/ToUTF8.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_Listener.h"
#include "framework/Vsk_SocketLayer.h"
#include "framework/Vsk_SocketPlatform.h"

#include <ace/Reactor.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <typeinfo>

namespace {

constexpr unsigned long kFormatFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                       FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK;
constexpr unsigned long kUserDefaultLanguage = 0x400;

// The notification that carries the report of a refused registration; the
// write notification uses WRITE_MASK, so the two arrive apart.
constexpr ACE_Reactor_Mask kRefusalMask = ACE_Event_Handler::EXCEPT_MASK;

// The library's implementation behind `reactor` when nothing between them
// changes a call: an ACE_Reactor or IPC_AceReactor as they are (a class
// deriving from either may override the calls the binding makes) on an
// IPC_AceReactorImpl as it is.
IPC_AceReactorImpl* engine_behind(ACE_Reactor* reactor)
{
    if (reactor == nullptr || (typeid(*reactor) != typeid(ACE_Reactor) && typeid(*reactor) != typeid(IPC_AceReactor)))
        return nullptr;
    ACE_Reactor_Impl* impl = reactor->implementation();
    if (impl == nullptr || typeid(*impl) != typeid(IPC_AceReactorImpl))
        return nullptr;
    return static_cast<IPC_AceReactorImpl*>(impl);
}

}  // namespace

IPC_AceBinding::IPC_AceBinding(ACE_Event_Handler* h, ACE_Reactor* reactor, const Names& n)
    : handler(h), aceReactor(reactor), engine(engine_behind(reactor)), names(n)
{
}

IPC_AceBinding::~IPC_AceBinding()
{
    for (Event* e = event; e != nullptr; e = e->outer)
        e->binding = nullptr;
    drop_connector();
    // Only an object destroyed without a close can still have a notification
    // waiting; it must not reach freed memory.
    if (pendingNotifications != 0)
        purge_notifications();
}

void IPC_AceBinding::drop_connector()
{
    delete connector;
    connector = nullptr;
}

void IPC_AceBinding::purge_notifications()
{
    // A reactor that cannot purge keeps the count, so that the destructor
    // tries again rather than leave a notification aimed at freed memory.
    if (aceReactor->purge_pending_notifications(handler, ACE_Event_Handler::ALL_EVENTS_MASK) != -1) {
        pendingNotifications = 0;
        refusalPosted = false;
    }
}

namespace {

using Record = IPC_AceReactorImpl::Record;

// The engine's record of `handle`, looked up again only for another handle
// or while the engine has none.
inline Record* record_of(IPC_AceReactorImpl& engine, void*& kept, ACE_HANDLE& keptHandle, ACE_HANDLE handle)
{
    if (kept == nullptr || keptHandle != handle) {
        kept = engine.RecordOf(handle);
        keptHandle = handle;
    }
    return static_cast<Record*>(kept);
}

// Whether eh's handle_close is ACE_Event_Handler's own, which does nothing:
// read from its virtual table (GCC's bound member function extension); false
// where that cannot be told.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpmf-conversions"
#pragma GCC diagnostic ignored "-Wpedantic"
using CloseFunction = int (*)(ACE_Event_Handler*, ACE_HANDLE, ACE_Reactor_Mask);

inline CloseFunction close_function(ACE_Event_Handler& eh)
{
    return reinterpret_cast<CloseFunction>(eh.*(&ACE_Event_Handler::handle_close));
}

struct OwnClose final : ACE_Event_Handler {};

CloseFunction own_close()
{
    static OwnClose plain;
    return close_function(plain);
}

inline bool closes_quietly(ACE_Event_Handler* eh)
{
    static const CloseFunction own = own_close();
    return close_function(*eh) == own;
}
#pragma GCC diagnostic pop
#else
inline bool closes_quietly(ACE_Event_Handler*)
{
    return false;
}
#endif

}  // namespace

// Each reactor call's errno matters only when the call fails.
inline IPC_AceBinding::Outcome IPC_AceBinding::remove_all(ACE_HANDLE handle)
{
    if (engine == nullptr) {
        const int result = aceReactor->remove_handler(handle, ACE_Event_Handler::ALL_EVENTS_MASK);
        return {result, result != 0 ? errno : 0};
    }
    Record* const r = record_of(*engine, record, recordHandle, handle);
    // Nothing registered (as after every completed transfer): the engine's
    // answer, without it.
    if (r == nullptr || r->handler == nullptr)
        return {-1, ENOENT};
    return {engine->RemoveThrough(r, handle, ACE_Event_Handler::ALL_EVENTS_MASK), 0};
}

inline IPC_AceBinding::Outcome IPC_AceBinding::register_for(ACE_HANDLE handle, ACE_Reactor_Mask mask)
{
    const int result = engine != nullptr ? engine->RegisterThrough(aceReactor,
                                                                   record_of(*engine, record, recordHandle, handle),
                                                                   handle, handler, mask)
                                         : aceReactor->register_handler(handle, handler, mask);
    if (result != 0)
        return {result, errno};
    registeredHandle = handle;
    registeredMask = mask;
    return {0, 0};
}

// remove_all(handle) and register_for(handle, mask) in one call of the engine,
// where the removal would call nothing but a handle_close that does nothing:
// true with the registration's outcome when done that way.
inline bool IPC_AceBinding::replace(ACE_HANDLE handle, ACE_Reactor_Mask mask, Outcome& registration)
{
    if (engine == nullptr)
        return false;
    Record* const r = record_of(*engine, record, recordHandle, handle);
    if (r == nullptr || r->handler != handler || handler->ACE_Event_Handler::reactor() != aceReactor ||
        !closes_quietly(handler))
        return false;
    int result = 0;
    if (!engine->ReplaceThrough(r, handler, mask, result))
        return false;
    registration = {result, result != 0 ? errno : 0};
    return true;
}

// The one write notification that stands for OUT on a socket of the object's
// own connector.
// post_output() right after a registration for output succeeded.
inline IPC_AceBinding::Outcome IPC_AceBinding::post_registered_output()
{
    auto* r = static_cast<Record*>(record);
    // The registration has just bound this handler to the record, and told
    // it its reactor; whether it counts references was read then.
    if (engine == nullptr || r == nullptr || r->handler != handler || r->counted)
        return post_output();
    engine->NotifyRegisteredThrough(r, ACE_Event_Handler::WRITE_MASK);
    ++pendingNotifications;
    return {0, 0};
}

inline IPC_AceBinding::Outcome IPC_AceBinding::post_output()
{
    const int result = engine != nullptr
                           ? engine->NotifyThrough(aceReactor, handler, ACE_Event_Handler::WRITE_MASK)
                           : aceReactor->notify(handler, ACE_Event_Handler::WRITE_MASK, nullptr);
    if (result != 0)
        return {result, errno};
    ++pendingNotifications;
    return {0, 0};
}

// The failure must reach the application through Error(), but not from
// inside Select(), whose caller in the byte layer goes on afterwards: the
// report travels through the reactor. One report stands for every refusal
// made before it arrives.
void IPC_AceBinding::report_refusal(int error)
{
    if (refusalPosted)
        return;
    if (aceReactor->notify(handler, kRefusalMask, nullptr) != 0)
        return;  // the refusal's record is all that is left of it
    refusalPosted = true;
    refusedErrno = error;
    ++pendingNotifications;
}

void IPC_AceBinding::ApplySelect(SOCKET fd, unsigned short conditions)
{
    const ACE_HANDLE handle = static_cast<ACE_HANDLE>(fd);

    outputRequested = false;
    const bool hadRegistration = registeredHandle == handle && handle != ACE_INVALID_HANDLE;
    // The registration this Select makes, if any.
    ACE_Reactor_Mask wanted = 0;
    if (conditions == Vsk_Listener::IN)
        wanted = ACE_Event_Handler::READ_MASK;
    else if (conditions == Vsk_Listener::INOUT)
        wanted = ACE_Event_Handler::READ_MASK | ACE_Event_Handler::WRITE_MASK;
    else if (conditions == Vsk_Listener::OUT && !connected)
        wanted = ACE_Event_Handler::WRITE_MASK | ACE_Event_Handler::CONNECT_MASK;
    // The same handler registered again for the same handle: removal and
    // registration at once where nothing can tell them apart.
    Outcome registration{0, 0};
    const bool replaced = hadRegistration && wanted != 0 && replace(handle, wanted, registration);
    Outcome outcome = replaced ? Outcome{0, 0} : remove_all(handle);
    if (hadRegistration) {
        registeredHandle = ACE_INVALID_HANDLE;
        registeredMask = 0;
    }
    if (replaced && registration.result == 0) {
        registeredHandle = handle;
        registeredMask = wanted;
    }
    // The reactor refuses to remove a handle that has nothing registered,
    // which is what every close after a completed transfer asks for: that
    // refusal is no failure and is not logged. A later call's result
    // replaces the removal's.
    bool benignRemoval = outcome.result != 0 && !hadRegistration;
    // A registration the transmission waits on was refused.
    bool refused = false;

    switch (conditions) {
    case Vsk_Listener::NONE:
        IPC_LOG_AS(names.file, 7, names.select, "Select 0.\n");
        break;
    case Vsk_Listener::IN:
        IPC_LOG_AS(names.file, 7, names.select, "Select IN.\n");
        outcome = replaced ? registration : register_for(handle, ACE_Event_Handler::READ_MASK);
        benignRemoval = false;
        refused = outcome.result != 0;
        break;
    case Vsk_Listener::OUT:
        if (connected) {
            IPC_LOG_AS(names.file, 7, names.select, "Select OUT\n");
            outcome = post_output();
        } else {
            IPC_LOG_AS(names.file, 7, names.select, "Select OUT | CONNECT.\n");
            outcome = replaced ? registration
                               : register_for(handle, ACE_Event_Handler::WRITE_MASK | ACE_Event_Handler::CONNECT_MASK);
            refused = outcome.result != 0;
        }
        benignRemoval = false;
        outputRequested = true;
        break;
    case Vsk_Listener::INOUT:
        IPC_LOG_AS(names.file, 7, names.select, "Select INOUT.\n");
        outcome = replaced ? registration
                           : register_for(handle, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::WRITE_MASK);
        benignRemoval = false;
        if (outcome.result == 0) {
            outcome = post_registered_output();
            outputRequested = true;
        } else {
            refused = true;
        }
        break;
    default:
        break;
    }

    if (outcome.result != 0 && !benignRemoval)
        IPC_LOG_AS(names.file, 3, names.select,
                   "Select: Error in register or remove handler, ret %d, errno %d.\n", outcome.result,
                   outcome.error);
    if (refused)
        report_refusal(outcome.error);
}

bool IPC_AceBinding::TakeRefusalReport()
{
    if (pendingNotifications != 0)
        --pendingNotifications;
    if (!refusalPosted)
        return false;
    refusalPosted = false;
    // The connection it was made for has gone without a full close.
    if (!HasSocket())
        return false;
    registrationRefused = true;
    VskGError.Set(IPC_ERR_OS_BASE + static_cast<unsigned long>(refusedErrno));
    return true;
}

void IPC_AceBinding::DescribeError()
{
    const std::uint32_t code = static_cast<std::uint32_t>(VskGError.Get());
    drop_connector();
    connected = false;

    const std::uint32_t n = code - static_cast<std::uint32_t>(IPC_ERR_OS_BASE);
    if (code < IPC_ERR_OWN_FIRST) {
        IPC_LOG_AS(names.file, 3, names.error, " Error in Interface <code=%u, errno=%u, %s>\n", code, n,
                   std::strerror(static_cast<int>(n)));
    } else if (code <= IPC_ERR_OWN_LAST) {
        IPC_LOG_AS(names.file, 3, names.error, " Error in Interface <code=%u>\n", code);
    } else {
        char* text = nullptr;
        const unsigned long length = FormatMessageA(kFormatFlags, nullptr, n, kUserDefaultLanguage,
                                                    reinterpret_cast<char*>(&text), 0, nullptr);
        if (length == 0)
            text = nullptr;
        // Where the system has no text for the number, the library's own
        // description of the code stands in.
        IPC_LOG_AS(names.file, 3, names.error, " Error in Interface <code=%u, WSAErr=%u, %s>\n", code, n,
                   text != nullptr ? text : IPC_ErrorText(code));
        if (text != nullptr)
            LocalFree(text);
    }
}

void IPC_AceBinding::PrepareClose()
{
    registrationRefused = false;
    drop_connector();
    connected = false;
    outputRequested = false;
}

void IPC_AceBinding::FinishClose()
{
    // The removal made by the close cannot withdraw notifications; without
    // this one could still reach the object after it has been destroyed.
    purge_notifications();
}

int IPC_AceBinding::OpenConnection(const char* service)
{
    Conf_Params params;
    if (params.ReadFile("VOSKE_ROOT", "/cfg/Vsk/ports") == -1) {
        IPC_LOG_AS(names.file, 3, names.open, "Fail to open ports file \n");
        return -1;
    }
    int port = -1;
    params.Get(service, &port);
    if (port == -1) {
        IPC_LOG_AS(names.file, 3, names.open, "Fail to get port number for %s \n", service);
        return -1;
    }
    IPC_LOG_AS(names.file, 7, names.open,
               "IPC_AceInterface::OpenConnection.Using localhost instead of gethostname\n.");
    const in_addr_t address = inet_addr("127.0.0.1");
    if (address == INADDR_NONE) {
        IPC_LOG_AS(names.file, 3, names.open, "IPC_AceInterface::OpenConnection.Error in inet_addr.\n");
        return -1;
    }
    return Connect(static_cast<int>(address), port) == 0 ? 0 : -1;
}

int IPC_AceBinding::OpenConnection(const wchar_t* service)
{
    ToUTF8 name(service);
    return OpenConnection(name.c_str());
}

int IPC_AceBinding::Connect(int address, int port)
{
    drop_connector();
    IPC_InetConnector* attempt = NewConnector();
    connector = attempt;
    attempt->SetConnectTimeout(connectTimeout);
    // On failure the attempt's Error() deletes the connector inside this
    // call; it touches none of its members afterwards.
    return attempt->Connect(static_cast<unsigned int>(address), port, 1);
}

void IPC_AceBinding::AttachConnectorSocket(SOCKET sock)
{
    // Flagged before attaching, so that a message the attach starts (a
    // queued one) asks for output by notification like any later one.
    connected = true;
    if (Attach(sock) == 0) {
        // An Error() raised while attaching (unreadable send-buffer size)
        // clears the flag; a close made then, or a queued close carried out,
        // leaves no socket and the connection unflagged.
        connected = HasSocket();
        return;
    }
    connected = false;
    drop_connector();
    // Refused because the object already has a socket: nobody else holds
    // this one.
    closesocket(sock);
}

// IPC_ACE_OPERATIONS(Class, Transmission): the operations IPC_AceInterface
// and IPC_AceQInterface share, written once: constructor and destructor,
// Select(), Error(), the three upcalls, the connection set-up, the
// connect limit (each handing its work to the class's binding) and
// UseTls() (a TLS device for the next SetSock()). Expanded in the class's
// own source, so that the binding's records carry that
// source's path and the class's name. Internal; not installed.
//
// `Class` derives from `Transmission` and ACE_Event_Handler, declares these
// operations and holds `std::unique_ptr<IPC_AceBinding> binding`; its close
// (CloseConnection(), and CarryOutClose() for the queued class) is its own.
#pragma once

#include "IPC/reactor/IPC_AceBinding.h"
#include "IPC/tls/IPC_TlsDevice.h"

#include <ace/Event_Handler.h>

#include <memory>

// Expand once per class, at namespace scope: the records constant must precede the constructor
// that passes it to the binding. handle_input() and handle_output() open an Event on the binding,
// then pass NetEvent()'s result through Answer(); handle_output() first asks TakeOutputEvent(),
// and on false returns 0 without calling NetEvent(). The destructor resets the binding while both
// base classes still exist, and only then clears the reactor pointer. UseTls() deletes the device
// itself when UseDevice() refuses it, and does not touch it after success. Comments in the body
// must be block comments, since a line comment would swallow the continued lines.
#define IPC_ACE_OPERATIONS(Class, Transmission)                                                          \
    namespace {                                                                                         \
    const IPC_AceBinding::Names k##Class##Records = {__FILE__, #Class "::Select", #Class "::Error",      \
                                                     #Class "::OpenConnection"};                        \
    }                                                                                                   \
                                                                                                        \
    Class::Class(ACE_Reactor* reactor)                                                                  \
        : Transmission(12),                                                                             \
          ACE_Event_Handler(nullptr, ACE_Event_Handler::LO_PRIORITY),                                   \
          binding(std::make_unique<IPC_AceBindingOf<Class>>(*this, reactor, k##Class##Records))         \
    {                                                                                                   \
    }                                                                                                   \
                                                                                                        \
    Class::~Class()                                                                                     \
    {                                                                                                   \
        binding.reset();                                                                                \
        ACE_Event_Handler::reactor(nullptr);                                                            \
    }                                                                                                   \
                                                                                                        \
    void Class::SetConnectTimeout(std::chrono::milliseconds limit)                                      \
    {                                                                                                   \
        binding->SetConnectTimeout(limit);                                                              \
    }                                                                                                   \
                                                                                                        \
    void Class::Select(SOCKET fd, unsigned short conditions)                                            \
    {                                                                                                   \
        binding->ApplySelect(fd, conditions);                                                           \
    }                                                                                                   \
                                                                                                        \
    int Class::handle_input(ACE_HANDLE handle)                                                          \
    {                                                                                                   \
        IPC_AceBinding::Event event(*binding, handle, ACE_Event_Handler::READ_MASK);                    \
        return event.Answer(NetEvent(Vsk_ThroughInt32(socket), IN));                                    \
    }                                                                                                   \
                                                                                                        \
    int Class::handle_output(ACE_HANDLE handle)                                                         \
    {                                                                                                   \
        if (!binding->TakeOutputEvent(handle, (transferState & LL_NO_SOCKET) == 0))                     \
            return 0;                                                                                   \
        IPC_AceBinding::Event event(*binding, handle, ACE_Event_Handler::WRITE_MASK);                   \
        return event.Answer(NetEvent(Vsk_ThroughInt32(socket), OUT));                                   \
    }                                                                                                   \
                                                                                                        \
    int Class::handle_exception(ACE_HANDLE)                                                             \
    {                                                                                                   \
        /* Error() last: the callee may close the connection. */                                        \
        if (binding->TakeRefusalReport())                                                               \
            Error();                                                                                    \
        return 0;                                                                                       \
    }                                                                                                   \
                                                                                                        \
    void Class::Error()                                                                                 \
    {                                                                                                   \
        binding->DescribeError();                                                                       \
    }                                                                                                   \
                                                                                                        \
    int Class::OpenConnection(const char* service)                                                      \
    {                                                                                                   \
        return binding->OpenConnection(service);                                                        \
    }                                                                                                   \
                                                                                                        \
    int Class::OpenConnection(const wchar_t* service)                                                   \
    {                                                                                                   \
        return binding->OpenConnection(service);                                                        \
    }                                                                                                   \
                                                                                                        \
    int Class::Connect(int address, int port)                                                           \
    {                                                                                                   \
        return binding->Connect(address, port);                                                         \
    }                                                                                                   \
                                                                                                        \
    void Class::ConnectionEstablished(SOCKET sock)                                                      \
    {                                                                                                   \
        binding->AttachConnectorSocket(sock);                                                           \
    }                                                                                                   \
                                                                                                        \
    int Class::UseTls(const IPC_TlsConfig& config, IPC_TlsContext::Role role)                           \
    {                                                                                                   \
        /* A client checks the host OpenConnection() reaches unless told another. */                    \
        const char* name = config.serverName.empty() ? "localhost" : config.serverName.c_str();         \
        IPC_TlsDevice* device = IPC_TlsDevice::FromConfig(config, role, name);                          \
        if (device == nullptr)                                                                          \
            return -1;                                                                                  \
        if (UseDevice(device) != 0) {                                                                   \
            delete device;                                                                              \
            return -1;                                                                                  \
        }                                                                                               \
        return 0;                                                                                       \
    }

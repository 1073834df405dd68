// IPC_ACE_OPERATIONS(Class, Transmission): the operations IPC_AceInterface
// and IPC_AceQInterface share, written once: constructor and destructor,
// Select(), Error(), the three upcalls, the connection set-up and the
// connect limit, each handing its work to the class's binding. Expanded in
// the class's own source, so that the binding's records carry that
// source's path and the class's name. Internal; not installed.
//
// `Class` derives from `Transmission` and ACE_Event_Handler, declares these
// operations and holds `std::unique_ptr<IPC_AceBinding> binding`; its close
// (CloseConnection(), and CarryOutClose() for the queued class) is its own.
#pragma once

#include "IPC/reactor/IPC_AceBinding.h"

#include <ace/Event_Handler.h>

#include <memory>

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
        if (!binding->TakeOutputEvent(handle))                                                          \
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
    }

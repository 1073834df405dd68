#include "IPC/IPC_AceQInterface.h"

#include "IPC/reactor/IPC_AceBinding.h"

namespace {

const IPC_AceBinding::Names kNames = {__FILE__, "IPC_AceQInterface::Select", "IPC_AceQInterface::Error",
                                       "IPC_AceQInterface::OpenConnection"};

}  // namespace

// The queued class's own attach, which starts the oldest queued request.
template <>
int IPC_AceBindingOf<IPC_AceQInterface>::Attach(SOCKET sock)
{
    return owner.IPC_QTransmission::SetSock(static_cast<int>(sock));
}

IPC_AceQInterface::IPC_AceQInterface(ACE_Reactor* reactor)
    : IPC_QTransmission(12),
      ACE_Event_Handler(nullptr, ACE_Event_Handler::LO_PRIORITY),
      binding(std::make_unique<IPC_AceBindingOf<IPC_AceQInterface>>(*this, reactor, kNames))
{
}

IPC_AceQInterface::~IPC_AceQInterface()
{
    binding.reset();
    ACE_Event_Handler::reactor(nullptr);
}

void IPC_AceQInterface::SetConnectTimeout(std::chrono::milliseconds limit)
{
    binding->SetConnectTimeout(limit);
}

void IPC_AceQInterface::Select(SOCKET fd, unsigned short conditions)
{
    binding->ApplySelect(fd, conditions);
}

int IPC_AceQInterface::handle_input(ACE_HANDLE handle)
{
    IPC_AceBinding::Event event(*binding, handle, ACE_Event_Handler::READ_MASK);
    return event.Answer(NetEvent(Vsk_ThroughInt32(socket), IN));
}

int IPC_AceQInterface::handle_output(ACE_HANDLE handle)
{
    if (!binding->TakeOutputEvent(handle))
        return 0;
    IPC_AceBinding::Event event(*binding, handle, ACE_Event_Handler::WRITE_MASK);
    return event.Answer(NetEvent(Vsk_ThroughInt32(socket), OUT));
}

int IPC_AceQInterface::handle_exception(ACE_HANDLE)
{
    if (binding->TakeRefusalReport())
        Error();  // last: the callee may close the connection
    return 0;
}

void IPC_AceQInterface::Error()
{
    binding->DescribeError();
}

void IPC_AceQInterface::CloseConnection()
{
    if (binding->RegistrationRefused()) {
        CarryOutClose();
        return;
    }
    IPC_QTransmission::CloseConnection();
}

void IPC_AceQInterface::CarryOutClose()
{
    binding->PrepareClose();
    IPC_QTransmission::CarryOutClose();
    binding->FinishClose();
}

int IPC_AceQInterface::OpenConnection(const char* service)
{
    return binding->OpenConnection(service);
}

int IPC_AceQInterface::OpenConnection(const wchar_t* service)
{
    return binding->OpenConnection(service);
}

int IPC_AceQInterface::Connect(int address, int port)
{
    return binding->Connect(address, port);
}

void IPC_AceQInterface::ConnectionEstablished(SOCKET sock)
{
    binding->AttachConnectorSocket(sock);
}

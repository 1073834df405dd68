#include "IPC/IPC_AceQInterface.h"

#include "IPC/IPC_AceBinding.h"
#include "IPC/tls/IPC_TlsDevice.h"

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

int IPC_AceQInterface::handle_input(ACE_HANDLE)
{
    return NetEvent(Vsk_ThroughInt32(socket), IN);
}

int IPC_AceQInterface::handle_output(ACE_HANDLE handle)
{
    if (!binding->TakeOutputEvent(handle))
        return 0;
    return NetEvent(Vsk_ThroughInt32(socket), OUT);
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

int IPC_AceQInterface::UseTls(const IPC_TlsConfig& config, IPC_TlsContext::Role role)
{
    const char* name = config.serverName.empty() ? "localhost" : config.serverName.c_str();
    IPC_TlsDevice* device = IPC_TlsDevice::FromConfig(config, role, name);
    if (device == nullptr)
        return -1;
    if (UseDevice(device) != 0) {
        delete device;
        return -1;
    }
    return 0;
}

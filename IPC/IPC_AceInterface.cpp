#include "IPC/IPC_AceInterface.h"

#include "IPC/IPC_AceBinding.h"
#include "IPC/tls/IPC_TlsDevice.h"

namespace {

const IPC_AceBinding::Names kNames = {__FILE__, "IPC_AceInterface::Select", "IPC_AceInterface::Error",
                                       "IPC_AceInterface::OpenConnection"};

}  // namespace

IPC_AceInterface::IPC_AceInterface(ACE_Reactor* reactor)
    : IPC_ILTransmission(12),
      ACE_Event_Handler(nullptr, ACE_Event_Handler::LO_PRIORITY),
      binding(std::make_unique<IPC_AceBindingOf<IPC_AceInterface>>(*this, reactor, kNames))
{
}

IPC_AceInterface::~IPC_AceInterface()
{
    binding.reset();
    ACE_Event_Handler::reactor(nullptr);
}

void IPC_AceInterface::SetConnectTimeout(std::chrono::milliseconds limit)
{
    binding->SetConnectTimeout(limit);
}

void IPC_AceInterface::Select(SOCKET fd, unsigned short conditions)
{
    binding->ApplySelect(fd, conditions);
}

int IPC_AceInterface::handle_input(ACE_HANDLE)
{
    return NetEvent(Vsk_ThroughInt32(socket), IN);
}

int IPC_AceInterface::handle_output(ACE_HANDLE handle)
{
    if (!binding->TakeOutputEvent(handle))
        return 0;
    return NetEvent(Vsk_ThroughInt32(socket), OUT);
}

int IPC_AceInterface::handle_exception(ACE_HANDLE)
{
    if (binding->TakeRefusalReport())
        Error();  // last: the callee may close the connection
    return 0;
}

void IPC_AceInterface::Error()
{
    binding->DescribeError();
}

void IPC_AceInterface::CloseConnection()
{
    binding->PrepareClose();
    IPC_ILTransmission::CloseConnection();
    binding->FinishClose();
}

int IPC_AceInterface::OpenConnection(const char* service)
{
    return binding->OpenConnection(service);
}

int IPC_AceInterface::OpenConnection(const wchar_t* service)
{
    return binding->OpenConnection(service);
}

int IPC_AceInterface::Connect(int address, int port)
{
    return binding->Connect(address, port);
}

void IPC_AceInterface::ConnectionEstablished(SOCKET sock)
{
    binding->AttachConnectorSocket(sock);
}

int IPC_AceInterface::UseTls(const IPC_TlsConfig& config, IPC_TlsContext::Role role)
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

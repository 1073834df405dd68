/*
 * Closes a queued transmission between the binding's PrepareClose() and FinishClose(), either when
 * the base class carries the close out or at once after a refused registration.
 */
#include "IPC/IPC_AceQInterface.h"

#include "IPC/reactor/IPC_AceOperations.h"

// The queued class's own attach, which starts the oldest queued request.
template <>
int IPC_AceBindingOf<IPC_AceQInterface>::Attach(SOCKET sock)
{
    return owner.IPC_QTransmission::SetSock(static_cast<int>(sock));
}

IPC_ACE_OPERATIONS(IPC_AceQInterface, IPC_QTransmission)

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

/*
 * Wraps the base class's close between the binding's PrepareClose() and FinishClose(), in that
 * order.
 */
#include "IPC/IPC_AceInterface.h"

#include "IPC/reactor/IPC_AceOperations.h"

IPC_ACE_OPERATIONS(IPC_AceInterface, IPC_ILTransmission)

void IPC_AceInterface::CloseConnection()
{
    binding->PrepareClose();
    IPC_ILTransmission::CloseConnection();
    binding->FinishClose();
}

/*
 * Passes a connection attempt's callbacks straight on to the owner, which SetOwner() must have set
 * before the attempt starts, since the pointer begins null and is used here without a test.
 */
#include "IPC/IPC_AceConnector.h"

#include "IPC/IPC_AceConnectorOwner.h"
#include "IPC/IPC_Log.h"

IPC_AceConnector::IPC_AceConnector() = default;

IPC_AceConnector::~IPC_AceConnector() = default;

void IPC_AceConnector::SetOwner(IPC_AceConnectorOwner* newOwner)
{
    owner = newOwner;
}

void IPC_AceConnector::ConnectionEstablished(SOCKET sock)
{
    owner->ConnectionEstablished(sock);
}

void IPC_AceConnector::Select(SOCKET fd, unsigned short conditions)
{
    owner->Select(fd, conditions);
}

void IPC_AceConnector::Error()
{
    IPC_LOG(3, "IPC_AceConnector::Error", "Error in creating a connection \n");
    // The owner deletes this connector: nothing may follow.
    owner->Error();
}

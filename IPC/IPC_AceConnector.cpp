/*
 * Passes each connector callback on to the transmission set with SetOwner(), which must come
 * before the first callback, because `owner` starts null and every callback goes through it.
 */
#include "IPC/IPC_AceConnector.h"

#include "IPC/IPC_AceInterface.h"
#include "IPC/IPC_AceQInterface.h"
#include "IPC/IPC_Log.h"

template <class Owner>
IPC_AceConnector<Owner>::IPC_AceConnector() = default;

template <class Owner>
IPC_AceConnector<Owner>::~IPC_AceConnector() = default;

template <class Owner>
void IPC_AceConnector<Owner>::SetOwner(Owner* newOwner)
{
    owner = newOwner;
}

template <class Owner>
void IPC_AceConnector<Owner>::ConnectionEstablished(SOCKET sock)
{
    owner->ConnectionEstablished(sock);
}

template <class Owner>
void IPC_AceConnector<Owner>::Select(SOCKET fd, unsigned short conditions)
{
    owner->Select(fd, conditions);
}

template <class Owner>
void IPC_AceConnector<Owner>::Error()
{
    IPC_LOG(3, "IPC_AceConnector::Error", "Error in creating a connection \n");
    // The owner deletes this connector: nothing may follow.
    owner->Error();
}

// The templates are defined in this source file only, so another owner type needs its own
// instantiation here.
template class IPC_AceConnector<IPC_AceInterface>;
template class IPC_AceConnector<IPC_AceQInterface>;

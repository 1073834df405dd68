// IPC_AceConnector: the connector a reactor-driven transmission creates for
// each connection attempt. Hands its callbacks straight to the transmission
// that created it, `Owner` (IPC_AceInterface or IPC_AceQInterface, each of
// which makes its connector a friend). Internal: neither exported nor
// installed.
//
// Does not own its owner; the owner's binding owns the connector. Call only
// from the reactor's thread.
#pragma once

#include "IPC/IPC_InetConnector.h"

template <class Owner>
class IPC_AceConnector : public IPC_InetConnector {
public:
    IPC_AceConnector();
    ~IPC_AceConnector() override;

    void SetOwner(Owner* owner);

    // The owner's ConnectionEstablished(), a direct call.
    void ConnectionEstablished(SOCKET sock) override;
    // The owner's Select(), a virtual call.
    void Select(SOCKET fd, unsigned short conditions) override;
    // Writes its record, then calls the owner's Error(), a virtual call,
    // which deletes this connector.
    void Error() override;

private:
    Owner* owner = nullptr;
};

class IPC_AceInterface;
class IPC_AceQInterface;
extern template class IPC_AceConnector<IPC_AceInterface>;
extern template class IPC_AceConnector<IPC_AceQInterface>;

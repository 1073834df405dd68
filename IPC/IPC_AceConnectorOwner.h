// IPC_AceConnectorOwner: what an IPC_AceConnector hands its callbacks to:
// the reactor binding of the object that created it. Internal: neither
// exported nor installed.
//
// Owns nothing; the binding owns the connector. Call only from the
// reactor's thread.
#pragma once

#include "framework/Vsk_Socket.h"

class IPC_AceConnectorOwner {
public:
    IPC_AceConnectorOwner(const IPC_AceConnectorOwner&) = delete;
    IPC_AceConnectorOwner& operator=(const IPC_AceConnectorOwner&) = delete;

    // The attempt's socket is up: attach it. May delete the connector.
    virtual void ConnectionEstablished(SOCKET sock) = 0;
    // The owning object's Select(), as a virtual call.
    virtual void Select(SOCKET fd, unsigned short conditions) = 0;
    // The owning object's Error(), as a virtual call. Deletes the connector.
    virtual void Error() = 0;

protected:
    IPC_AceConnectorOwner() = default;
    ~IPC_AceConnectorOwner() = default;
};

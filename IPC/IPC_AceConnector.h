// IPC_AceConnector: the connector a reactor-driven transmission creates for
// each connection attempt; hands every callback to its owner. Internal:
// neither exported nor installed.
//
// Does not own its owner. Call only from the reactor's thread.
#pragma once

#include "IPC/IPC_InetConnector.h"

class IPC_AceConnectorOwner;

class IPC_AceConnector : public IPC_InetConnector {
public:
    IPC_AceConnector();
    ~IPC_AceConnector() override;

    void SetOwner(IPC_AceConnectorOwner* owner);

    void ConnectionEstablished(SOCKET sock) override;
    void Select(SOCKET fd, unsigned short conditions) override;
    void Error() override;

private:
    IPC_AceConnectorOwner* owner = nullptr;
};

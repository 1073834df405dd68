// Links against the library from outside the tree: a transmission can be
// derived and constructed, and the error register is reachable.
#include "IPC/IPC_Errors.h"
#include "IPC/IPC_QTransmission.h"
#include "framework/Vsk_GError.h"

namespace {

class Probe : public IPC_QTransmission {
protected:
    void Select(SOCKET, unsigned short) override {}
    void Error() override {}
    void HeaderReceived(int, unsigned long) override {}
    void MessageReceived(int, char*, unsigned long) override {}
};

}  // namespace

int main()
{
    Probe probe;
    // Closed until SetSock: receiving is refused with IPC_ERR_CLOSED.
    if (probe.ReceiveHeader() != -1 || VskGError.Get() != IPC_ERR_CLOSED)
        return 1;
    return probe.IsConnectionClosed() == 1 ? 0 : 1;
}

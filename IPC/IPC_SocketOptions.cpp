/*
 * Sets TCP keepalive and the user timeout through one helper, which turns a refused setsockopt
 * into -1 and a register code.
 */
#include "IPC/IPC_SocketOptions.h"

#include "IPC/IPC_Errors.h"
#include "framework/Vsk_GError.h"
#include "framework/Vsk_SocketPlatform.h"

namespace {

// One option; on refusal the register gets the call's own error.
int set_option(SOCKET s, int level, int name, const void* value, socklen_t length)
{
    if (::setsockopt(Vsk_Fd(s), level, name, value, length) == SOCKET_ERROR) {
        // Read first, before another call can overwrite it; errno 22 becomes code 120022.
        const int e = WSAGetLastError();
        VskGError.Set(IPC_ERR_OS_BASE + static_cast<unsigned long>(e));
        return -1;
    }
    return 0;
}

}  // namespace

int IPC_SetKeepAlive(SOCKET s, int idleSeconds, int intervalSeconds, int probes)
{
    const int on = 1;
    // The first refusal ends the chain: options already set stay set, and SO_KEEPALIVE, being
    // last, is not reached.
    if (set_option(s, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) != 0 ||
        set_option(s, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) != 0 ||
        set_option(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0 ||
        set_option(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        return -1;
    return 0;
}

int IPC_SetUserTimeout(SOCKET s, unsigned int milliseconds)
{
    return set_option(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds);
}

/*
 * Maps an access level to a socket file's mode and decides from a peer's credentials whether that
 * level admits it.
 */
#include "IPC/service/IPC_PeerAccess.h"

#include <unistd.h>

unsigned int IPC_SocketFileMode(IPC_PeerAccess who)
{
    switch (who) {
    case IPC_PeerAccess::User:
        return 0600;
    case IPC_PeerAccess::Group:
        return 0660;
    case IPC_PeerAccess::Anyone:
        return 0666;
    }
    return 0600;
}

bool IPC_PeerAllowed(const IPC_Credentials& peer, IPC_PeerAccess who)
{
    if (who == IPC_PeerAccess::Anyone)
        return true;
    // Unknown credentials pass only for Anyone, tested above.
    if (!peer.known)
        return false;
    if (peer.uid == 0 || peer.uid == ::geteuid())
        return true;
    return who == IPC_PeerAccess::Group && peer.gid == ::getegid();
}

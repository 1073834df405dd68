// Internal (not installed): who may connect to a front door's Unix socket,
// checked twice, by the file's mode and by the peer's credentials.
//
//   IPC_PeerAccess::User    mode 0600; the peer's uid is the server's
//   IPC_PeerAccess::Group   mode 0660; that, or the peer's gid is the server's
//   IPC_PeerAccess::Anyone  mode 0666; every peer
//
// Root (uid 0) always passes the check: it passes the file mode anyway
// (CAP_DAC_OVERRIDE) and can read the server's memory, so refusing it would
// protect nothing. A peer's group is its effective gid at connect time as
// the kernel reports it; supplementary groups are not looked up (that needs
// the user database, which may block).
#pragma once

#include "IPC/IPC_Address.h"
#include "IPC/IPC_Service.h"

unsigned int IPC_SocketFileMode(IPC_PeerAccess who);
bool IPC_PeerAllowed(const IPC_Credentials& peer, IPC_PeerAccess who);

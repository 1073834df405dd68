// The socket layer: the Windows Sockets calls the library's users make,
// over POSIX sockets. A handle is a POSIX descriptor (below 2^31).
//
// Only the calls are here; the library's own sources get the error names
// (SOCKET_ERROR, WSAEWOULDBLOCK, WSAGetLastError, FormatMessageA, ...) from
// framework/Vsk_SocketPlatform.h, which is not installed.
//
// May be called from any thread.
#pragma once

#include "framework/Vsk_Export.h"
#include "framework/Vsk_Socket.h"

// FIONBIO and FIONREAD, the commands ioctlsocket takes.
#include <sys/ioctl.h>

// Closes the descriptor. An engine above may have installed a close hook
// (Vsk_SetCloseHook): it is told first, before the number is free for a new
// socket, and when it answers that it closes the descriptor itself (after
// output it still sends), closesocket() answers 0 without closing.
VSK_EXPORT int closesocket(SOCKET s);

// Makes the next closesocket() a graceful one: lingering off, so bytes still
// queued for the peer go out followed by a clean end of stream instead of a
// reset, and unread input discarded (up to 1 MiB), since closing a socket
// with input still queued resets the connection too. Input arriving after
// this call, or beyond the bound, still ends in a reset.
VSK_EXPORT void Vsk_PrepareGracefulClose(SOCKET s);

// FIONBIO: a non-zero argument switches to non-blocking mode, 0 to blocking.
VSK_EXPORT int ioctlsocket(SOCKET s, unsigned long command, unsigned long* argument);

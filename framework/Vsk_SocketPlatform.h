// The Windows Sockets names the library is written against, over POSIX, for
// the library's own sources and tests; not installed, so that users' global
// namespace keeps none of them.
//
// This is the one place that maps the platform to those names. Error numbers
// are errno values, so a socket-layer failure is recorded as 120000 + errno.
// A non-blocking connect reports EINPROGRESS where Windows Sockets reports
// WSAEWOULDBLOCK.
//
// May be called from any thread: WSAGetLastError() reads the calling
// thread's errno.
#pragma once

#include "framework/Vsk_Export.h"
#include "framework/Vsk_Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

constexpr int SOCKET_ERROR = -1;
constexpr int WSAEWOULDBLOCK = EWOULDBLOCK;
constexpr int WSAEINPROGRESS = EINPROGRESS;

// The POSIX descriptor of a handle (handles are below 2^31).
inline int Vsk_Fd(SOCKET s) { return static_cast<int>(s); }

inline int WSAGetLastError() { return errno; }

// True for the "try again later" errors of a non-blocking call.
inline bool Vsk_IsWouldBlock(int error) { return error == EWOULDBLOCK || error == EAGAIN; }

// True when a signal interrupted a call before it moved anything: the call
// is simply made again.
inline bool Vsk_IsInterrupted(int error) { return error == EINTR; }

// What closesocket() tells before it closes: installed by the layer above
// that holds state by descriptor number (the event engine), so that the
// socket layer never calls up into it. Answers true when that layer closes
// the descriptor itself later. Any thread may install it; the last one
// installed is called. Vsk_CloseHookInstalled answers it, or null.
using Vsk_CloseHook = bool (*)(SOCKET s);
void Vsk_SetCloseHook(Vsk_CloseHook hook);
Vsk_CloseHook Vsk_CloseHookInstalled();

// Message text for a socket error number, in the manner of the system call
// of that name: with FORMAT_MESSAGE_ALLOCATE_BUFFER, *buffer receives a text
// to release with LocalFree. Answers the text's length, 0 when the number
// has no text (then nothing is allocated).
constexpr unsigned long FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x0100;
constexpr unsigned long FORMAT_MESSAGE_IGNORE_INSERTS = 0x0200;
constexpr unsigned long FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
constexpr unsigned long FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x00FF;
VSK_EXPORT unsigned long FormatMessageA(unsigned long flags, const void* source, unsigned long messageId,
                                        unsigned long languageId, char* buffer, unsigned long size,
                                        void* arguments);
VSK_EXPORT void* LocalFree(void* memory);

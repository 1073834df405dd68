// The socket layer: Windows Sockets names over POSIX sockets.
//
// This is the one place that maps the platform to the names the library is
// written against. Error numbers are errno values, so a socket-layer failure
// is recorded as 120000 + errno. A non-blocking connect reports EINPROGRESS
// where Windows Sockets reports WSAEWOULDBLOCK.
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

// Tells the event loops of the calling thread (Vsk_EventLoop::Closing),
// then closes the descriptor, unless a loop still sends output a gathering
// device handed over for it (Vsk_EventLoop::TakesClose): that loop closes it
// after the last byte. Answers 0 then.
VSK_EXPORT int closesocket(SOCKET s);

// Makes the next closesocket() a graceful one: lingering off, so bytes still
// queued for the peer go out followed by a clean end of stream instead of a
// reset, and unread input discarded (up to 1 MiB), since closing a socket
// with input still queued resets the connection too. Input arriving after
// this call, or beyond the bound, still ends in a reset.
VSK_EXPORT void Vsk_PrepareGracefulClose(SOCKET s);

// FIONBIO: a non-zero argument switches to non-blocking mode, 0 to blocking.
VSK_EXPORT int ioctlsocket(SOCKET s, unsigned long command, unsigned long* argument);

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

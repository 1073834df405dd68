// Options that let a connection notice a peer that vanished without a reset
// (power loss, a cable pulled, a middlebox that forgot the connection).
//
// Each function sets options on a socket the caller owns and answers 0, or
// -1 with 120000 + errno of the refused call in the register. They write no
// record and call no Error(): the caller decides what a refusal means.
//
// Call from any thread: the code of a failure goes to the calling thread's
// register.
#pragma once

#include "IPC/IPC_Export.h"
#include "framework/Vsk_Socket.h"

// TCP keepalive: after `idleSeconds` without traffic, a probe every
// `intervalSeconds`; `probes` unanswered probes fail the connection (a read
// or write then reports ETIMEDOUT). The times are set before keepalive is
// switched on, so a refused time leaves keepalive as it was.
IPC_EXPORT int IPC_SetKeepAlive(SOCKET s, int idleSeconds, int intervalSeconds, int probes);

// TCP_USER_TIMEOUT: data left unacknowledged for `milliseconds` fails the
// connection, also while keepalive probes go unanswered; 0 restores the
// system's default.
IPC_EXPORT int IPC_SetUserTimeout(SOCKET s, unsigned int milliseconds);

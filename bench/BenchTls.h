// --tls: the run's certificates (a P-256 CA and a server certificate for
// 127.0.0.1, made at start in a temporary directory) and the devices and
// options made from them. Set up by Parse, before the server is forked, so
// that both processes share the loaded contexts.
#pragma once

#include "IPC/IPC_Service.h"

#include <string>

class IPC_TlsDevice;

namespace bench {

// Makes the certificates and both contexts, with the key-exchange `groups`
// (empty: OpenSSL's defaults); false with a message printed.
bool SetUpTls(const std::string& groups);
// Removes the certificates' directory (the parent, at the end).
void TearDownTls();

// A TLS device without a socket, for a server or a client transmission
// (the client checks the name 127.0.0.1).
IPC_TlsDevice* NewTlsDevice(bool server);
// TLS for the service kind's options.
void ApplyTls(IPC_Options& options, bool server);

// Full handshakes on one loop: `count` client and server pairs over
// loopback, `concurrent` at a time, both ends on this thread. Prints the
// rate; false on a failed handshake.
bool RunHandshakes(unsigned long count, int concurrent);
// Full handshakes served on one thread: `clients` client processes make
// `count` handshakes together, one after the other each. Prints the rate;
// false on a failure.
bool RunServerHandshakes(unsigned long count, int clients);

}  // namespace bench

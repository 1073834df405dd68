// IPC_TlsConfig: how a server or client runs TLS, as a plain value.
//
// Verification is on by default: a client accepts a server only with a
// chain to a trusted CA (caFile / caDir, or the system's store when both are
// empty) and a certificate for the name it connects to (serverName, or the
// address connected to), since an unverified channel is open to anyone who
// can sit between the two ends. TLS 1.3 is the minimum unless allowTls12 is
// set; the cipher suites are OpenSSL's defaults.
//
// A key file that its group or others may read is refused (and logged),
// as ssh does: the key is the server's identity.
#pragma once

#include <chrono>
#include <string>

struct IPC_TlsConfig {
    // Off by default: connections stay plaintext.
    bool enabled = false;

    // PEM certificate chain (leaf first) and private key; required for a
    // server, optional for a client (a client certificate).
    std::string certFile;
    std::string keyFile;

    // Trusted CAs: a PEM file and/or a hashed directory.
    std::string caFile;
    std::string caDir;

    // Client: verify the server (chain and name). Server: verify a client
    // certificate when one is sent (clientCerts).
    bool verifyPeer = true;

    // Server: whether clients must present a certificate.
    enum class ClientCerts { None, Optional, Required };
    ClientCerts clientCerts = ClientCerts::None;

    // Client: the name checked against the server's certificate and sent
    // as SNI. Empty: the address connected to is checked (as an IP).
    std::string serverName;

    // TLS 1.2 accepted as well as 1.3.
    bool allowTls12 = false;

    // Key-exchange groups in order of preference, in OpenSSL's list form
    // ("X25519:P-256"). Empty: the system's OpenSSL defaults, whose order
    // decides the cost of a handshake (P-384 first costs several times
    // X25519's).
    std::string groups;

    // A handshake not complete within this time ends the connection.
    // Default 10 s.
    std::chrono::milliseconds handshakeDeadline{10000};
};

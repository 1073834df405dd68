// Certificates made at run time for the TLS tests: nothing secret is kept
// in the repository. A temporary directory holds, as PEM files (keys mode
// 0600), a CA and, signed by it, a server certificate for "localhost" and
// 127.0.0.1, the same names expired, and a client certificate; and a
// second CA that nobody trusts with a server certificate of its own. Keys
// are P-256. The directory goes with the object.
#pragma once

#include "IPC/tls/IPC_TlsConfig.h"

#include <chrono>
#include <string>

namespace ipctest {

class TlsCerts {
public:
    TlsCerts();
    ~TlsCerts();
    TlsCerts(const TlsCerts&) = delete;
    TlsCerts& operator=(const TlsCerts&) = delete;

    // Everything was made.
    bool Ok() const { return ok_; }
    const std::string& Dir() const { return dir_; }
    std::string Path(const char* name) const { return dir_ + "/" + name; }

    // A server's configuration with the "localhost" certificate and its key,
    // and a handshake deadline long enough for a slow memory checker.
    IPC_TlsConfig ServerConfig() const
    {
        IPC_TlsConfig c;
        c.certFile = Path(kServerCert);
        c.keyFile = Path(kServerKey);
        c.handshakeDeadline = std::chrono::seconds(5);
        return c;
    }

    // File names in Dir().
    static constexpr const char* kCa = "ca.pem";
    static constexpr const char* kServerCert = "server.pem";
    static constexpr const char* kServerKey = "server.key";
    static constexpr const char* kExpiredCert = "expired.pem";
    static constexpr const char* kExpiredKey = "expired.key";
    static constexpr const char* kClientCert = "client.pem";
    static constexpr const char* kClientKey = "client.key";
    static constexpr const char* kOtherCa = "other-ca.pem";
    static constexpr const char* kOtherCert = "other.pem";
    static constexpr const char* kOtherKey = "other.key";

private:
    std::string dir_;
    bool ok_ = false;
};

}  // namespace ipctest

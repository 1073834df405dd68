// IPC_TlsContext: one IPC_TlsConfig made ready for one role, shared by the
// TLS devices made from it.
//
// Owns OpenSSL's context (reference-counted by OpenSSL: a device made from
// it keeps it alive after this object is gone) and a copy of the
// configuration. Init() loads the files once, so that a connection costs no
// file access. Const after Init(): any thread may make devices from it.
#pragma once

#include "IPC/IPC_Export.h"
#include "IPC/tls/IPC_TlsConfig.h"

struct ssl_ctx_st;

class IPC_EXPORT IPC_TlsContext {
public:
    enum Role { CLIENT, SERVER };

    IPC_TlsContext();
    ~IPC_TlsContext();
    IPC_TlsContext(const IPC_TlsContext&) = delete;
    IPC_TlsContext& operator=(const IPC_TlsContext&) = delete;

    // Loads certificate, key and CAs for `role`. 0, or -1 with
    // IPC_ERR_TLS_CONFIG set and one record giving the file and OpenSSL's
    // reason: a file that cannot be read, a key that does not match its
    // certificate, a server without certificate or key, a key file its
    // group or others may read. A context already made is replaced only on
    // success.
    int Init(const IPC_TlsConfig& config, Role role);

    bool Ready() const { return ctx_ != nullptr; }
    Role GetRole() const { return role_; }
    const IPC_TlsConfig& Config() const { return config_; }
    ssl_ctx_st* Native() const { return ctx_; }

private:
    ssl_ctx_st* ctx_ = nullptr;
    Role role_ = CLIENT;
    IPC_TlsConfig config_;
};

// Vsk_SocketWrapper: a socket handle, passed to and read from a network device.
//
// Does not own the socket: destroying a wrapper never closes it. A value
// with no shared state: may be used from any thread.
#pragma once

#include "framework/Vsk_Export.h"
#include "framework/Vsk_Socket.h"

class VSK_EXPORT Vsk_SocketWrapper {
public:
    Vsk_SocketWrapper() = default;
    explicit Vsk_SocketWrapper(SOCKET handle) : handle_(handle) {}
    Vsk_SocketWrapper(const Vsk_SocketWrapper&) = default;
    Vsk_SocketWrapper& operator=(const Vsk_SocketWrapper&) = default;
    ~Vsk_SocketWrapper() = default;

    operator SOCKET() const { return handle_; }

    // Nothing to enable on this platform; answers 0.
    static int EnableSIOFastPath(SOCKET handle);

private:
    SOCKET handle_ = INVALID_SOCKET;
};

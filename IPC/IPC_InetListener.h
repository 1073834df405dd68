// IPC_InetListener: listens for TCP connections on one port of every local
// IPv4 address and hands each accepted socket to the deriving class.
//
// The listening socket is non-blocking and driven by the event loop: Init()
// asks for IN, and every input event accepts one connection. Owns the
// listening socket (closed by a failed Init(), Terminate() or the
// destructor); never owns an accepted one. Listens at most once in its life.
// Call Terminate() before destroying a listening endpoint: the destructor
// closes the socket but does not withdraw the event loop's interest.
//
// Accepted sockets come in blocking mode, as accept() returns them: a write
// on one then waits for the peer. Switch them to non-blocking before SetSock()
// when one slow peer must not hold the loop (the examples do).
//
// Call only from the event loop's thread.
#pragma once

#include "IPC/IPC_Export.h"
#include "framework/Vsk_Listener.h"

#include <cstdint>

class IPC_EXPORT IPC_InetListener : public Vsk_Listener {
public:
    IPC_InetListener();
    ~IPC_InetListener() override;

    // Listens on `port` (low 16 bits; 0 picks a free port) with a backlog of
    // 1024 and asks for IN. 0, or -1 after Error().
    int Init(int port);

    // Accepts one connection: 0 when accepted or when accept failed
    // (ConnectionAccepted(-1)); -1 when refused (another socket, or OUT).
    int NetEvent(SOCKET fd, unsigned short condition) override;

    // Withdraws interest and closes the listening socket; later calls do
    // nothing.
    void Terminate();

protected:
    // A connection has been accepted, exactly as accept() returned it (-1 when
    // accept failed); it belongs to the callee. The last thing NetEvent()
    // does.
    virtual void ConnectionAccepted(int socket) = 0;

    // The select contract. Terminate() closes the socket right after
    // Select(socket, 0): must not destroy the listener.
    virtual void Select(SOCKET socket, unsigned short conditions) = 0;

    // A failure has just been recorded in the register. At most once per
    // Init() or NetEvent(), and the last thing it does.
    virtual void Error() = 0;

private:
    static constexpr std::uint32_t kInitialized = 0x1;

    void close_socket(SOCKET& socket);
    int ioctl_socket(SOCKET& socket, const unsigned long& command, unsigned long* argument);
    int fail_init(const char* format, int error);

    std::uint32_t flags;  // kInitialized; the other bits stay 0
    SOCKET socket;        // INVALID_SOCKET before Init() and once closed
};

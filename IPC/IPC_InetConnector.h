// IPC_InetConnector: opens one outgoing TCP connection to an IPv4 address and
// port (or, through Connect(address, blocking), to an IPv6 address or a
// Unix-domain socket) and hands the connected socket to the deriving class.
//
// Blocking mode finishes the attempt inside Connect(); non-blocking mode asks
// for OUT with Select() and finishes it in NetEvent(). Every socket gets
// SO_REUSEADDR, SO_LINGER (on, time 0) and, but for a Unix-domain
// socket, TCP_NODELAY.
//
// Owns the socket of an attempt only until it hands it to
// ConnectionEstablished() or closes it after a failure; the destructor
// closes nothing. One attempt at a time: do not call Connect() while a
// non-blocking attempt is pending. Call CancelAttempt() before destroying a
// connector whose non-blocking attempt is pending: the destructor neither
// closes its socket nor withdraws the event loop's interest.
//
// Call only from the event loop's thread.
#pragma once

#include "IPC/IPC_Address.h"
#include "IPC/IPC_Export.h"
#include "framework/Vsk_Listener.h"
#include "framework/Vsk_Socket.h"

#include <arpa/inet.h>  // inet_addr(), whose values Connect() takes
#include <chrono>

class IPC_EXPORT IPC_InetConnector : public Vsk_Listener {
public:
    IPC_InetConnector();
    ~IPC_InetConnector() override;

    // `address`: IPv4 in network byte order, as inet_addr() yields it.
    // `port`: host byte order; its low 16 bits are used. `blocking`: non-zero
    // keeps the socket blocking. 0 when connected (ConnectionEstablished()
    // has been called) or, non-blocking, under way (Select(socket, OUT) has
    // been called); -1 after Error().
    int Connect(unsigned int address, int port, int blocking);

    // The same to a numeric address, with the same steps, records and
    // results: IPv4 exactly as above; IPv6 on an IPv6 socket, the failure
    // record showing the address without brackets; a Unix socket without
    // TCP_NODELAY (it has no such option), the failure record showing
    // "unix:/path" as host and 0 as port. A name or an empty address:
    // IPC_ERR_BAD_ADDRESS, "Connect: address is not numeric\n", Error(), -1.
    // A Unix connect that would wait (the server's backlog full) fails with
    // 120000 + EAGAIN instead.
    int Connect(const IPC_Address& address, int blocking);

    // Ends a non-blocking attempt that is pending: Select(socket, 0), then
    // the socket is closed; no callback. Does nothing when no attempt is
    // pending (none made, finished, failed or already cancelled).
    void CancelAttempt();

    // Gives up a blocking attempt that has not completed within `limit`: it
    // fails like a refused connect, with 120000 + ETIMEDOUT, the same records
    // and Error(). 0, the default, waits as long as the socket layer does.
    // The socket is connected non-blocking and waited for with poll(); it is
    // back in blocking mode before ConnectionEstablished(). Non-blocking
    // attempts are not limited: give them up with CancelAttempt().
    void SetConnectTimeout(std::chrono::milliseconds limit);

    // Finishes a non-blocking attempt. 0 when the event was dealt with, also
    // when it showed that the attempt failed; -1 when the event is refused
    // (another socket, or IN).
    int NetEvent(SOCKET fd, unsigned short condition) override;

protected:
    // The connection is up; from this call on `socket` belongs to the callee,
    // connected, with the options above, in the mode Connect() was asked for.
    // The last thing Connect() or NetEvent() does: the callee may destroy the
    // connector.
    virtual void ConnectionEstablished(SOCKET socket) = 0;

    // The select contract. NetEvent() goes on working after Select(socket, 0):
    // must not destroy the connector.
    virtual void Select(SOCKET socket, unsigned short conditions) = 0;

    // A failure has just been recorded in the register. When the attempt
    // itself failed its socket is already closed; a refused event (another
    // socket, or IN) leaves a pending attempt open. At most once per
    // Connect() or NetEvent(), and the last thing it does: the callee may
    // destroy the connector.
    virtual void Error() = 0;

    int get_socket_layer_error();
    // The last socket error number as " %d "; every call overwrites it.
    const char* get_socket_layer_string_error();

private:
    enum class SetupStep;

    int fail_setup(SetupStep step, int error);
    int fail_connect(const IPC_Address& address, int port, int error);
    int connect_to(const IPC_Address& address, int port, int blocking);
    int wait_connected(int fd);

    SOCKET socket;
    char errorText[100];
    bool attemptPending;                 // Select(socket, OUT) made, not yet ended
    std::chrono::milliseconds connectTimeout;
};

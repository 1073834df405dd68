// IPC_AceInterface: a message transmission driven by an ACE reactor.
//
// Select() turns each condition set into reactor calls: a removal of every
// registration of the socket, then a registration for input, and for output
// either one write notification (a socket from its own connector) or a
// registration for write readiness. The reactor's handle_input() and
// handle_output() come back as NetEvent(socket, IN / OUT). Error() logs a
// readable description of the register's code and drops the connector.
//
// A registration the reactor refuses (input, write readiness, or both) is
// logged, and reported once it can be: the object posts itself a
// notification (EXCEPT_MASK) and, when handle_exception() receives it, sets
// 120000 + the errno of the refusal in the register and calls Error(), so
// that the application can close the connection. CloseConnection()
// withdraws a report not delivered yet. When the reactor refuses that
// notification too, the refusal stays in the log only.
//
// Owns its connector; does not own the reactor. Close the connection before
// destroying the object. CloseConnection() also withdraws notifications
// still waiting in the reactor, so none reaches the object after it. The
// destructor calls the reactor only when a notification it posted may still
// be waiting (the object was not closed since): it withdraws it, so the
// reactor must then still be alive.
//
// A select reactor delivers notifications posted during its notification
// round in that same round: give it max_notify_iterations(1) when a socket
// of the object's own connector sends without pause, or the sockets starve.
//
// Call only from the reactor's thread.
#pragma once

#include "IPC/IPC_ILTransmission.h"
#include "IPC/tls/IPC_TlsContext.h"

#include <ace/Event_Handler.h>

#include <chrono>
#include <memory>

class ACE_Reactor;
class IPC_AceBinding;
template <class Owner>
class IPC_AceConnector;
template <class Transmission>
class IPC_AceBindingOf;

class IPC_EXPORT IPC_AceInterface : public IPC_ILTransmission, public ACE_Event_Handler {
    friend class IPC_AceConnector<IPC_AceInterface>;
    friend class IPC_AceBindingOf<IPC_AceInterface>;

public:
    IPC_AceInterface(const IPC_AceInterface&) = delete;
    IPC_AceInterface& operator=(const IPC_AceInterface&) = delete;

    // Drops the connector, clears the flags and closes as IPC_ILTransmission.
    void CloseConnection() override;

    // A limit for each blocking attempt that OpenConnection() and Connect()
    // make from now on, so that they cannot hold the reactor's thread beyond
    // it; 0, the default, means none.
    void SetConnectTimeout(std::chrono::milliseconds limit);

protected:
    // An unconnected object bound to `reactor`; no reactor call is made.
    explicit IPC_AceInterface(ACE_Reactor* reactor);
    ~IPC_AceInterface() override;

    void Select(SOCKET fd, unsigned short conditions) override;
    // Drops the connector, clears the connector flag and logs a description
    // of the register's code. Does not close. A deriving class that
    // overrides it must call it: without it a failed attempt keeps its
    // connector, and output on a failed connection is still asked for by
    // notification.
    void Error() override;
    int handle_input(ACE_HANDLE handle) override;
    int handle_output(ACE_HANDLE handle) override;
    // Delivers the report of a refused registration.
    int handle_exception(ACE_HANDLE handle) override;

    // Connects to the service the ports file ("/cfg/Vsk/ports" under
    // $VOSKE_ROOT) names, on 127.0.0.1, blocking the thread until the
    // attempt has ended. 0, or -1.
    int OpenConnection(const char* service);
    int OpenConnection(const wchar_t* service);

    // One blocking attempt through a new connector. `address` in network
    // byte order, `port` in host byte order.
    int Connect(int address, int port);

    // The connector's socket is up: attach it.
    void ConnectionEstablished(SOCKET sock);

    // TLS from the next SetSock() on, OpenConnection()'s included, through a
    // device made from `config` for `role`; a client checks the server
    // against config.serverName, or "localhost" (the host OpenConnection()
    // reaches). The handshake runs as IPC_TlsDevice says: inside SetSock()
    // on a blocking socket, such as OpenConnection()'s. On ACE's own
    // reactors close_notify goes out when the socket takes it at once. 0, or
    // -1: a configuration that cannot be used (IPC_ERR_TLS_CONFIG, logged),
    // or a socket attached (IPC_ERR_HAS_SOCKET, Error()).
    int UseTls(const IPC_TlsConfig& config, IPC_TlsContext::Role role = IPC_TlsContext::CLIENT);

private:
    // The reactor side, shared with the other reactor-driven class.
    std::unique_ptr<IPC_AceBinding> binding;
};

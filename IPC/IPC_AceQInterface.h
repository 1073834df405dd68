// IPC_AceQInterface: the queued transmission of IPC_QTransmission driven by
// an ACE reactor, with IPC_AceInterface's reactor mapping, refused
// registration report, failure description and named-service connection.
//
// TransmitMessage(type, buffer) and CloseConnection() queue while a message
// is in flight or the connection is closed, as IPC_QTransmission does, so a
// reactor application may send without waiting for each message. A close,
// when it is carried out (at once or from the queue), also drops the
// connector, clears the connector flag and withdraws every notification
// still waiting in the reactor. The socket of a connection made with
// OpenConnection() or Connect() is attached with IPC_QTransmission's
// SetSock(): messages queued before it start once connected.
//
// Owns its connector and every buffer given to it; does not own the reactor.
// Close the connection (and let the close be carried out) before destroying
// the object; the destructor withdraws a notification still waiting, so the
// reactor must then still be alive.
//
// Call only from the reactor's thread.
#pragma once

#include "IPC/IPC_QTransmission.h"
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

class IPC_EXPORT IPC_AceQInterface : public IPC_QTransmission, public ACE_Event_Handler {
    friend class IPC_AceConnector<IPC_AceQInterface>;
    friend class IPC_AceBindingOf<IPC_AceQInterface>;

public:
    IPC_AceQInterface(const IPC_AceQInterface&) = delete;
    IPC_AceQInterface& operator=(const IPC_AceQInterface&) = delete;

    // As IPC_QTransmission, except that after a refused registration has
    // been reported the close is made at once: the message in flight may
    // wait for output that never comes. Requests queued behind it wait for
    // the next attach.
    void CloseConnection() override;

    // A limit for each blocking attempt that OpenConnection() and Connect()
    // make from now on; 0, the default, means none.
    void SetConnectTimeout(std::chrono::milliseconds limit);

protected:
    // An unconnected object bound to `reactor`; no reactor call is made.
    explicit IPC_AceQInterface(ACE_Reactor* reactor);
    ~IPC_AceQInterface() override;

    void Select(SOCKET fd, unsigned short conditions) override;
    // As IPC_AceInterface::Error(); a deriving class that overrides it must
    // call it.
    void Error() override;
    int handle_input(ACE_HANDLE handle) override;
    int handle_output(ACE_HANDLE handle) override;
    // Delivers the report of a refused registration.
    int handle_exception(ACE_HANDLE handle) override;

    // The close with the binding's steps around it.
    void CarryOutClose() override;

    // As IPC_AceInterface: the named local service, blocking. 0, or -1.
    int OpenConnection(const char* service);
    int OpenConnection(const wchar_t* service);
    int Connect(int address, int port);
    // The connector's socket is up: attach it and start the queue.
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

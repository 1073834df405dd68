// The plain kind's pieces, shared by the one-thread run and the runs with a
// loop thread per side: a transmission bound to the protocol, its loop, and
// the client's connector.
#pragma once

#include "BenchPeer.h"
#include "BenchProtocol.h"

#include "IPC/IPC_ILTransmission.h"
#include "IPC/IPC_InetConnector.h"
#include "framework/Vsk_EventLoop.h"
#include "framework/Vsk_SocketLayer.h"

#include <functional>
#include <memory>
#include <utility>

namespace bench {

// A transmission class under the protocol: reception and Error() go to the
// Peer, the Peer's calls to the class. Conn is the final class deriving from
// this one; it adds Send and binds the Peer to itself in its constructor,
// once it is a Conn.
template <class Base, class Conn>
class Bound : public Base {
public:
    template <class... Args>
    Bound(RunState& s, bool server, Args&&... args) : Base(std::forward<Args>(args)...), peer_(s, server)
    {
    }
    Peer<Conn>& peer() { return peer_; }

    int Expect() { return this->ReceiveHeader(); }
    int Deliver(char* buffer) { return this->ReceiveMessage(buffer); }

protected:
    void Error() override { peer_.OnError(); }
    void HeaderReceived(int type, unsigned long length) override { peer_.OnHeader(type, length); }
    void MessageReceived(int type, char* data, unsigned long length) override
    {
        peer_.OnMessage(type, data, length);
    }

    Peer<Conn> peer_;
};

class PlainConn final : public Bound<IPC_ILTransmission, PlainConn> {
public:
    PlainConn(Vsk_EventLoop& loop, RunState& s, bool server)
        : Bound(s, server, s.o->block), loop_(loop), accept_(s.o->accept())
    {
        peer_.Bind(this);
    }

    int Send(int type, const char* data, unsigned long length) { return TransmitMessage(type, data, length); }

protected:
    void Select(SOCKET fd, unsigned short conditions) override { loop_.Select(this, fd, conditions); }
    void MessageTransmitted() override { peer_.OnTransmitted(); }
    // In accept mode the client ends each timed connection once it is made
    // (a reset: the connector's sockets do not linger); the server closes
    // its side, as a server would.
    void Error() override
    {
        if (accept_)
            CloseConnection();
        peer_.OnError();
    }

private:
    Vsk_EventLoop& loop_;
    const bool accept_;
};

class PlainDriver {
public:
    using ServerConn = PlainConn;

    void Once(int timeoutMs) { loop.RunOnce(timeoutMs); }
    void Watch(Vsk_Listener* l, SOCKET fd, unsigned short conditions) { loop.Select(l, fd, conditions); }
    std::unique_ptr<PlainConn> NewServerConn(RunState& s) { return std::make_unique<PlainConn>(loop, s, true); }

    Vsk_EventLoop loop;
};

// The plain client's connector: non-blocking attempts through the loop.
class PlainConnector final : public IPC_InetConnector {
public:
    PlainConnector(Vsk_EventLoop& loop, RunState& s) : loop_(loop), s_(s) {}
    SOCKET established = INVALID_SOCKET;

protected:
    void ConnectionEstablished(SOCKET socket) override { established = socket; }
    void Select(SOCKET socket, unsigned short conditions) override { loop_.Select(this, socket, conditions); }
    void Error() override { s_.Failed(); }

private:
    Vsk_EventLoop& loop_;
    RunState& s_;
};

// The client of the plain kind on `d`: connects o.connections to `port` on
// loopback (after o.idle connections that are only held open, in
// s.held), runs the warm-up, calls warmed(), then runs the timed phase,
// recorded in t. In accept mode the timed phase is making o.count
// connections, each closed once made. False on a failure.
bool ClientPlainOn(PlainDriver& d, const Options& o, int port, RunState& s, Timing& t,
                   const std::function<void()>& warmed);

}  // namespace bench

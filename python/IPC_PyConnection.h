// IPC_PyConnection: ipc.Connection, Python's handle on one IPC_Connection.
//
// Made at on_open, detached once on_close has returned (the C++ connection
// is destroyed after that): a handle kept beyond then raises ipc.Error
// (IPC_ERR_CLOSED) from send(), close() and abort() instead of touching
// freed memory; its id, peer and error stay readable. Every call belongs to
// the loop's thread (RuntimeError elsewhere).
#pragma once

#include "IPC/IPC_Service.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace py = pybind11;

class IPC_PyConnection {
public:
    IPC_PyConnection(IPC_Connection& connection, Vsk_EventLoop& loop);
    IPC_PyConnection(const IPC_PyConnection&) = delete;
    IPC_PyConnection& operator=(const IPC_PyConnection&) = delete;

    // Sends the bytes of any contiguous buffer (bytes, bytearray,
    // memoryview, array): IPC_Connection::Send copies them once into the
    // connection's queue, the binding copies nothing.
    void Send(int type, py::handle data);
    void Close();
    void Abort();
    bool Open() const;
    std::size_t QueuedBytes() const;
    std::size_t HeldBytes() const;
    std::uint64_t Id() const { return id_; }
    const std::string& Peer() const { return peer_; }
    // None while open and after a clean end; the ipc.Error that ended it.
    const py::object& Error() const { return error_; }
    const std::string& TlsError() const { return tlsError_; }
    // IPC_Connection::Traffic(); after the end, as it was then.
    IPC_Traffic Traffic() const;

    // The connection has ended: what on_close reports, kept.
    void Ended(py::object error, const char* tlsError);
    // on_close has returned: the C++ connection is gone.
    void Detach() { connection_ = nullptr; }

private:
    IPC_Connection& live() const;

    IPC_Connection* connection_;
    Vsk_EventLoop& loop_;
    std::uint64_t id_;
    std::string peer_;
    std::string tlsError_;
    IPC_Traffic traffic_;  // kept at the end
    py::object error_ = py::none();
};

// IPC_PyEndpoint: what a Python server and client share: the callbacks set
// as attributes, the connections' handles, and the calls into Python for
// on_open, on_message and on_close.
//
// on_message's data: bytes made once from the received body (kept as long
// as the application wants), or with zero_copy a read-only memoryview of
// the body in place, valid until the callback returns and released then; a
// view, or a slice of it, still held after the callback is an error of that
// callback (BufferError from run()): copy what must stay with bytes(data).
//
// Owned by its server's or client's handle, and destroyed with it or, when
// that cannot be done at once, by the loop (IPC_PyLoop::Defer), after
// Retire(): no Python runs for it after that.
#pragma once

#include "IPC_PyLoop.h"

#include "IPC/IPC_Service.h"

#include <pybind11/pybind11.h>

#include <unordered_map>

namespace py = pybind11;

class IPC_PyEndpoint : public IPC_PyDeferred {
public:
    explicit IPC_PyEndpoint(IPC_PyLoop& loop) : loop_(loop) {}
    ~IPC_PyEndpoint() override;

    py::object onOpen = py::none();
    py::object onMessage = py::none();
    py::object onClose = py::none();
    bool zeroCopy = false;

    IPC_PyLoop& Loop() { return loop_; }
    // The handle of an open connection; None when there is none.
    py::object HandleOf(IPC_Connection* connection) const;
    // Python is done with this endpoint: handles detached, no more calls.
    void Retire();
    // The collector's view of the callbacks, which may refer back to the
    // handle that owns this endpoint (a closure over the server): visited,
    // and cleared to break such a cycle.
    virtual int Traverse(visitproc visit, void* arg);
    virtual void Clear();
    bool Retired() const { return retired_; }

protected:
    // Points the service's callbacks here.
    void Serve(IPC_ServiceCallbacks& service);

private:
    void opened(IPC_Connection& connection);
    void message(IPC_Connection& connection, int type, const char* data, std::size_t length);
    void closed(IPC_Connection& connection, bool clean);
    void detach_all();

    IPC_PyLoop& loop_;
    std::unordered_map<IPC_Connection*, py::object> handles_;
    bool retired_ = false;
};

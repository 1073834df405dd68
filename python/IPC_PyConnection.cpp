/*
 * Passes Python's calls on to one C++ connection for as long as that exists. The calls go through
 * live(), which checks the thread and the pointer; Open() and Traffic() can also answer for a
 * detached handle. Ended() must run before Detach(), since it reads the last figures from the
 * connection itself.
 */
#include "IPC_PyConnection.h"

#include "IPC_PyError.h"

#include "IPC/IPC_Errors.h"
#include "framework/Vsk_GError.h"

#include <stdexcept>

IPC_PyConnection::IPC_PyConnection(IPC_Connection& connection, Vsk_EventLoop& loop)
    : connection_(&connection), loop_(loop), id_(connection.Id()), peer_(connection.Peer())
{
}

IPC_Connection& IPC_PyConnection::live() const
{
    // The thread is checked first, so the pointer below is read on the loop's thread only.
    if (!loop_.IsInLoopThread())
        throw std::runtime_error("called from a thread other than the loop's (use EventLoop.post)");
    if (connection_ == nullptr)
        IPC_PyRaise(IPC_ERR_CLOSED);
    return *connection_;
}

void IPC_PyConnection::Send(int type, py::handle data)
{
    IPC_Connection& c = live();
    // PyBUF_SIMPLE refuses memory with gaps, so memoryview(b"abcd")[::2] raises BufferError.
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0)
        throw py::error_already_set();
    const int rc = c.Send(type, static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    if (rc != 0)
        IPC_PyRaise(VskGError.Get());
}

void IPC_PyConnection::Close()
{
    live().Close();
}

void IPC_PyConnection::Abort()
{
    live().Abort();
}

bool IPC_PyConnection::Open() const
{
    // False after Detach(), where live() would raise.
    return connection_ != nullptr && live().Open();
}

std::size_t IPC_PyConnection::QueuedBytes() const
{
    return live().QueuedBytes();
}

std::size_t IPC_PyConnection::HeldBytes() const
{
    return live().HeldBytes();
}

IPC_Traffic IPC_PyConnection::Traffic() const
{
    return connection_ != nullptr ? live().Traffic() : traffic_;
}

void IPC_PyConnection::Ended(py::object error, const char* tlsError)
{
    error_ = std::move(error);
    tlsError_ = tlsError;
    traffic_ = connection_->Traffic();
}

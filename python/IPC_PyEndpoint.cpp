/*
 * Carries a service's open, message and close events into Python callbacks. Serve() points the
 * service here; opened() puts a handle for the connection into handles_, message() looks it up,
 * and closed() takes it out, records the ending and detaches it after the callback. The callbacks
 * run inside the loop's Guarded(), which holds the interpreter lock and keeps what they raise.
 * After Retire() the events return without calling Python.
 */
#include "IPC_PyEndpoint.h"

#include "IPC_PyConnection.h"
#include "IPC_PyError.h"

#include "framework/Vsk_GError.h"

namespace {
// The callback is over: a view of the body that outlived it would read
// memory the connection reuses, so the view is released and a survivor is
// reported as the callback's error.
void end_view(PyObject* view)
{
    auto* mv = reinterpret_cast<PyMemoryViewObject*>(view);
    // exports counts the live memoryviews on the buffer: data[1:] adds one, even when nothing
    // refers to data itself any more.
    if (Py_REFCNT(view) == 1 && mv->mbuf->exports == 1)
        return;  // nothing took the view or a slice of it
    PyObject* released = PyObject_CallMethod(view, "release", nullptr);
    // release() fails while something such as an array borrows from the view itself. A view that
    // was merely stored is released here and raises ValueError when read later; a slice keeps
    // exports above 0 and counts as kept.
    const bool kept = released == nullptr || mv->mbuf->exports > 0;
    Py_XDECREF(released);
    if (kept) {
        PyErr_Clear();
        PyErr_SetString(PyExc_BufferError,
                        "a view of on_message's data was kept beyond the callback; keep bytes(data) instead");
        throw py::error_already_set();
    }
}
}  // namespace

IPC_PyEndpoint::~IPC_PyEndpoint()
{
    // In a server's part the IPC_Server member is already destroyed here, so detaching only clears
    // pointers and never follows them.
    detach_all();
}

void IPC_PyEndpoint::Serve(IPC_ServiceCallbacks& service)
{
    service.onOpen = [this](IPC_Connection& c) { opened(c); };
    service.onMessage = [this](IPC_Connection& c, int type, const char* data, std::size_t length) {
        message(c, type, data, length);
    };
    service.onClose = [this](IPC_Connection& c, bool clean) { closed(c, clean); };
}

py::object IPC_PyEndpoint::HandleOf(IPC_Connection* connection) const
{
    const auto it = handles_.find(connection);
    return it != handles_.end() ? it->second : py::object(py::none());
}

void IPC_PyEndpoint::Retire()
{
    retired_ = true;
    detach_all();
    Clear();
}

int IPC_PyEndpoint::Traverse(visitproc visit, void* arg)
{
    Py_VISIT(onOpen.ptr());
    Py_VISIT(onMessage.ptr());
    Py_VISIT(onClose.ptr());
    return 0;
}

void IPC_PyEndpoint::Clear()
{
    onOpen = onMessage = onClose = py::none();
}

void IPC_PyEndpoint::detach_all()
{
    for (auto& entry : handles_)
        entry.second.cast<IPC_PyConnection&>().Detach();
    handles_.clear();
}

void IPC_PyEndpoint::opened(IPC_Connection& connection)
{
    if (retired_)
        return;
    loop_.Guarded([&] {
        py::object handle = py::cast(new IPC_PyConnection(connection, loop_.Loop()), py::return_value_policy::take_ownership);
        // Stored before on_open runs, so that later messages find the handle even if the callback
        // raises.
        handles_[&connection] = handle;
        if (!onOpen.is_none()) {
            py::object fn = onOpen;  // the callback may replace the attribute
            fn(handle);
        }
    });
}

void IPC_PyEndpoint::message(IPC_Connection& connection, int type, const char* data, std::size_t length)
{
    if (retired_ || onMessage.is_none())
        return;
    loop_.Guarded([&] {
        const auto it = handles_.find(&connection);
        if (it == handles_.end())
            return;
        // An own reference: a server dropped inside the callback is retired, which empties
        // handles_.
        py::object handle = it->second;
        py::object fn = onMessage;
        const bool view = zeroCopy;  // the callback may change it
        const auto size = static_cast<Py_ssize_t>(length);
        py::object payload = py::reinterpret_steal<py::object>(
            view ? PyMemoryView_FromMemory(const_cast<char*>(data), size, PyBUF_READ)
                     : PyBytes_FromStringAndSize(data, size));
        if (!payload)
            throw py::error_already_set();
        py::object kind = py::reinterpret_steal<py::object>(PyLong_FromLong(type));
        PyObject* args[] = {handle.ptr(), kind.ptr(), payload.ptr()};
        PyObject* result = PyObject_Vectorcall(fn.ptr(), args, 3, nullptr);
        if (result == nullptr) {
            // Taking the error out of the interpreter lets end_view call into Python with no
            // exception pending.
            py::error_already_set raised;  // the callback's own comes first
            if (view) {
                try {
                    end_view(payload.ptr());
                } catch (py::error_already_set&) {
                    PyErr_Clear();
                }
            }
            throw raised;
        }
        // Dropped before the check, because a callback that returns data or a slice of it would
        // otherwise appear to keep it.
        Py_DECREF(result);
        if (view)
            end_view(payload.ptr());
    });
}

void IPC_PyEndpoint::closed(IPC_Connection& connection, bool clean)
{
    // Read before any Python runs, which may set the register again.
    const unsigned long code = clean ? 0 : VskGError.Get();
    if (retired_)
        return;
    loop_.Guarded([&] {
        const auto it = handles_.find(&connection);
        if (it == handles_.end())
            return;
        // Out of the map before on_close, so HandleOf gives None there; the local reference keeps
        // the handle alive for the callback.
        py::object handle = std::move(it->second);
        handles_.erase(it);
        auto& pc = handle.cast<IPC_PyConnection&>();
        struct Detach {
            IPC_PyConnection& pc;
            // Runs even if on_close raises, and before handle is released, since it is declared
            // after it.
            ~Detach() { pc.Detach(); }
        } detach{pc};
        pc.Ended(code != 0 ? IPC_PyErrorObject(code) : py::object(py::none()), connection.TlsError());
        if (!onClose.is_none()) {
            py::object fn = onClose;
            fn(handle, clean);
        }
    });
}

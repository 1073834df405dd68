/*
 * Builds the exception class ipc.Error from Python source and makes or raises its instances.
 * IPC_PyDefineError must run first, as the other two functions use the errorType it sets.
 */
#include "IPC_PyError.h"

#include "IPC/IPC_ErrorText.h"

#include <pybind11/eval.h>

namespace {
// Owned by the module's namespace; a bare handle so that no destructor runs
// after the interpreter has gone.
PyObject* errorType = nullptr;
}  // namespace

void IPC_PyDefineError(py::module_& module)
{
    py::dict scope;
    // The class body finds Exception and super through this entry.
    scope["__builtins__"] = py::module_::import("builtins");
    scope["__name__"] = "ipc";
    py::exec(R"py(
class Error(Exception):
    """A failure of the library: `code` is the error-register code
    (IPC/IPC_Errors.h; 120000 + errno for the system's), `text` its
    IPC_ErrorText."""

    def __init__(self, code, text):
        super().__init__(code, text)
        self.code = code
        self.text = text

    def __str__(self):
        return "%s (code %d)" % (self.text, self.code)
)py",
             scope);
    py::object type = scope["Error"];
    type.attr("__module__") = "ipc";
    module.attr("Error") = type;
    errorType = type.ptr();
}

py::object IPC_PyErrorObject(unsigned long code)
{
    return py::reinterpret_borrow<py::object>(errorType)(code, IPC_ErrorText(code));
}

void IPC_PyRaise(unsigned long code)
{
    // The error has to be set before the throw: error_already_set picks up whatever the
    // interpreter has pending.
    py::object error = IPC_PyErrorObject(code);
    PyErr_SetObject(errorType, error.ptr());
    throw py::error_already_set();
}

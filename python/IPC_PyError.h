// IPC_PyError: the module's exception, ipc.Error, carrying an error-register
// code and its IPC_ErrorText. The one exception of the library's own: it
// exists at the binding's boundary only.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

// Defines ipc.Error in the module; called once, at import.
void IPC_PyDefineError(py::module_& module);

// An ipc.Error instance for `code` (not raised): what on_close's connection
// and on_connect_failed carry.
py::object IPC_PyErrorObject(unsigned long code);

// Raises ipc.Error for `code`.
[[noreturn]] void IPC_PyRaise(unsigned long code);

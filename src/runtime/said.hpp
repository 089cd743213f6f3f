// Failures that korvantis says in one line: what happened and what to do.
// They are raised as the interpreter's own error types with a mark on the
// error, and with no other error chained under them, so that the report of a
// failed cycle can show the line alone instead of a traceback.
#pragma once

#include <pybind11/pybind11.h>

namespace korvantis {

namespace py = pybind11;

// Raises `type` with `line` as its message, marked as said.
[[noreturn]] void raise_said(PyObject* type, py::handle line);

// Whether `error` is a failure raised by raise_said.
bool is_said(const py::error_already_set& error);

}  // namespace korvantis

// Failures that korvantis says in one line: what happened and what to do.
// They are raised as the interpreter's own error types with a mark on the
// error, and with no other error chained under them, so that the report of a
// failed cycle can show the line alone instead of a traceback. A second mark
// tells a failure that the same start would meet again (a workbook without
// a column) from one that may pass next time (a workbook held open), so that
// what starts korvantis can tell a restart that helps from one that loops.
#pragma once

#include <pybind11/pybind11.h>

namespace korvantis {

namespace py = pybind11;

// Whether starting again unchanged would fail the same way.
enum class Recurrence { may_pass, same_next_time };

// Marks `error` (an exception object) as said, with its recurrence.
void mark_said(py::handle error, Recurrence recurrence);

// Raises `type` with `line` as its message, marked as said.
[[noreturn]] void raise_said(PyObject* type, py::handle line,
                             Recurrence recurrence = Recurrence::may_pass);

// Whether `error` is a failure marked as said.
bool is_said(const py::error_already_set& error);

}  // namespace korvantis

// The module namespace as the functions see it: every name is looked up at
// the moment of the call, so that a caller may rebind it (tests bind a scaled
// clock as `korvantis.time`), plus the two things every feature does through
// it: one console line and one pause.
//
// Ownership: a `py::object` owns its reference, a `py::handle` borrows one.
// Arguments reach a function body as handles borrowed from the caller's frame;
// everything a body creates is held in `py::object` locals.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace korvantis {

namespace py = pybind11;

// Looks `name` up as the functions' code does, at the moment of the call: the
// module namespace first, then the built-ins. A missing name raises NameError.
py::object global(py::handle module, const char* name);

// Imports the module of this absolute dotted name. Not through the caller's
// `__import__`: the functions run in the caller's frame, whose built-ins may
// be any.
py::object import_module(const char* name);

// Takes ownership of a new reference from the C API; a null result throws the
// Python error that the call set.
inline py::object checked(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Raises `type` with `message` as a C++ exception carrying the Python error.
[[noreturn]] void raise(PyObject* type, const char* message);

// `text in container` with the interpreter's own rules.
bool contains(py::handle container, const char* text);

// `table[name] = value`, as the same statement in Python runs it. pandas
// tells a chained assignment, which it warns about, by counting the table's
// references; a call from C++ holds one fewer than the statement (there is no
// evaluation stack), so the table is held once more for the call.
void set_column(py::handle table, const char* name, py::handle value);

// "TypeName: first line of the message", for the console and the alerts.
py::str describe(const py::error_already_set& error);

// Calls the namespace's `print` with exactly one value: one console line.
// (Not named `print`: with pybind11 arguments that name would also find
// pybind11::print by argument-dependent lookup.)
// A line the console's encoding cannot hold is written with the characters it
// cannot hold replaced.
void print_line(py::handle module, py::handle value);

// Calls the namespace's `input` with the question and returns the answer as
// read. A question the console's encoding cannot hold is asked as print_line
// writes such a line.
py::object ask_question(py::handle module, const char* question);

// `datetime.datetime.now()` of the namespace's `datetime`.
py::object now(py::handle module);

// Calls `time.sleep` of the namespace's `time`; whole seconds go in as an int.
void pause(py::handle module, double seconds);

}  // namespace korvantis

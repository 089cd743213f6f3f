// What every module function stands on: argument binding with the interpreter's
// own refusal texts, name lookup through the module namespace, traceback
// entries, and the guard that turns C++ exceptions back into Python errors.
//
// Ownership: a `py::object` owns its reference, a `py::handle` borrows one.
// Arguments reach a function body as handles borrowed from the caller's frame;
// everything a body creates is held in `py::object` locals.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <span>

namespace korvantis {

namespace py = pybind11;

// The step a function is at. Its number becomes the line of the function's
// traceback entry, so that a traceback says which step failed.
struct Trace {
  const char* name;  // the entry's name, e.g. "korvantis.main1"
  int line = 1;      // 1 is argument binding in every function

  void at(int step) { line = step; }
};

using Arguments = std::span<const py::handle>;
using Body = py::object (*)(py::handle module, Arguments args, Trace& trace);

// A module-level function: its Python name, its parameters in order (all
// required, positional-or-keyword; none at all means it takes no arguments)
// and the C++ body that runs once the arguments are bound.
struct Function {
  const char* name;
  const char* traceback_name;
  std::initializer_list<const char*> parameters;
  Body body;
};

// Looks `name` up as the functions' code does, at the moment of the call: the
// module namespace first, then the built-ins. A missing name raises NameError.
py::object global(py::handle module, const char* name);

// Takes ownership of a new reference from the C API; a null result throws the
// Python error that the call set.
inline py::object checked(PyObject* result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Calls the namespace's `print` with exactly one value: one console line.
// (Not named `print`: with pybind11 arguments that name would also find
// pybind11::print by argument-dependent lookup.)
void print_line(py::handle module, py::handle value);

// Calls `time.sleep` of the namespace's `time`; whole seconds go in as an int.
void pause(py::handle module, double seconds);

// Raises `type` with `message` as a C++ exception carrying the Python error.
[[noreturn]] void raise(PyObject* type, const char* message);

// Adds a traceback entry `name` at `line` in the module's source file, with
// the module namespace as the frame's globals. Keeps the pending exception.
void add_traceback(const char* name, int line, py::handle globals);

// Inside a catch block: turns the exception being handled into the set
// Python error (a C++ exception that is not already one becomes SystemError
// or MemoryError).
void restore_python_error() noexcept;

// The body of every function the interpreter calls: binds the arguments,
// runs the body, and on failure leaves a set Python error with the function's
// traceback entry. Never lets a C++ exception through.
PyObject* call_function(const Function& function, PyObject* module, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) noexcept;

// The vectorcall entry of one function, for the method table.
template <const Function& F>
PyObject* entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) noexcept {
  return call_function(F, module, args, nargs, kwnames);
}

}  // namespace korvantis

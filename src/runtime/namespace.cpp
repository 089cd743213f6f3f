#include "runtime/namespace.hpp"

#include <cmath>

namespace korvantis {
namespace {

// The built-ins behind a namespace, found as for a function written in Python:
// the namespace's own `__builtins__` (a module or a dict), so that a caller
// running under other built-ins does not change what the functions see. Only
// a namespace without one falls back on the interpreter's.
PyObject* builtins_of(PyObject* globals) {
  PyObject* builtins = PyDict_GetItemString(globals, "__builtins__");
  if (builtins && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
  return builtins && PyDict_Check(builtins) ? builtins : PyEval_GetBuiltins();
}

// Calls `write` (the namespace's `print` or `input`) with `value`. A console
// whose encoding cannot hold a character of the text (a Windows code page,
// with the output redirected to a file or a pipe) makes the call fail with
// UnicodeEncodeError before it writes anything; the text then goes out once
// more with those characters replaced, as the "replace" error handler of the
// standard output's encoding writes them, so that no console line or question
// ends the work it reports on.
py::object write_to_console(py::handle write, py::handle value) {
  try {
    return write(value);
  } catch (const py::error_already_set& error) {
    if (!error.matches(PyExc_UnicodeEncodeError)) throw;
  }
  py::object encoding = import_module("sys").attr("stdout").attr("encoding");
  py::object shown = py::str(value).attr("encode")(encoding, "replace").attr("decode")(encoding);
  return write(shown);
}

}  // namespace

py::object global(py::handle module, const char* name) {
  py::str key(name);
  PyObject* globals = PyModule_GetDict(module.ptr());
  PyObject* value = PyDict_GetItemWithError(globals, key.ptr());
  if (!value && !PyErr_Occurred()) value = PyDict_GetItemWithError(builtins_of(globals), key.ptr());
  if (!value) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::object import_module(const char* name) {
  // The import returns the top-level package; the module named is then in
  // the table of loaded modules.
  checked(PyImport_ImportModuleLevel(name, nullptr, nullptr, nullptr, 0));
  return checked(PyImport_GetModule(py::str(name).ptr()));
}

void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw py::error_already_set();
}

bool contains(py::handle container, const char* text) {
  const int found = PySequence_Contains(container.ptr(), py::str(text).ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

void set_column(py::handle table, const char* name, py::handle value) {
  const py::object held_as_on_the_stack = py::reinterpret_borrow<py::object>(table);
  if (PyObject_SetItem(held_as_on_the_stack.ptr(), py::str(name).ptr(), value.ptr()) < 0) {
    throw py::error_already_set();
  }
}

py::str describe(const py::error_already_set& error) {
  py::handle value = error.value();
  py::list lines = py::str(value).attr("splitlines")();
  py::object message = lines.empty() ? py::str("") : py::str(lines[0]).attr("strip")();
  return py::str("{}: {}").format(py::type::handle_of(value).attr("__name__"), message);
}

void print_line(py::handle module, py::handle value) {
  write_to_console(global(module, "print"), value);
}

py::object ask_question(py::handle module, const char* question) {
  return write_to_console(global(module, "input"), py::str(question));
}

py::object now(py::handle module) {
  return global(module, "datetime").attr("datetime").attr("now")();
}

void pause(py::handle module, double seconds) {
  py::object sleep = global(module, "time").attr("sleep");
  if (seconds == std::floor(seconds)) {
    sleep(py::int_(static_cast<long>(seconds)));
  } else {
    sleep(py::float_(seconds));
  }
}

}  // namespace korvantis

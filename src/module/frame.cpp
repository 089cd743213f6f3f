#include "module/frame.hpp"

#include <frameobject.h>

#include <array>
#include <cmath>
#include <new>

namespace korvantis {
namespace {

// Every traceback entry names the module's source file.
constexpr const char* kSourceFile = "korvantis.cpp";

// The most parameters any module function has (`get_res`).
constexpr std::size_t kMaxParameters = 11;

[[noreturn]] void throw_set_error() {
  throw py::error_already_set();
}

// Binds a call to the function's parameters, refusing a bad call with the
// interpreter's TypeError texts. The rules are tested in a fixed order and
// the first that applies decides.
void bind_arguments(const Function& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::array<py::handle, kMaxParameters>& bound) {
  const auto count = static_cast<Py_ssize_t>(f.parameters.size());
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

  if (count == 0) {
    if (nkw > 0) {
      PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", f.name);
      throw_set_error();
    }
    if (nargs > 0) {
      PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", f.name, nargs);
      throw_set_error();
    }
    return;
  }

  auto refuse_count = [&](Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 f.name, "exactly", count, count == 1 ? "" : "s", given);
    throw_set_error();
  };
  if (nargs > count) refuse_count(nargs);

  auto names_parameter = [](PyObject* key, const char* parameter) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, parameter) == 0;
  };

  const auto* parameter = f.parameters.begin();
  for (Py_ssize_t i = 0; i < nargs; ++i)
    bound[i] = args[i];
  Py_ssize_t taken = 0;
  for (Py_ssize_t i = nargs; i < count; ++i) {
    PyObject* value = nullptr;
    for (Py_ssize_t k = 0; k < nkw && !value; ++k) {
      if (names_parameter(PyTuple_GET_ITEM(kwnames, k), parameter[i])) value = args[nargs + k];
    }
    if (!value) refuse_count(i);
    bound[i] = value;
    ++taken;
  }
  if (taken == nkw) return;

  // Some keywords were not taken: say what is wrong with the first of them.
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", f.name);
      throw_set_error();
    }
    bool given_by_position = false;
    bool taken_here = false;
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (!names_parameter(key, parameter[i])) continue;
      (i < nargs ? given_by_position : taken_here) = true;
    }
    if (taken_here) continue;
    if (given_by_position) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", f.name,
                   key);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", f.name, key);
    }
    throw_set_error();
  }
}

// The built-ins behind a namespace, found as for a function written in Python:
// the namespace's own `__builtins__` (a module or a dict), so that a caller
// running under other built-ins does not change what the functions see. Only
// a namespace without one falls back on the interpreter's.
PyObject* builtins_of(PyObject* globals) {
  PyObject* builtins = PyDict_GetItemString(globals, "__builtins__");
  if (builtins && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
  return builtins && PyDict_Check(builtins) ? builtins : PyEval_GetBuiltins();
}

}  // namespace

py::object global(py::handle module, const char* name) {
  py::str key(name);
  PyObject* globals = PyModule_GetDict(module.ptr());
  PyObject* value = PyDict_GetItemWithError(globals, key.ptr());
  if (!value && !PyErr_Occurred()) value = PyDict_GetItemWithError(builtins_of(globals), key.ptr());
  if (!value) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.ptr());
    throw_set_error();
  }
  return py::reinterpret_borrow<py::object>(value);
}

void print_line(py::handle module, py::handle value) {
  global(module, "print")(value);
}

void pause(py::handle module, double seconds) {
  py::object sleep = global(module, "time").attr("sleep");
  if (seconds == std::floor(seconds)) {
    sleep(py::int_(static_cast<long>(seconds)));
  } else {
    sleep(py::float_(seconds));
  }
}

void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw_set_error();
}

void add_traceback(const char* name, int line, py::handle globals) {
  // PyFrame_New refuses to run while an error is pending: set the error aside
  // while the code object and the frame are made.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  py::object code = py::reinterpret_steal<py::object>(
      reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourceFile, name, line)));
  py::object frame;
  if (code) {
    frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.ptr()), globals.ptr(), nullptr)));
  }
  // An entry that cannot be made is left out; the original error matters more.
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.ptr()));
}

void restore_python_error() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception in korvantis");
  }
}

PyObject* call_function(const Function& function, PyObject* module, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) noexcept {
  Trace trace{function.traceback_name};
  try {
    std::array<py::handle, kMaxParameters> bound{};
    bind_arguments(function, args, nargs, kwnames, bound);
    Arguments arguments(bound.data(), function.parameters.size());
    return function.body(module, arguments, trace).release().ptr();
  } catch (...) {
    restore_python_error();
  }
  add_traceback(trace.name, trace.line, PyModule_GetDict(module));
  return nullptr;
}

}  // namespace korvantis

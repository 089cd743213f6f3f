#include "runtime/guard.hpp"

#include <frameobject.h>

#include <new>

namespace korvantis {
namespace {

// Every traceback entry names the module's source file.
constexpr const char* kSourceFile = "korvantis.cpp";

}  // namespace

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

void add_traceback(const Trace& trace, py::handle globals) noexcept {
  // PyFrame_New refuses to run while an error is pending: set the error aside
  // while the code object and the frame are made.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  auto code = py::reinterpret_steal<py::object>(
      reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourceFile, trace.name, trace.line)));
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

}  // namespace korvantis

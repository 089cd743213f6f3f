// The boundary between the interpreter and the C++ code. Every function the
// interpreter calls is `noexcept` and runs its work through one of the guards
// below: inside, a failed C API call throws at once, so the work reads
// straight; at the boundary, the exception becomes the set Python error and
// the entry's traceback line. No C++ exception ever reaches the interpreter.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <utility>

namespace korvantis {

namespace py = pybind11;

// The step an entry is at. Its number becomes the line of the entry's
// traceback entry, so that a traceback says which step failed.
struct Trace {
  const char* name;  // the entry's name, e.g. "korvantis.main1"
  int line = 1;      // 1 is argument binding in every function

  void at(int step) { line = step; }
};

// Inside a catch block: turns the exception being handled into the set
// Python error (a C++ exception that is not already one becomes SystemError
// or MemoryError).
void restore_python_error() noexcept;

// Adds the traceback entry `trace.name` at `trace.line` in the module's
// source file, with `globals` as the frame's globals. Keeps the pending error.
void add_traceback(const Trace& trace, py::handle globals) noexcept;

// Runs `work`; true when it returned, false when it threw, with the
// exception turned into the set Python error.
template <class Work>
bool shielded(Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
    return true;
  } catch (...) {
    restore_python_error();
    return false;
  }
}

// For entries that return an object: `work(trace)` returns a `py::object`,
// handed to the interpreter as a new reference; on failure, null with the
// error set and the traceback entry added.
template <class Work>
PyObject* guard(Trace& trace, py::handle globals, Work&& work) noexcept {
  PyObject* result = nullptr;
  if (shielded([&] { result = std::forward<Work>(work)(trace).release().ptr(); })) return result;
  add_traceback(trace, globals);
  return nullptr;
}

// The twin for entries that report by status: 0 on success, -1 with the
// error set and the traceback entry added.
template <class Work>
int guard_status(Trace& trace, py::handle globals, Work&& work) noexcept {
  if (shielded([&] { std::forward<Work>(work)(trace); })) return 0;
  add_traceback(trace, globals);
  return -1;
}

}  // namespace korvantis

#include "runtime/said.hpp"

#include "runtime/namespace.hpp"

namespace korvantis {
namespace {

// The attributes that mark a said failure on the error object, and one that
// the same start would meet again.
constexpr const char* kSaidMark = "korvantis_said";
constexpr const char* kSameNextTimeMark = "korvantis_same_next_time";

}  // namespace

void mark_said(py::handle error, Recurrence recurrence) {
  error.attr(kSaidMark) = true;
  error.attr(kSameNextTimeMark) = recurrence == Recurrence::same_next_time;
}

void raise_said(PyObject* type, py::handle line, Recurrence recurrence) {
  py::object error = py::reinterpret_borrow<py::object>(type)(line);
  mark_said(error, recurrence);
  // As `raise ... from None`: whatever library error led here is no part of
  // what the seller reads.
  error.attr("__cause__") = py::none();
  error.attr("__suppress_context__") = true;
  PyErr_SetObject(type, error.ptr());
  throw py::error_already_set();
}

bool is_said(const py::error_already_set& error) {
  return py::getattr(error.value(), kSaidMark, py::bool_(false)).cast<bool>();
}

}  // namespace korvantis

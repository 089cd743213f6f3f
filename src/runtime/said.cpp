#include "runtime/said.hpp"

#include "runtime/namespace.hpp"

namespace korvantis {
namespace {

// The attribute that marks a said failure on the error object.
constexpr const char* kSaidMark = "korvantis_said";

}  // namespace

void raise_said(PyObject* type, py::handle line) {
  py::object error = py::reinterpret_borrow<py::object>(type)(line);
  error.attr(kSaidMark) = true;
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

/*
 * Decides which Python values count as numbers: real_value builds on is_real_number, which turns
 * booleans away before the numbers.Real check. port_number reads a text digit by digit within
 * fixed bounds.
 */
#include "runtime/numbers.hpp"

#include <cmath>

#include "runtime/namespace.hpp"

namespace korvantis {
namespace {

constexpr long kHighestPort = 65535;
// "65535" has five digits; a longer text is no port, whatever its digits.
constexpr Py_ssize_t kLongestPort = 5;

}  // namespace

bool is_real_number(py::handle value) {
  // numpy's booleans are not registered as numbers.Real; the interpreter's are.
  if (PyBool_Check(value.ptr())) return false;
  py::object real = import_module("numbers").attr("Real");
  const int found = PyObject_IsInstance(value.ptr(), real.ptr());
  // An isinstance check that itself raises is passed on as a C++ exception.
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

std::optional<double> real_value(py::handle value) {
  if (!is_real_number(value)) return std::nullopt;
  const double number = PyFloat_AsDouble(value.ptr());
  // A result of -1.0 can be a real value, so only a set error marks a failure.
  if (number == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    // An int beyond the double range, such as 10**400, becomes infinity here.
    return HUGE_VAL;
  }
  return number;
}

std::optional<long> port_number(py::handle port) {
  if (!PyUnicode_Check(port.ptr())) return std::nullopt;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(port.ptr());
  // Five digits give at most 99999, so the sum below cannot overflow a long.
  if (length < 1 || length > kLongestPort) return std::nullopt;
  long number = 0;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 digit = PyUnicode_READ_CHAR(port.ptr(), i);
    if (digit < '0' || digit > '9') return std::nullopt;
    number = number * 10 + static_cast<long>(digit - '0');
  }
  // Turns away 0 and values such as 70000; leading zeros pass, so "080" gives 80.
  if (number < 1 || number > kHighestPort) return std::nullopt;
  return number;
}

}  // namespace korvantis

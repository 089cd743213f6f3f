#include "console/answers.hpp"

#include "runtime/namespace.hpp"

namespace korvantis {
namespace {

constexpr long kHighestPort = 65535;
// "65535" has five digits; a longer answer is no port, whatever its digits.
constexpr Py_ssize_t kLongestPort = 5;

bool is_quote(Py_UCS4 character) {
  return character == '"' || character == '\'';
}

// The value of a text of 1 to 5 ASCII digits, or -1 for any other text. The
// interpreter's `int` would also take signs, blanks between digits, and the
// digits of other scripts, none of which ChromeDriver reads as a port.
long port_number(py::handle port) {
  if (!PyUnicode_Check(port.ptr())) return -1;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(port.ptr());
  if (length < 1 || length > kLongestPort) return -1;
  long number = 0;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 digit = PyUnicode_READ_CHAR(port.ptr(), i);
    if (digit < '0' || digit > '9') return -1;
    number = number * 10 + static_cast<long>(digit - '0');
  }
  return number;
}

}  // namespace

py::object unquoted(py::handle path) {
  const Py_ssize_t length = PyUnicode_Check(path.ptr()) ? PyUnicode_GET_LENGTH(path.ptr()) : 0;
  if (length < 2) return py::reinterpret_borrow<py::object>(path);
  const Py_UCS4 first = PyUnicode_READ_CHAR(path.ptr(), 0);
  const Py_UCS4 last = PyUnicode_READ_CHAR(path.ptr(), length - 1);
  if (!is_quote(first) || first != last) return py::reinterpret_borrow<py::object>(path);
  return checked(PyUnicode_Substring(path.ptr(), 1, length - 1));
}

// Anything else would reach ChromeDriver, which answers with a stack dump.
void check_port(py::handle port) {
  const long number = port_number(port);
  if (number >= 1 && number <= kHighestPort) return;
  PyErr_Format(PyExc_ValueError, "the port must be a whole number from 1 to 65535, not %R",
               port.ptr());
  throw py::error_already_set();
}

}  // namespace korvantis

/*
 * Readies the operator's answers: unquoted strips one matching pair of quotes from a text path,
 * and check_port raises ValueError, showing the value given, for any port that port_number
 * refuses.
 */
#include "console/answers.hpp"

#include "runtime/namespace.hpp"
#include "runtime/numbers.hpp"

namespace korvantis {
namespace {

bool is_quote(Py_UCS4 character) {
  return character == '"' || character == '\'';
}

}  // namespace

py::object unquoted(py::handle path) {
  const Py_ssize_t length = PyUnicode_Check(path.ptr()) ? PyUnicode_GET_LENGTH(path.ptr()) : 0;
  // A non-text or a text under two characters, such as a lone quote, comes back unchanged.
  if (length < 2) return py::reinterpret_borrow<py::object>(path);
  const Py_UCS4 first = PyUnicode_READ_CHAR(path.ptr(), 0);
  const Py_UCS4 last = PyUnicode_READ_CHAR(path.ptr(), length - 1);
  // Mismatched ends, as in "C:\a.xlsx', stay as typed.
  if (!is_quote(first) || first != last) return py::reinterpret_borrow<py::object>(path);
  return checked(PyUnicode_Substring(path.ptr(), 1, length - 1));
}

// Anything else would reach ChromeDriver, which answers with a stack dump.
void check_port(py::handle port) {
  if (port_number(port)) return;
  PyErr_Format(PyExc_ValueError, "the port must be a whole number from 1 to 65535, not %R",
               port.ptr());
  throw py::error_already_set();
}

}  // namespace korvantis

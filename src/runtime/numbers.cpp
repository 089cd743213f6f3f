#include "runtime/numbers.hpp"

#include "runtime/namespace.hpp"

namespace korvantis {

bool is_real_number(py::handle value) {
  // numpy's booleans are not registered as numbers.Real; the interpreter's are.
  if (PyBool_Check(value.ptr())) return false;
  py::object real = import_module("numbers").attr("Real");
  const int found = PyObject_IsInstance(value.ptr(), real.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

}  // namespace korvantis

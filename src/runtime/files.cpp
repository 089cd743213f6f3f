#include "runtime/files.hpp"

#include "runtime/namespace.hpp"

namespace korvantis {

void close_quietly(py::handle file) {
  try {
    file.attr("close")();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
}

void remove_quietly(py::handle path) {
  try {
    import_module("os").attr("remove")(path);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_OSError)) throw;
  }
}

py::object in_temporary_folder(py::handle path) {
  py::object os_path = import_module("os").attr("path");
  py::object folder = import_module("tempfile").attr("gettempdir")();
  return os_path.attr("join")(folder, os_path.attr("basename")(path));
}

bool on_windows() {
  py::object name = import_module("os").attr("name");
  return name.equal(py::str("nt"));
}

void lock_byte(py::handle descriptor, const char* mode) {
  py::object msvcrt = import_module("msvcrt");
  msvcrt.attr("locking")(descriptor, msvcrt.attr(mode), 1);
}

}  // namespace korvantis

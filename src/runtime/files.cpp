/*
 * Runs file chores through the interpreter's os, tempfile, errno and msvcrt modules. The quiet
 * close and remove swallow only ordinary failures. The sync helpers open a path, fsync it and
 * close the descriptor whether or not the sync failed.
 */
#include "runtime/files.hpp"

#include "runtime/namespace.hpp"

namespace korvantis {

void close_quietly(py::handle file) {
  try {
    file.attr("close")();
  } catch (py::error_already_set& error) {
    // KeyboardInterrupt and SystemExit derive from BaseException, not Exception, so they pass
    // through.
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

void sync_file(py::handle descriptor) {
  try {
    import_module("os").attr("fsync")(descriptor);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_OSError)) throw;
    // EINVAL: a file that cannot be synced at all.
    py::object number = py::getattr(error.value(), "errno", py::none());
    // Any other OSError is rethrown, including one with no errno, which reads as None here.
    if (!number.equal(import_module("errno").attr("EINVAL"))) throw;
  }
}

namespace {

// Opens `path` with the os.open flags `flags`, syncs it and closes it.
void sync_opened(py::handle path, py::handle flags) {
  py::object os = import_module("os");
  py::object descriptor = os.attr("open")(path, flags);
  try {
    sync_file(descriptor);
  } catch (...) {
    // The descriptor is closed before rethrowing, so a failed sync does not leak it.
    os.attr("close")(descriptor);
    throw;
  }
  os.attr("close")(descriptor);
}

}  // namespace

void sync_written(py::handle path) {
  py::object os = import_module("os");
  // O_BINARY exists only on Windows; elsewhere 0 leaves O_RDWR as it is.
  sync_opened(path, checked(PyNumber_Or(os.attr("O_RDWR").ptr(),
                                        py::getattr(os, "O_BINARY", py::int_(0)).ptr())));
}

void sync_folder(py::handle path) {
  if (on_windows()) return;
  py::object os = import_module("os");
  // abspath comes first, so a bare file name gives the current folder rather than an empty
  // dirname.
  py::object folder = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(path));
  sync_opened(folder, os.attr("O_RDONLY"));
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

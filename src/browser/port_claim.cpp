#include "browser/port_claim.hpp"

#include <optional>
#include <utility>

#include "runtime/files.hpp"
#include "runtime/namespace.hpp"
#include "runtime/numbers.hpp"
#include "runtime/said.hpp"

namespace korvantis {
namespace {

py::object lock_file(py::handle number) {
  py::object folder = import_module("tempfile").attr("gettempdir")();
  py::object name = py::str("korvantis-port-{}.lock").format(number);
  return import_module("os").attr("path").attr("join")(folder, name);
}

// Whether msvcrt.locking failed because another process holds the region:
// Windows says so with EACCES (PermissionError), with EDEADLK once its own
// retries are spent, and Wine with an errno of 0.
bool held_on_windows(const py::error_already_set& error) {
  if (error.matches(PyExc_PermissionError)) return true;
  if (!error.matches(PyExc_OSError)) return false;
  py::object code = error.value().attr("errno");
  py::object errno_module = import_module("errno");
  return code.equal(py::int_(0)) || code.equal(errno_module.attr("EACCES")) ||
         code.equal(errno_module.attr("EDEADLK"));
}

// Takes the lock without waiting; false when another process holds it.
bool try_lock(py::handle descriptor) {
  try {
    if (on_windows()) {
      lock_byte(descriptor, "LK_NBLCK");
    } else {
      py::object fcntl = import_module("fcntl");
      py::object exclusive = fcntl.attr("LOCK_EX");
      py::object no_wait = fcntl.attr("LOCK_NB");
      fcntl.attr("flock")(descriptor, checked(PyNumber_Or(exclusive.ptr(), no_wait.ptr())));
    }
    return true;
  } catch (py::error_already_set& error) {
    // A lock held elsewhere; flock says so with BlockingIOError.
    if (on_windows() ? held_on_windows(error) : error.matches(PyExc_BlockingIOError)) return false;
    throw;
  }
}

void unlock_and_close(py::handle descriptor) {
  py::object os = import_module("os");
  // Closing the file drops a flock; Windows drops its lock at once only when
  // told to.
  if (on_windows()) lock_byte(descriptor, "LK_UNLCK");
  os.attr("close")(descriptor);
}

}  // namespace

PortClaim::PortClaim(py::handle chrome_port) : descriptor_(py::none()) {
  // A text that names no port reaches no browser: there is nothing to claim.
  const std::optional<long> port = port_number(chrome_port);
  if (!port) return;
  const py::int_ number(*port);
  py::object os = import_module("os");
  py::object flags = checked(PyNumber_Or(os.attr("O_RDONLY").ptr(), os.attr("O_CREAT").ptr()));
  // The temporary folder is shared: a link planted at the file's name by
  // another user is refused, never followed (Windows has no such flag).
  py::object no_follow = py::getattr(os, "O_NOFOLLOW", py::int_(0));
  flags = checked(PyNumber_Or(flags.ptr(), no_follow.ptr()));
  // Not inherited by the processes this one starts (ChromeDriver): the lock
  // ends with this process.
  py::object descriptor = os.attr("open")(lock_file(number), flags, 0666);
  bool locked = false;
  try {
    locked = try_lock(descriptor);
  } catch (...) {
    os.attr("close")(descriptor);
    throw;
  }
  if (!locked) {
    os.attr("close")(descriptor);
    // Said in one line; it may pass once the other process ends.
    raise_said(PyExc_RuntimeError,
               py::str("another korvantis process is repricing through the browser at port {}: "
                       "only one repricer may work on a browser at a time")
                   .format(number));
  }
  descriptor_ = std::move(descriptor);
}

PortClaim::~PortClaim() {
  if (descriptor_.is_none()) return;
  try {
    unlock_and_close(descriptor_);
  } catch (py::error_already_set&) {
    // The process ending drops the lock in any case.
  }
}

}  // namespace korvantis

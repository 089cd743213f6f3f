#include "runtime/settings.hpp"

#include <initializer_list>

#include "runtime/namespace.hpp"

namespace korvantis {
namespace {

// Read through os.environ, the interpreter's own view of the environment: it
// is decoded as the interpreter decodes it (on Windows, from the wide-character
// environment, so that a path with any characters survives), and it sees
// changes made from Python.
py::str setting(const char* variable, const char* fallback) {
  py::object value = import_module("os").attr("environ").attr("get")(variable, "");
  if (!py::isinstance<py::str>(value) || py::len(value) == 0) return py::str(fallback);
  return py::reinterpret_borrow<py::str>(value);
}

}  // namespace

py::str listings_url() {
  return setting("KORVANTIS_LISTINGS_URL", "https://gameflip.com/zh/listings/onsale");
}

py::str chromedriver_path() {
  return setting("KORVANTIS_CHROMEDRIVER", "chromedriver.exe");
}

bool keep_going() {
  py::str value = setting("KORVANTIS_KEEP_GOING", "");
  if (py::len(value) == 0) return false;
  py::object word = value.attr("lower")();
  for (const char* yes : {"1", "true", "yes"}) {
    if (word.equal(py::str(yes))) return true;
  }
  PyErr_Format(PyExc_ValueError,
               "KORVANTIS_KEEP_GOING must be 1, true or yes to keep going after a failed "
               "cycle, or empty or unset not to; it is %R",
               value.ptr());
  throw py::error_already_set();
}

}  // namespace korvantis

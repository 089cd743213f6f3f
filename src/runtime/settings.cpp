#include "runtime/settings.hpp"

namespace korvantis {
namespace {

// Read through os.environ, the interpreter's own view of the environment: it
// is decoded as the interpreter decodes it (on Windows, from the wide-character
// environment, so that a path with any characters survives), and it sees
// changes made from Python.
py::str setting(const char* variable, const char* fallback) {
  py::object value = py::module_::import("os").attr("environ").attr("get")(variable, "");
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

}  // namespace korvantis

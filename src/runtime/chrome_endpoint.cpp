#include "runtime/chrome_endpoint.hpp"

#include "runtime/namespace.hpp"
#include "runtime/said.hpp"

namespace korvantis {
namespace {

constexpr const char* kNoChromeText =
    "no Chrome is listening on {0}; start it with: korvantis chrome --port {1} "
    "(or: chrome --remote-debugging-port={1}) and sign in";
// Long enough for Windows, which answers a connection to a closed port of its
// own after retrying for about two seconds.
constexpr double kConnectSeconds = 5;

// "HOST:PORT" as the texts (HOST, ":", PORT).
py::object host_and_port(py::handle address) { return py::str(address).attr("rpartition")(":"); }

}  // namespace

bool is_listening(py::handle address) {
  py::object parts = host_and_port(address);
  py::object port = parts[py::int_(2)];
  if (!port.attr("isdigit")().cast<bool>()) return true;
  try {
    import_module("socket")
        .attr("create_connection")(py::make_tuple(parts[py::int_(0)], py::int_(port)),
                                   kConnectSeconds)
        .attr("close")();
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_ConnectionRefusedError)) return false;
    // A port out of range is ChromeDriver's to refuse, as before this check.
    if (!error.matches(PyExc_OSError) && !error.matches(PyExc_OverflowError)) throw;
  }
  return true;
}

py::str no_chrome_line(py::handle address) {
  return py::str(kNoChromeText).format(address, host_and_port(address)[py::int_(2)]);
}

void raise_no_chrome(py::handle address) {
  raise_said(PyExc_ConnectionError, no_chrome_line(address));
}

}  // namespace korvantis

// One repricer per browser: a cycle claims the debugging port of the browser
// it works on, so that a second korvantis process started against the same
// browser is refused instead of driving the same tab.
#pragma once

#include <pybind11/pybind11.h>

namespace korvantis {

namespace py = pybind11;

// A lock held on a file named after the port in the temporary folder. The
// operating system drops the lock with the process that holds it, however
// the process ends, killed included. A port that is not text of digits
// reaches no browser and is not claimed.
class PortClaim {
 public:
  // Throws RuntimeError naming the port when another process holds it.
  explicit PortClaim(py::handle chrome_port);
  ~PortClaim();
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;

 private:
  py::object descriptor_;  // None when nothing was claimed
};

}  // namespace korvantis

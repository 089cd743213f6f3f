// SIGTERM as an exit that cleans up. By default SIGTERM ends the interpreter
// at once, without running a single handler or `finally` on its way, so a
// cycle cut short that way would leave its result workbook unwritten and its
// ChromeDriver running. While main runs, SIGTERM raises SystemExit instead,
// and a cycle ends the way it ends on Ctrl+C.
#pragma once

#include <pybind11/pybind11.h>

namespace korvantis {

namespace py = pybind11;

class TerminationAsExit {
 public:
  // Installs the handler when SIGTERM has the default one and this is the
  // thread that handles signals; leaves any other handler alone.
  explicit TerminationAsExit(py::handle module);
  // Puts back the default handler.
  ~TerminationAsExit();
  TerminationAsExit(const TerminationAsExit&) = delete;
  TerminationAsExit& operator=(const TerminationAsExit&) = delete;

 private:
  bool installed_ = false;
};

}  // namespace korvantis

// Ctrl+C and SIGTERM while main runs.
//
// By default SIGTERM ends the interpreter at once, without running a single
// handler or `finally` on its way, so a cycle cut short that way would leave
// its result workbook unwritten and its ChromeDriver running. While main runs,
// SIGTERM raises SystemExit instead, and a cycle ends the way it ends on
// Ctrl+C.
//
// Both signals raise their exception wherever the interpreter happens to be,
// and a library can lose it there: pandas writing a workbook, for one,
// sometimes swallows a KeyboardInterrupt whole, and the pass then runs on as if
// no key had been pressed. So the signal is also remembered, and the places
// where the work moves on (each row, main's wait) raise it again.
#pragma once

#include <pybind11/pybind11.h>

namespace korvantis {

namespace py = pybind11;

class StopSignals {
 public:
  // Installs the handlers, on the thread that handles signals, for the
  // signals that have the interpreter's own: Ctrl+C its KeyboardInterrupt,
  // SIGTERM the default. A handler the caller installed is left alone.
  explicit StopSignals(py::handle module);
  // Puts back the handlers it replaced and forgets any signal.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  bool replaced_interrupt_ = false;
  bool replaced_termination_ = false;
};

// Raises the exception of a signal that came while main runs, again: a lost
// one ends the work here; after one that was not lost the process is already
// on its way out and never gets here. Does nothing when no signal came.
void honour_stop_signal();

}  // namespace korvantis

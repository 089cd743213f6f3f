// Telling the seller what a cycle did: the record of its outcomes, the
// evidence of a failure, the summary line that ends it and the alert that
// goes with it. main1 begins a cycle's record, the pass fills it in, and main
// ends the cycle with it; the record belongs to the main run that asked for
// it, so a cycle run outside main (main1 or get_res called on their own)
// records nothing.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "runtime/outcomes.hpp"

namespace korvantis {

namespace py = pybind11;

struct CycleRecord;

// How the console writes a moment to come: the next cycle's start, the
// heartbeat's next ping.
inline constexpr const char* kMomentFormat = "%Y-%m-%d %H:%M:%S";

// The rows of a pass by where they stand at its end.
struct RowCounts {
  long by_outcome[kOutcomes] = {};
  long to_do = 0;  // rows the pass did not come to
  long other = 0;  // rows with a status korvantis does not know
};

// For main1: a new cycle begins; its record replaces the last one.
void begin_cycle();

// For the pass, as it begins: the heartbeat's service hears of the cycle's
// start where it takes a start signal. From the pass rather than from main1,
// so that what runs main1 without a pass (korvantis check) signals nothing a
// monitor would wait on.
void pass_begins();

// For the pass. Each goes into the record of the cycle under way, if main
// runs one.
void record_counts(py::handle res_path, const RowCounts& rows);
void record_ended_early(const std::string& reason);
// Saves the page the browser shows beside the result workbook, as a
// screenshot and HTML named by the cycle and the item, names the files on the
// console and keeps the screenshot for the cycle's alert. Never ends the
// pass: a failure is one console line.
void keep_evidence(py::handle module, py::handle driver, py::handle res_path, py::handle item);

// For main: the telling of one main run. It owns the record of the cycle
// under way from its making to its end, and reads the alert and heartbeat
// settings once.
class Telling {
 public:
  // Refuses with ImportError when alerts are asked for but cannot be sent.
  explicit Telling(py::handle module);
  ~Telling();
  Telling(const Telling&) = delete;
  Telling& operator=(const Telling&) = delete;

  // The end of a cycle whose error did not end main: its summary line, its alert
  // when one is due, and its heartbeat. `error` is the cycle's failure, if it
  // failed; `job` the timer's job of the next cycle, None when none follows.
  // Nothing when no cycle began since the last end.
  void end_cycle(py::handle begun, py::handle job, const py::error_already_set* error);
  // A cycle whose error ends main: the seller is told when its pass ended
  // early, since that is a reason korvantis could name, and the heartbeat
  // says the cycle failed unless an interrupt or an exit ended it.
  void end_last_cycle(py::handle begun, const py::error_already_set& error);
  // The start of a cycle, for the heartbeat.
  void cycle_begins() const;

 private:
  py::handle module_;
  bool every_cycle_;
  // Whether the line of when the heartbeat's pings come was said: after the
  // first cycle, whose duration it is measured by.
  bool pings_said_ = false;
  // KORVANTIS_HEARTBEAT as read at the start; None for no heartbeat.
  py::object heartbeat_;
  // The cycle under way; null before main1 begins one and after its end.
  std::unique_ptr<CycleRecord> record_;
};

}  // namespace korvantis

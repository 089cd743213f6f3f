// Telling the seller what a cycle did: the record of its outcomes, the
// evidence of a failure, the summary line that ends it and the alert that
// goes with it. main1 begins a cycle's record, the pass fills it in, and main
// ends the cycle with it; the record belongs to the main run that asked for
// it, so a cycle run outside main (main1 or get_res called on their own)
// records nothing.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvantis {

namespace py = pybind11;

// What one cycle did. Plain C++ values, so that it may outlive the cycle's
// Python objects.
struct CycleRecord {
  // The result workbook's file name; empty until the pass counts its rows.
  std::string cycle;
  // Rows per outcome, in the order the outcomes are told, outcomes without
  // rows left out.
  std::vector<std::pair<std::string, long>> counts;
  long given_up = 0;
  // Why the pass ended before every row was done; empty when it ran to its end.
  std::string ended_early;
  // The screenshot of the last page kept as evidence; empty when none was.
  std::string screenshot;
};

// For main1: a new cycle begins; its record replaces the last one.
void begin_cycle();

// For the pass. Each goes into the record of the cycle under way, if main
// runs one.
void record_counts(py::handle res_path, std::vector<std::pair<std::string, long>> counts,
                   long given_up);
void record_ended_early(const std::string& reason);
// Saves the page the browser shows beside the result workbook, as a
// screenshot and HTML named by the cycle and the item, names the files on the
// console and keeps the screenshot for the cycle's alert. Never ends the
// pass: a failure is one console line.
void keep_evidence(py::handle module, py::handle driver, py::handle res_path, py::handle item);

// For main: the telling of one main run. It owns the record of the cycle
// under way from its making to its end, and reads the alert settings once.
class Telling {
 public:
  // Refuses with ImportError when alerts are asked for but cannot be sent.
  explicit Telling(py::handle module);
  ~Telling();
  Telling(const Telling&) = delete;
  Telling& operator=(const Telling&) = delete;

  // The end of a cycle that main goes on after: its summary line, and its
  // alert when one is due. `error` is the cycle's failure, if it failed.
  // Nothing when no cycle began since the last end.
  void end_cycle(py::handle begun, py::handle job, const py::error_already_set* error);
  // A cycle whose error ends main: the seller is told when its pass ended
  // early, since that is a reason korvantis could name.
  void end_last_cycle(py::handle begun, const py::error_already_set& error);

 private:
  std::optional<CycleRecord> take();

  py::handle module_;
  bool every_cycle_;
  std::optional<CycleRecord> record_;
};

}  // namespace korvantis

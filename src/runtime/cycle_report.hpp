// What a cycle leaves behind for its end: the pass fills it in, and main
// reads it to print the cycle's summary line and to tell the seller. Plain
// C++ values only, since it outlives every cycle.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvantis {

struct CycleReport {
  // The result workbook's file name; empty until the pass begins.
  std::string cycle;
  // Rows per outcome, in the order of the outcomes, outcomes without rows left out.
  std::vector<std::pair<std::string, long>> counts;
  long given_up = 0;
  // Why the pass ended before every row was done; empty when it ran to its end.
  std::string ended_early;
  // The screenshot of the last page kept as evidence; empty when none was.
  std::string screenshot;
};

// Starts the report of a new cycle, replacing the last one.
void begin_cycle_report();
// The report of the cycle under way, for the pass to fill in.
CycleReport& cycle_report();
// The report of the cycle begun since the last call, if one was; forgets it.
std::optional<CycleReport> take_cycle_report();

}  // namespace korvantis

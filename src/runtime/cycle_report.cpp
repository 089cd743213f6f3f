/*
 * One static slot holds the report: beginning empties it and marks it begun, cycle_report lends
 * it, and taking moves it out and resets the slot, so a second take gets nothing.
 */
#include "runtime/cycle_report.hpp"

namespace korvantis {
namespace {

struct Slot {
  bool begun = false;
  CycleReport report;
};

Slot& slot() {
  static Slot held;
  return held;
}

}  // namespace

void begin_cycle_report() {
  slot() = Slot{true, {}};
}

CycleReport& cycle_report() {
  return slot().report;
}

std::optional<CycleReport> take_cycle_report() {
  Slot taken = std::exchange(slot(), Slot{});
  if (!taken.begun) return std::nullopt;
  return std::move(taken.report);
}

}  // namespace korvantis

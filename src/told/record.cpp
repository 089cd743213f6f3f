// The record of the cycle under way, owned by the main run that asked for it.
#include "told/record.hpp"

#include <utility>

#include "runtime/lasting_state.hpp"
#include "runtime/namespace.hpp"
#include "runtime/settings.hpp"
#include "told/evidence.hpp"
#include "told/heartbeat.hpp"
#include "told/notify.hpp"

namespace korvantis {
namespace {

// Yields the record held in the slot that a live Telling registered; null when no Telling exists
// (a cycle run outside main) or before begin_cycle fills the slot, so each recording function
// below then does nothing.
CycleRecord* under_way() {
  std::unique_ptr<CycleRecord>* slot = lasting_state().cycle_record;
  return slot ? slot->get() : nullptr;
}

}  // namespace

// Replaces the previous record with an empty one, so the last cycle's counts, reason and
// screenshot never carry into the new one.
void begin_cycle() {
  std::unique_ptr<CycleRecord>* slot = lasting_state().cycle_record;
  if (slot) *slot = std::make_unique<CycleRecord>();
}

void pass_begins() {
  if (const Telling* telling = lasting_state().telling) telling->cycle_begins();
}

void record_counts(py::handle res_path, const RowCounts& rows) {
  CycleRecord* record = under_way();
  if (!record) return;
  // Only the file name is kept, e.g. "/runs/res_1.xlsx" gives "res_1.xlsx".
  record->cycle = py::str(import_module("os.path").attr("basename")(res_path));
  record->rows = rows;
}

void record_ended_early(const std::string& reason) {
  if (CycleRecord* record = under_way()) record->ended_early = reason;
}

// The evidence is saved even with no record under way; only keeping the screenshot path depends on
// one.
void keep_evidence(py::handle module, py::handle driver, py::handle res_path, py::handle item) {
  py::object screenshot = save_evidence(module, driver, res_path, item);
  CycleRecord* record = under_way();
  if (record && !screenshot.is_none()) record->screenshot = py::str(screenshot);
}

// check_notifications runs before lasting_state points at this object: if it throws, no destructor
// runs, and pointers set earlier would be left dangling.
Telling::Telling(py::handle module) : module_(module) {
  check_notifications();
  every_cycle_ = notify_every_cycle();
  heartbeat_ = heartbeat_address();
  lasting_state().cycle_record = &record_;
  lasting_state().telling = this;
}

// Clearing both pointers makes later recording calls find null instead of a destroyed Telling or
// record.
Telling::~Telling() {
  lasting_state().cycle_record = nullptr;
  lasting_state().telling = nullptr;
}

void Telling::cycle_begins() const {
  if (!heartbeat_.is_none()) send_heartbeat_start(module_, heartbeat_);
}

}  // namespace korvantis

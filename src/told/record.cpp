// The record of the cycle under way, owned by the main run that asked for it.
#include "told/evidence.hpp"
#include "told/notify.hpp"
#include "told/told.hpp"

#include "runtime/namespace.hpp"
#include "runtime/settings.hpp"

namespace korvantis {
namespace {

// The record slot of the main run whose cycles are recorded; none outside main.
std::optional<CycleRecord>* owner = nullptr;

CycleRecord* under_way() {
  return owner && *owner ? &**owner : nullptr;
}

}  // namespace

void begin_cycle() {
  if (owner) owner->emplace();
}

void record_counts(py::handle res_path, std::vector<std::pair<std::string, long>> counts,
                   long given_up) {
  CycleRecord* record = under_way();
  if (!record) return;
  record->cycle = py::str(import_module("os.path").attr("basename")(res_path));
  record->counts = std::move(counts);
  record->given_up = given_up;
}

void record_ended_early(const std::string& reason) {
  if (CycleRecord* record = under_way()) record->ended_early = reason;
}

void keep_evidence(py::handle module, py::handle driver, py::handle res_path, py::handle item) {
  py::object screenshot = save_evidence(module, driver, res_path, item);
  CycleRecord* record = under_way();
  if (record && !screenshot.is_none()) record->screenshot = py::str(screenshot);
}

Telling::Telling(py::handle module) : module_(module) {
  check_notifications();
  every_cycle_ = notify_every_cycle();
  owner = &record_;
}

Telling::~Telling() {
  owner = nullptr;
}

std::optional<CycleRecord> Telling::take() {
  return std::exchange(record_, std::nullopt);
}

}  // namespace korvantis

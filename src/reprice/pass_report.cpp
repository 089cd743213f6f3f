// The pass's outcome counts, for the summary line and the alerts of its cycle.
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "reprice/steps.hpp"
#include "told/told.hpp"

namespace korvantis {
namespace {

// Each outcome of a row, by its `sign2`, in the order the counts are told.
// A new status needs a line here.
struct OutcomeName {
  int status;
  const char* name;
};
constexpr OutcomeName kStatusNames[] = {
    {kNoExactTitle, "no exact title"}, {kNotFound, "not found"}, {kBadSign, "invalid sign"},
    {kBadPrice, "invalid band"},       {kGivenUp, "given up"},
    {kUnconfirmed, "unconfirmed"},
};
constexpr const char* kRepricedName = "repriced";
constexpr const char* kRehearsedName = "dry run";
constexpr const char* kToDoName = "to do";
// Slots of the counts: repriced, the statuses in order, to do, anything else.
constexpr std::size_t kStatusSlots = std::size(kStatusNames);
constexpr std::size_t kToDoSlot = kStatusSlots + 1;
constexpr std::size_t kOtherSlot = kStatusSlots + 2;
constexpr const char* kOtherName = "other";

std::size_t status_slot(py::handle sign2) {
  for (std::size_t n = 0; n < kStatusSlots; ++n) {
    if (sign2.equal(py::int_(kStatusNames[n].status))) return n + 1;
  }
  return kOtherSlot;
}

std::size_t slot_of(py::handle sign2, py::handle modified) {
  if (modified.equal(py::int_(1))) return 0;
  if (sign2.equal(py::int_(0))) return kToDoSlot;
  return status_slot(sign2);
}

const char* name_of(std::size_t slot, Mode mode) {
  if (slot == 0) return mode == Mode::live ? kRepricedName : kRehearsedName;
  if (slot <= kStatusSlots) return kStatusNames[slot - 1].name;
  return slot == kToDoSlot ? kToDoName : kOtherName;
}

}  // namespace

void report_outcomes(py::handle df, Mode mode, py::handle res_path) {
  long counts[kOtherSlot + 1] = {};
  py::object sign2 = df["sign2"].attr("tolist")();
  py::object modified = df["modified"].attr("tolist")();
  for (py::handle pair : import_module("builtins").attr("zip")(sign2, modified)) {
    ++counts[slot_of(pair[py::int_(0)], pair[py::int_(1)])];
  }
  std::vector<std::pair<std::string, long>> told;
  for (std::size_t slot = 0; slot <= kOtherSlot; ++slot) {
    if (counts[slot] > 0) told.emplace_back(name_of(slot, mode), counts[slot]);
  }
  record_counts(res_path, std::move(told), counts[status_slot(py::int_(static_cast<int>(kGivenUp)))]);
}

}  // namespace korvantis

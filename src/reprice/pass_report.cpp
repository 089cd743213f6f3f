// The pass's rows by where they stand at its end, for the summary line and
// the alerts of its cycle.
#include "reprice/steps.hpp"
#include "told/told.hpp"

namespace korvantis {
namespace {

// The outcome each status of `sign2` tells. A row without a name gets the
// status of an invalid band: its name cell tells the two apart.
struct StatusOutcome {
  int status;
  Outcome outcome;
};
constexpr StatusOutcome kStatusOutcomes[] = {
    {kNoExactTitle, Outcome::no_exact_title}, {kNotFound, Outcome::not_found},
    {kBadSign, Outcome::invalid_sign},        {kBadPrice, Outcome::invalid_band},
    {kGivenUp, Outcome::given_up},            {kUnconfirmed, Outcome::unconfirmed},
};

long* slot_of(RowCounts& rows, Outcome outcome) {
  return &rows.by_outcome[static_cast<std::size_t>(outcome)];
}

// Where the row stands: repriced (in a dry run: rehearsed), to do, the
// outcome of its status, or other.
long* slot_of(RowCounts& rows, py::handle record, Mode mode) {
  py::object modified = record.attr("modified");
  if (modified.equal(py::int_(1))) {
    return slot_of(rows, mode == Mode::live ? Outcome::repriced : Outcome::dry_run);
  }
  py::object sign2 = record.attr("sign2");
  if (sign2.equal(py::int_(0))) return &rows.to_do;
  for (const auto& [status, outcome] : kStatusOutcomes) {
    if (!sign2.equal(py::int_(status))) continue;
    const bool nameless = name_text(py::getattr(record, "name", py::none())).is_none();
    if (outcome == Outcome::invalid_band && nameless) return slot_of(rows, Outcome::invalid_name);
    return slot_of(rows, outcome);
  }
  return &rows.other;
}

}  // namespace

void report_outcomes(py::handle df, Mode mode, py::handle res_path) {
  RowCounts rows;
  for (py::handle record : df.attr("itertuples")()) ++*slot_of(rows, record, mode);
  record_counts(res_path, rows);
}

}  // namespace korvantis

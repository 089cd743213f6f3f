// The end of a cycle as the seller hears of it: the summary line on the
// console, the alert whose title says what happened, and the heartbeat.
#include <cstddef>
#include <memory>
#include <utility>

#include "runtime/namespace.hpp"
#include "told/heartbeat.hpp"
#include "told/notify.hpp"
#include "told/record.hpp"

namespace korvantis {
namespace {

// The line that ends every cycle: rows per outcome, how long the cycle took,
// when the next one starts.
constexpr const char* kSummaryText = "本轮小结:";
constexpr const char* kTookText = "用时 ";
constexpr const char* kNextCycleText = "下一轮 ";
constexpr const char* kNoCountsText = "no counts: the pass did not end";
constexpr const char* kNoRowsText = "no rows";
// What an alert says happened, most pressing first: each cycle gets the one
// alert of the first that applies.
constexpr const char* kFailedTitle = "korvantis: a cycle failed";
constexpr const char* kEndedEarlyTitle = "korvantis: a pass ended early";
constexpr const char* kGivenUpTitle = "korvantis: rows given up";
constexpr const char* kDoneTitle = "korvantis: a cycle ended";
constexpr const char* kNoNextCycleText = "none, korvantis ends";

constexpr const char* kToDoName = "to do";
constexpr const char* kOtherName = "other";

// Rows per outcome, in the order of the outcomes, then the rows still to do
// and any others; what has no rows is left out.
py::str counts_text(const CycleRecord& record) {
  if (!record.rows) return py::str(kNoCountsText);
  py::list parts;
  const auto add = [&](const char* name, long rows) {
    if (rows > 0) parts.append(py::str("{} {}").format(name, rows));
  };
  for (std::size_t outcome = 0; outcome < kOutcomes; ++outcome)
    add(outcome_name(static_cast<Outcome>(outcome)), record.rows->by_outcome[outcome]);
  add(kToDoName, record.rows->to_do);
  add(kOtherName, record.rows->other);
  if (py::len(parts) == 0) return py::str(kNoRowsText);
  return py::str(", ").attr("join")(parts);
}

long rows_given_up(const CycleRecord& record) {
  if (!record.rows) return 0;
  return record.rows->by_outcome[static_cast<std::size_t>(Outcome::given_up)];
}

// The time since `begun` in whole seconds, a timedelta.
py::object whole_duration(py::handle module, py::handle begun) {
  py::object took = checked(PyNumber_Subtract(now(module).ptr(), begun.ptr()));
  py::object fraction = global(module, "datetime")
                            .attr("timedelta")(py::arg("microseconds") = took.attr("microseconds"));
  return checked(PyNumber_Subtract(took.ptr(), fraction.ptr()));
}

// Whole seconds: "0:01:23".
py::str duration_text(py::handle module, py::handle begun) {
  return py::str(whole_duration(module, begun));
}

// The title of the cycle's alert; None when the seller need not be told.
py::object alert_title(const CycleRecord& record, const py::error_already_set* error,
                       bool every_cycle) {
  if (error) return py::str(kFailedTitle);
  if (!record.ended_early.empty()) return py::str(kEndedEarlyTitle);
  if (rows_given_up(record) > 0) return py::str(kGivenUpTitle);
  if (every_cycle) return py::str(kDoneTitle);
  return py::none();
}

// Why the cycle went wrong: why its pass ended early, else its error; None
// for a cycle that went right.
py::object reason_text(const CycleRecord& record, const py::error_already_set* error) {
  if (!record.ended_early.empty()) return py::str(record.ended_early);
  if (error) return describe(*error);
  return py::none();
}

void alert(py::handle module, const py::str& title, const CycleRecord& record,
           const py::error_already_set* error, py::handle took, py::handle next) {
  py::list lines;
  lines.append(title);
  if (!record.cycle.empty()) lines.append(py::str("cycle: ") + py::str(record.cycle));
  lines.append(py::str("rows: ") + counts_text(record));
  py::object reason = reason_text(record, error);
  if (!reason.is_none()) lines.append(py::str("reason: ") + reason);
  lines.append(py::str("took: {}; next cycle: {}").format(took, next));
  Alert message{title, py::str("\n").attr("join")(lines)};
  if (!record.screenshot.empty()) message.attachment = py::str(record.screenshot);
  send_alert(module, message);
}

}  // namespace

void Telling::end_cycle(py::handle begun, py::handle job, const py::error_already_set* error) {
  const std::unique_ptr<CycleRecord> record = std::move(record_);
  if (!record) return;
  py::object took_whole = whole_duration(module_, begun);
  py::str took(took_whole);
  py::object next = job.is_none() ? py::str(kNoNextCycleText)
                                  : job.attr("next_run").attr("strftime")(kMomentFormat);
  print_line(module_, py::make_tuple(kSummaryText, counts_text(*record), py::str(kTookText) + took,
                                     py::str(kNextCycleText) + next));
  py::object title = alert_title(*record, error, every_cycle_);
  if (!title.is_none()) alert(module_, title, *record, error, took, next);
  if (!heartbeat_.is_none()) {
    send_heartbeat(module_, heartbeat_, error ? reason_text(*record, error) : py::none());
    // After the last cycle of a bounded run no ping follows: nothing to expect.
    if (!pings_said_ && !job.is_none()) say_when_pings_come(module_, heartbeat_, took_whole, job);
    pings_said_ = true;
  }
}

void Telling::end_last_cycle(py::handle begun, const py::error_already_set& error) {
  const std::unique_ptr<CycleRecord> record = std::move(record_);
  if (!record) return;
  if (!record->ended_early.empty()) {
    alert(module_, py::str(kEndedEarlyTitle), *record, &error, duration_text(module_, begun),
          py::str(kNoNextCycleText));
  }
  if (!heartbeat_.is_none() && error.matches(PyExc_Exception)) {
    send_heartbeat(module_, heartbeat_, reason_text(*record, &error));
  }
}

}  // namespace korvantis

// get_res(): the repricing pass. Sweeps over the work table until no row is
// left to do, working each row under the row guard and writing the result
// workbook after every change of a row's status.
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reprice/history.hpp"
#include "reprice/page_contract.hpp"
#include "reprice/reprice.hpp"
#include "reprice/steps.hpp"
#include "runtime/chrome_endpoint.hpp"
#include "runtime/guard.hpp"
#include "runtime/said.hpp"
#include "runtime/settings.hpp"
#include "runtime/stop_signals.hpp"
#include "told/told.hpp"

namespace korvantis {
namespace {

// Lines of get_res's traceback entry, one per step that can fail outside the
// row guard.
enum GetResLine : int {
  kCount = 2,
  kSweep = 3,
  kRow = 4,
  kFinalWrite = 5,
  kPassEnded = 6,
};

const char* const kValidSigns[] = {"-", "+", "+-", "-+"};

bool is_valid_sign(py::handle sign) {
  for (const char* valid : kValidSigns) {
    if (sign.equal(py::str(valid))) return true;
  }
  return false;
}

// Rows with a status, and rows already repriced, are passed over.
bool is_done(const Row& row) {
  return row.modified.equal(py::int_(1)) || row.sign2.not_equal(py::int_(0));
}

// The history line of a row's outcome, with the row's band where it has one.
HistoryLine outcome_line(Outcome outcome, const Row& row, const Band* band = nullptr) {
  HistoryLine line{outcome, row.name};
  if (band) {
    line.low = band->low;
    line.high = band->top;
  }
  return line;
}

// Runs `work`; returns the Python error it ended with, if any.
template <class Work>
std::optional<py::error_already_set> attempt(Work&& work) {
  if (shielded(std::forward<Work>(work))) return std::nullopt;
  return py::error_already_set();
}

// Ordinary errors end a row's attempt; an interrupt or an exit ends the pass.
void rethrow_unless_ordinary(py::error_already_set& error) {
  if (error.matches(PyExc_Exception)) return;
  error.restore();
  throw py::error_already_set();
}

// The address of the browser the session is attached to; None for a session
// that names none.
py::object debugger_address(const Session& session) {
  py::object capabilities = py::getattr(session.driver(), "capabilities", py::none());
  if (!py::isinstance<py::dict>(capabilities)) return py::none();
  py::object options = capabilities.attr("get")("goog:chromeOptions");
  if (!py::isinstance<py::dict>(options)) return py::none();
  return options.attr("get")("debuggerAddress");
}

// A browser that closed mid-pass fails every row at once: after a failed
// attempt, a browser no longer listening ends the pass with the line that
// says how to start it.
std::optional<PassEnded> browser_gone(const Session& session) {
  py::object address = debugger_address(session);
  if (address.is_none() || is_listening(address)) return std::nullopt;
  return PassEnded{.reason = no_chrome_line(address).cast<std::string>(), .browser_gone = true};
}

// A change confirmed but not seen through (the dialog never closed, the
// browser was lost, an interrupt came while waiting): the marketplace may or
// may not have taken it. Its line says so, with the price typed, and the row
// gets a status of its own, so that this pass gives its listings no further
// price. An interrupt goes on once the status is set; the pass writes the
// table for it.
void leave_unconfirmed(const Session& session, const WorkTable& table, History& history,
                       const Row& row, HistoryLine line, py::error_already_set& error) {
  table.set(row.index, "sign2", kUnconfirmed);
  line.outcome = Outcome::unconfirmed;
  line.detail = describe(error);
  history.add(line);
  session.print(py::make_tuple(page::kUnconfirmedText, line.item, line.price, line.detail));
  rethrow_unless_ordinary(error);
  table.write();
}

// The bulk change of the current page. Its line goes into the history as
// `sent` just before the confirm, and with its outcome once the page has
// shown the change through, the dialog closed after the confirm; a dry run
// only draws the price. False when the change was not seen through, which
// ends the row's work with its status set.
bool change_price(const Session& session, const WorkTable& table, History& history, Mode mode,
                  const Row& row, const Band& band, int page_number, const Scan& scan) {
  const bool live = mode == Mode::live;
  HistoryLine line = outcome_line(live ? Outcome::repriced : Outcome::dry_run, row, &band);
  line.page = py::int_(page_number);
  line.listings = py::int_(scan.listings);
  line.was = was_field(scan.prices);
  if (!live) {
    line.price = draw_price(session.module(), band);
    history.add(line);
    return true;
  }
  // An error up to the confirm ends the attempt as any other: nothing was
  // applied. From the click on, the marketplace may take the change, even
  // when the click itself fails with the browser.
  line.price = type_price(session, band);
  py::object confirm = session.find(page::kConfirmButton);
  py::object dialog = session.find(page::kDialog);
  history.add_sent(line);
  if (auto error = attempt([&] {
        session.click(confirm);
        wait_until_dialog_closed(session, dialog);
      })) {
    leave_unconfirmed(session, table, history, row, line, *error);
    return false;
  }
  history.add(line);
  return true;
}

// How a row ends without a price change: its console line (naming the item
// or not), its status, its outcome in the history (with the row's band or
// not) and the pause before the result workbook is written.
struct Ending {
  const char* text;
  Status status;
  Outcome outcome;
  bool names_item;
  bool with_band;
  double pause;
};
// Nothing to search for: an empty cell would search for every listing, or
// for "nan".
constexpr Ending kNoName{.text = page::kBadPriceText,
                         .status = kBadPrice,
                         .outcome = Outcome::invalid_name,
                         .names_item = false,
                         .with_band = false,
                         .pause = 0};
constexpr Ending kBadSignEnding{.text = page::kBadSignText,
                                .status = kBadSign,
                                .outcome = Outcome::invalid_sign,
                                .names_item = false,
                                .with_band = false,
                                .pause = 0};
// A band with an empty or absurd end would have the engine type it as a price.
constexpr Ending kBadBand{.text = page::kBadPriceText,
                          .status = kBadPrice,
                          .outcome = Outcome::invalid_band,
                          .names_item = false,
                          .with_band = true,
                          .pause = 0};
constexpr Ending kNotFoundEnding{.text = page::kNotFoundText,
                                 .status = kNotFound,
                                 .outcome = Outcome::not_found,
                                 .names_item = true,
                                 .with_band = true,
                                 .pause = page::kPauseAfterNotFound};
constexpr Ending kNoExactTitleEnding{.text = page::kNoExactTitleText,
                                     .status = kNoExactTitle,
                                     .outcome = Outcome::no_exact_title,
                                     .names_item = true,
                                     .with_band = true,
                                     .pause = page::kPauseAfterNoExactTitle};

// Ends the row as `ending` says. Its outcome goes into the history before
// the result workbook is written: a failed write does not keep it out.
void end_row(const Session& session, const WorkTable& table, History& history,
             const Ending& ending, const Row& row, const Band& band) {
  if (ending.names_item) {
    session.print(py::make_tuple(ending.text, row.name));
  } else {
    session.print(py::str(ending.text));
  }
  table.set(row.index, "sign2", ending.status);
  history.add(outcome_line(ending.outcome, row, ending.with_band ? &band : nullptr));
  if (ending.pause > 0) session.pause(ending.pause);
  table.write();
}

// The ending of a row that cannot be searched for; none for one that can.
const Ending* unworkable(const Row& row, const Band& band) {
  if (row.name.is_none()) return &kNoName;
  if (!is_valid_sign(row.sign)) return &kBadSignEnding;
  if (!is_valid(row, band)) return &kBadBand;
  return nullptr;
}

// How the work on a row's result pages ended: the row's ending (none when
// it is done: repriced, or left unconfirmed), or the end of the whole pass.
struct PagesWorked {
  const Ending* ending = nullptr;
  std::optional<PassEnded> pass_ended;
};

// Changes the price of the item's listings on every result page of its
// search. Each page is checked to be on the seller's site before anything is
// ticked on it: the search or the pager may have led elsewhere.
PagesWorked change_every_page(const Session& session, const WorkTable& table, History& history,
                              Mode mode, const Row& row, const Band& band,
                              py::handle listings_url, PagesSeen& seen) {
  bool exist = false;
  int page_number = 0;
  do {
    ++page_number;
    if (auto ended = check_still_on_site(session, listings_url, seen)) {
      return {.ending = nullptr, .pass_ended = ended};
    }
    if (const Scan scan = scan_page(session, row, mode); scan.listings > 0) {
      if (!change_price(session, table, history, mode, row, band, page_number, scan)) {
        return {};
      }
      exist = true;
    }
  } while (turn_page(session));
  if (!exist) return {.ending = &kNoExactTitleEnding, .pass_ended = std::nullopt};
  session.pause(page::kPauseBeforeRepriced);
  table.set(row.index, "modified", 1);
  table.write();
  return {};
}

// Works the row: the end of the whole pass when it met a page no row can
// succeed on. A row with an outcome is passed over.
std::optional<PassEnded> work_row(const Session& session, const WorkTable& table,
                                  History& history, Mode mode, py::handle listings_url,
                                  py::handle record, PagesSeen& seen) {
  const Row row = read_row(record);
  if (is_done(row)) return std::nullopt;
  const Band band = band_for(row);
  const Ending* ending = unworkable(row, band);
  if (!ending) {
    const Searched searched = search(session, listings_url, row, seen);
    if (searched.ended) return searched.ended;
    seen.checked = true;
    if (!searched.found) {
      ending = &kNotFoundEnding;
    } else {
      PagesWorked worked =
          change_every_page(session, table, history, mode, row, band, listings_url, seen);
      if (worked.pass_ended) return worked.pass_ended;
      ending = worked.ending;
    }
  }
  if (ending) end_row(session, table, history, *ending, row, band);
  return std::nullopt;
}

// Keeps the page the browser shows as evidence, for the cycle's alert too.
void keep_page(const Session& session, const WorkTable& table, py::handle item) {
  keep_evidence(session.module(), session.driver(), table.path(), item);
}

// A row that fails on every attempt would keep the pass running for ever:
// after its last attempt it gets a status of its own.
void give_up(const Session& session, const WorkTable& table, History& history, py::handle record,
             const py::error_already_set& error) {
  table.set(record.attr("Index"), "sign2", kGivenUp);
  py::object name = name_text(py::getattr(record, "name", py::none()));
  py::str reason = describe(error);
  session.print(py::make_tuple(page::kGivenUpText, name, reason));
  keep_page(session, table, name);
  history.add({.outcome = Outcome::given_up, .item = name, .detail = reason});
  table.write();
}

// Said at once, so that a seller watching sees why the row is being retried.
void report_failed_attempt(const Session& session, py::handle record,
                           const py::error_already_set& error) {
  py::object name = name_text(py::getattr(record, "name", py::none()));
  session.print(py::make_tuple(page::kAttemptFailedText, name, describe(error)));
}

// One line for each name on more than one row, with the number of rows. The
// rows are worked as any others: each one reprices the item's listings.
void report_repeated_names(const Session& session, py::handle df) {
  py::dict rows_by_name;
  for (py::handle record : df.attr("itertuples")()) {
    py::object name = name_text(record.attr("name"));
    if (name.is_none()) continue;
    py::object rows = rows_by_name.attr("get")(name, 0);
    rows_by_name[name] = rows + py::int_(1);
  }
  for (auto [name, rows] : rows_by_name) {
    if (rows > py::int_(1)) session.print(py::make_tuple(page::kRepeatedNameText, name, rows));
  }
}

// Rows given up one after another for the same kind of error, next to each
// other in the table within one sweep: a page that fails every row the same
// way, where going on would only repeat it. Any other row between them (one
// worked, passed over as done, or failing short of its last attempt) breaks
// the streak, so that rows failing on their own among rows that work, which
// reach their last attempt in the same sweep, never add up to a stop.
class GivenUpStreak {
 public:
  // Counts a row given up for `error`; true when the pass should end.
  bool add(const py::error_already_set& error) {
    std::string kind = py::str(py::type::handle_of(error.value()).attr("__name__"));
    rows_ = kind == kind_ ? rows_ + 1 : 1;
    kind_ = std::move(kind);
    return rows_ == page::kGivenUpInARow;
  }
  void reset() { rows_ = 0; }
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
  int rows_ = 0;
};

void stop_early(const Session& session, const GivenUpStreak& streak) {
  session.print(py::make_tuple(page::kStoppedEarlyText, streak.kind(), page::kGivenUpInARow));
  record_ended_early(
      py::str("{} rows in a row given up for {}").format(page::kGivenUpInARow, streak.kind()));
}

// Sweeps over the table until no row is left to do, or until rows given up
// in a row end the pass early; why the pass ended when a row's search found
// a page no row can succeed on.
std::optional<PassEnded> sweep_until_done(const Session& session, const WorkTable& table, History& history, Mode mode,
                      py::handle df, py::handle listings_page, Trace& trace) {
  trace.at(kCount);
  py::object to_do = table.rows_to_do();
  session.print(to_do);
  report_repeated_names(session, df);
  // Failed attempts of each row, by its position in the table.
  std::vector<int> failures;
  PagesSeen seen;
  GivenUpStreak streak;
  while (to_do > py::int_(0)) {
    trace.at(kSweep);
    streak.reset();
    std::size_t position = 0;
    for (py::handle record : df.attr("itertuples")()) {
      if (failures.size() <= position) failures.resize(position + 1);
      trace.at(kRow);
      // A Ctrl+C or SIGTERM that a library swallowed during the last row.
      honour_stop_signal();
      std::optional<PassEnded> ended;
      auto error = attempt([&] {
        ended = work_row(session, table, history, mode, listings_page, record, seen);
      });
      if (ended) {
        keep_page(session, table, py::getattr(record, "name", py::none()));
        return ended;
      }
      if (!error) {
        streak.reset();
      } else {
        rethrow_unless_ordinary(*error);
        if (auto gone = browser_gone(session)) return gone;
        report_failed_attempt(session, record, *error);
        if (++failures[position] < page::kAttemptsPerRow) {
          streak.reset();
        } else {
          // The status is set in memory first: if this write fails too, the
          // next one that succeeds carries it.
          if (auto write_error =
                  attempt([&] { give_up(session, table, history, record, *error); })) {
            rethrow_unless_ordinary(*write_error);
          }
          if (streak.add(*error)) {
            stop_early(session, streak);
            return std::nullopt;
          }
        }
      }
      trace.at(kSweep);
      ++position;
    }
    trace.at(kCount);
    to_do = table.rows_to_do();
    session.print(to_do);
  }
  return std::nullopt;
}

bool is_interrupt(const py::error_already_set& error) {
  return error.matches(PyExc_KeyboardInterrupt) || error.matches(PyExc_SystemExit);
}

py::object run_get_res(py::handle module, const Bound<11>& args, Trace& trace) {
  // The listings page comes from its setting at every pass: `start_url` and
  // `domain` are carried for callers but change nothing.
  const auto& [pic_wait, start_url, s_date, e_date, df, key_words, res_path, a_list_num, domain,
               driver, handles] = args;
  const WorkTable table(module, df, res_path);
  const Session session(module, driver);
  const CycleSettings settings = settings_in_force();
  const py::str& listings_page = settings.listings_url;
  const Mode mode = settings.dry_run ? Mode::dry_run : Mode::live;
  History history(module, res_path, settings);
  table.remove_stale_drafts();

  try {
    const std::optional<PassEnded> ended =
        sweep_until_done(session, table, history, mode, df, listings_page, trace);
    // A pass that ended leaves every row not done yet to do; the result
    // workbook says so, and the pass raises why once it is written.
    if (ended) record_ended_early(ended->reason);
    report_outcomes(df, mode, res_path);
    trace.at(kFinalWrite);
    table.write_last();
    if (ended) {
      trace.at(kPassEnded);
      // Each reason says what to do (start Chrome, sign in, update korvantis).
      raise_said(ended->browser_gone ? PyExc_ConnectionError : PyExc_RuntimeError,
                 py::str(ended->reason));
    }
  } catch (py::error_already_set& error) {
    // Ctrl+C or an exit ends the pass; the result workbook gets every status
    // set so far before it does.
    if (is_interrupt(error)) table.write_after_interrupt();
    throw;
  }
  return py::none();
}

}  // namespace

py::object name_text(py::handle cell) {
  if (cell.is_none()) return py::none();
  if (PyUnicode_Check(cell.ptr())) {
    if (py::str(cell).attr("strip")().equal(py::str(""))) return py::none();
    return py::reinterpret_borrow<py::object>(cell);
  }
  if (PyBool_Check(cell.ptr())) return py::str(cell.ptr() == Py_True ? "TRUE" : "FALSE");
  if (PyFloat_Check(cell.ptr())) {
    const double number = PyFloat_AsDouble(cell.ptr());
    if (std::isnan(number)) return py::none();
    if (std::isfinite(number) && std::trunc(number) == number) {
      return py::str(checked(PyLong_FromDouble(number)));
    }
    return py::repr(py::float_(number));
  }
  // Whole numbers, numpy's included.
  if (PyIndex_Check(cell.ptr())) return py::str(checked(PyNumber_Index(cell.ptr())));
  return py::str(cell);
}

Row read_row(py::handle record) {
  return {record.attr("Index"),  name_text(record.attr("name")), record.attr("price"),
          record.attr("sign"),   record.attr("floating"), record.attr("price1"),
          record.attr("price2"), record.attr("sign2"),    record.attr("modified")};
}

py::object WorkTable::rows_to_do() const {
  py::object sign2 = df_.attr("sign2");
  py::object modified = df_.attr("modified");
  py::object zero = py::int_(0);
  py::object both_equal = checked(PyObject_RichCompare(sign2.ptr(), modified.ptr(), Py_EQ));
  py::object is_zero = checked(PyObject_RichCompare(sign2.ptr(), zero.ptr(), Py_EQ));
  py::object mask = checked(PyNumber_And(both_equal.ptr(), is_zero.ptr()));
  return py::int_(py::len(df_[mask]));
}

void WorkTable::set(py::handle index, const char* column, int value) const {
  df_.attr("loc")[py::make_tuple(index, column)] = value;
}

const Function<11> get_res_function{"get_res",
                                    "korvantis.get_res",
                                    {"pic_wait", "start_url", "s_date", "e_date", "df", "key_words",
                                     "res_path", "a_list_num", "domain", "driver", "handles"},
                                    run_get_res};

}  // namespace korvantis

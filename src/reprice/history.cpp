#include "reprice/history.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "runtime/history_contract.hpp"
#include "runtime/history_file.hpp"
#include "runtime/lasting_state.hpp"
#include "runtime/numbers.hpp"
#include "runtime/settings.hpp"

namespace korvantis {
namespace {

namespace contract = history_contract;

// A text that Excel would read as a formula (=HYPERLINK(...) included) is
// stored behind one apostrophe, so that Excel shows it as text; so is a text
// whose leading apostrophes stand before such a character. A reader gets the
// exact text back by one rule: it strips one leading apostrophe when
// apostrophes and then one of those characters start the field.
py::object as_text_field(py::handle value) {
  if (!py::isinstance<py::str>(value)) return py::reinterpret_borrow<py::object>(value);
  // What a spreadsheet takes for the start of a formula in a CSV field.
  py::tuple formula_starts(std::size(contract::kFormulaStarts));
  for (std::size_t index = 0; index < std::size(contract::kFormulaStarts); ++index) {
    formula_starts[index] = py::str(contract::kFormulaStarts[index]);
  }
  py::str guard(contract::kFormulaGuard);
  if (!value.attr("lstrip")(guard).attr("startswith")(formula_starts).cast<bool>()) {
    return py::reinterpret_borrow<py::object>(value);
  }
  return checked(PyNumber_Add(guard.ptr(), value.ptr()));
}

// A band end with two decimals, as prices are typed; empty where the row has
// no number there (an empty cell, a text, a boolean, an infinite value).
py::object as_band_end(py::handle value) {
  const std::optional<double> number = real_value(value);
  if (!number || !std::isfinite(*number)) return py::str("");
  return py::float_(*number).attr("__format__")(".2f");
}

// Lines not yet in their file, by the file's absolute path.
WaitingHistory& waiting_for(const std::string& key) { return lasting_state().waiting_history[key]; }

}  // namespace

py::str was_field(std::vector<double> prices) {
  std::sort(prices.begin(), prices.end());
  py::list texts;
  py::object last = py::none();
  for (const double price : prices) {
    py::object text = py::float_(price).attr("__format__")(".2f");
    // Two prices a fraction of a cent apart show as one.
    if (text.not_equal(last)) texts.append(text);
    last = text;
  }
  return py::str(contract::kWasSeparator).attr("join")(texts);
}

History::History(py::handle module, py::handle res_path, const CycleSettings& settings)
    : module_(module) {
  py::object os = import_module("os");
  py::object os_path = os.attr("path");
  // Without the result workbook's path the history has no place of its own.
  py::object beside = py::none();
  if (py::isinstance<py::str>(res_path)) {
    beside = os_path.attr("join")(os_path.attr("dirname")(res_path), contract::kFileName);
    cycle_ = os_path.attr("basename")(res_path);
  }
  if (settings.history_off) return;
  path_ = settings.history_path.is_none() ? beside : settings.history_path;
  if (path_.is_none()) return;
  path_ = os_path.attr("abspath")(path_);
  key_ = py::bytes(os.attr("fsencode")(path_));
}

void History::add(const HistoryLine& line) { append(line, outcome_name(line.outcome)); }

void History::add_sent(const HistoryLine& line) { append(line, contract::outcome::sent); }

void History::append(const HistoryLine& line, const char* outcome) {
  if (path_.is_none()) return;
  try {
    WaitingHistory& waiting = waiting_for(key_);
    waiting.lines += std::string(py::bytes(format(line, outcome)));
    if (append_history(global(module_, "open"), path_, waiting) == Appended::not_a_history) {
      tell(told_foreign_, py::make_tuple(kHistoryForeignText, path_));
    }
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    tell(told_unwritable_,
         py::make_tuple(kHistoryUnwritableText, path_, py::str(error.value())));
  }
}

py::object History::format(const HistoryLine& line, const char* outcome) const {
  py::tuple fields = py::make_tuple(
      now(module_).attr("strftime")(contract::kTimeFormat), as_text_field(cycle_),
      as_text_field(line.item), outcome, line.page, line.listings, as_band_end(line.low),
      as_band_end(line.high), line.price, as_text_field(line.detail), line.was);
  py::object text = import_module("io").attr("StringIO")();
  import_module("csv")
      .attr("writer")(text, py::arg("lineterminator") = contract::kLineEnd)
      .attr("writerow")(fields);
  // Any text the console can hold goes into the file, odd characters escaped.
  return text.attr("getvalue")().attr("encode")("utf-8", "backslashreplace");
}

void History::tell(bool& told, py::handle what) {
  if (told) return;
  told = true;
  print_line(module_, what);
}

}  // namespace korvantis

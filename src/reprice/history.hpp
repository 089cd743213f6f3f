// The price history: one CSV file that grows across cycles, with a line for
// every bulk price change and for every other outcome of a row, so that a
// seller can tell which price each listing got and when.
#pragma once

#include <string>
#include <vector>

#include "runtime/namespace.hpp"
#include "runtime/outcomes.hpp"
#include "runtime/settings.hpp"

namespace korvantis {

// One line of the history. Fields that an outcome does not have stay empty.
struct HistoryLine {
  Outcome outcome;
  py::object item;
  py::object page = py::none();      // the result page, from 1
  py::object listings = py::none();  // listings ticked (in a dry run: counted) on that page
  py::object low = py::none();       // the band
  py::object high = py::none();
  py::object price = py::none();   // the text typed into the price field
  py::object detail = py::none();  // why a row was given up, or a change not seen through
  py::object was = py::none();     // the ticked listings' prices before the change
};

// The `was` field of a bulk change's line: the prices its listings showed
// before it, distinct, with two decimals, lowest first ("12.00 13.50");
// empty when none was read.
py::str was_field(std::vector<double> prices);

// The history as one pass writes it. The file is only ever appended to, one
// whole line at a time and at once, so that a crash or an interrupt loses
// nothing already done; it is never truncated or rewritten.
class History {
 public:
  // The history beside the result workbook `res_path`, or where the
  // cycle's settings put it, or none at all.
  History(py::handle module, py::handle res_path, const CycleSettings& settings);

  // Appends the line. The history never ends a row's work: a file that
  // cannot be written, or that is not a price history, is reported once per
  // pass on the console, and its lines wait in memory for the next append
  // that succeeds. Only an interrupt passes through.
  void add(const HistoryLine& line);
  // Appends the line of a bulk change about to be confirmed, as `sent`: a
  // change the marketplace may take from then on. The line of its outcome
  // that follows settles it; a kill before that leaves it standing, so that
  // no change the marketplace took goes without a line.
  void add_sent(const HistoryLine& line);

 private:
  void append(const HistoryLine& line, const char* outcome);
  py::object format(const HistoryLine& line, const char* outcome) const;
  void tell(bool& told, py::handle what);

  py::handle module_;
  py::object path_ = py::none();   // None when the history is off
  py::object cycle_ = py::none();  // the result workbook's file name
  std::string key_;                // the file's absolute path, naming its waiting lines
  bool told_foreign_ = false;
  bool told_unwritable_ = false;
};

}  // namespace korvantis

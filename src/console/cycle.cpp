// main1(): one repricing cycle. Reads the price workbook, derives the price
// band and the status columns, names the cycle's result workbook and hands a
// copy of the table to `start`.
#include "console/console.hpp"
#include "console/price_workbook.hpp"
#include "console/row_formula.hpp"
#include "runtime/history_contract.hpp"
#include "runtime/namespace.hpp"
#include "runtime/settings.hpp"
#include "told/told.hpp"

namespace korvantis {
namespace {

// Lines of main1's traceback entry, one per step.
enum Main1Line : int {
  kReadWorkbook = 2,
  kUpperBand = 3,
  kLowerBand = 4,
  kResetStatuses = 5,
  kKeyWords = 6,
  kSettings = 7,
  kStartTime = 8,
  kStart = 9,
};

// Settings of the pass that the engine carries but does not use.
constexpr int kPicWait = 2;
constexpr const char* kStartDate = "20190101";
constexpr const char* kEndDate = "20210909";
constexpr int kListNumber = 0;

// A dry run's workbook never takes the name of a live cycle's results. The
// price history names each cycle by this file name, and the report reads the
// cycle's start and kind back from it.
constexpr const char* kLiveSuffix = history_contract::kLiveSuffix;
constexpr const char* kDryRunSuffix = history_contract::kDryRunSuffix;

// The price workbook's path without its last five characters (".xlsx"), the
// cycle's start time, then the suffix: one new file per cycle beside it.
py::object result_path(py::handle file_path, py::handle start_time, const char* suffix) {
  py::object stem = checked(PySequence_GetSlice(file_path.ptr(), 0, -5));
  py::object stamp = start_time.attr("strftime")(history_contract::kCycleStampFormat);
  py::object named = checked(PyNumber_Add(stem.ptr(), stamp.ptr()));
  return checked(PyNumber_Add(named.ptr(), py::str(suffix).ptr()));
}

py::object run_main1(py::handle module, const Bound<2>& args, Trace& trace) {
  const auto& [file_path, chrome_port] = args;
  begin_cycle();

  trace.at(kReadWorkbook);
  py::object df = read_price_workbook(module, file_path);
  trace.at(kUpperBand);
  set_column(df, "price1",
             df.attr("apply")(make_row_formula(module, BandEnd::upper), py::arg("axis") = 1));
  trace.at(kLowerBand);
  set_column(df, "price2",
             df.attr("apply")(make_row_formula(module, BandEnd::lower), py::arg("axis") = 1));
  // Every cycle starts with every row to do, whatever the workbook holds.
  trace.at(kResetStatuses);
  set_column(df, "sign2", py::int_(0));
  set_column(df, "modified", py::int_(0));
  trace.at(kKeyWords);
  py::object key_words = df["name"].attr("values");

  trace.at(kSettings);
  py::str driver_path = chromedriver_path();
  // Read before the browser is touched: a value that is neither yes nor no
  // ends the cycle here.
  const CycleSettings settings = read_cycle_settings();
  const SettingsInForce in_force(settings);
  const char* suffix = settings.dry_run ? kDryRunSuffix : kLiveSuffix;

  trace.at(kStartTime);
  py::object start_time = now(module);

  trace.at(kStart);
  py::object start = global(module, "start");
  start(kPicWait, kStartDate, kEndDate, df.attr("copy")(), key_words,
        result_path(file_path, start_time, suffix), kListNumber, settings.listings_url, driver_path,
        chrome_port);
  return py::none();
}

}  // namespace

const Function<2> main1_function{
    "main1", "korvantis.main1", {"file_path", "chrome_port"}, run_main1};

}  // namespace korvantis

// start(): one repricing pass between its begin and finish lines.
#include "browser/browser.hpp"
#include "browser/port_claim.hpp"
#include "runtime/namespace.hpp"
#include "runtime/settings.hpp"
#include "runtime/stop_signals.hpp"
#include "told/told.hpp"

namespace korvantis {
namespace {

// Lines of start's traceback entry, one per step.
enum StartLine : int {
  kBeginLine = 2,
  kAttach = 3,
  kPassImplicitWait = 4,
  kWindowHandles = 5,
  kPass = 6,
  kFinishLine = 7,
  kClosingPause = 8,
  kClaimPort = 9,
  kStopDriver = 10,
};

constexpr const char* kBeginText = "Begin-----------------------";
constexpr const char* kFinishText = "Finish-----------------------共耗时";
constexpr const char* kDryRunText = "试运行：本轮只计算，不会修改任何价格";
// Element lookups during the pass give up after this long.
constexpr double kPassImplicitWaitSeconds = 0.3;
constexpr double kClosingPauseSeconds = 10;

// Closes the session's kept-alive connections to ChromeDriver. Left open,
// each one stays half-closed once ChromeDriver has stopped, holding a
// descriptor until a collection happens to free its pool: one more every
// cycle. Selenium 4's connection closes its pool itself; 3.141, whose
// interface no longer changes, has no close and keeps the pool in `_conn`.
void close_connections(py::handle driver) {
  py::object connection = py::getattr(driver, "command_executor", py::none());
  if (py::hasattr(connection, "close")) {
    connection.attr("close")();
    return;
  }
  py::object pool = py::getattr(connection, "_conn", py::none());
  if (!pool.is_none()) pool.attr("clear")();
}

// Runs `step`, letting only an interrupt or an exit through.
template <class Step>
void ignoring_errors(Step&& step) {
  try {
    step();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
}

// Ends the ChromeDriver process that init started for the session, and the
// connections to it. The session itself is not quit: the operator's browser,
// windows and tabs stay as they are. Selenium ends the process even when
// ChromeDriver no longer answers its shutdown request, and a connection whose
// answer an interrupt cut short may fail to close: neither is a failure of
// the pass, nor may it hide the error that ended it.
void stop_chromedriver(py::handle driver) {
  py::object service = py::getattr(driver, "service", py::none());
  if (service.is_none()) return;
  ignoring_errors([&] { service.attr("stop")(); });
  ignoring_errors([&] { close_connections(driver); });
}

py::object run_start(py::handle module, const Bound<10>& args, Trace& trace) {
  const auto& [pic_wait, s_date, e_date, df, key_words, res_path, a_list_num, domain,
               chromedriver_path, chrome_port] = args;

  pass_begins();
  trace.at(kBeginLine);
  py::object start_time = now(module);
  // Read before the browser is touched: a value that is neither yes nor no
  // ends the pass before its begin line.
  const bool rehearsal = settings_in_force().dry_run;
  print_line(module, py::make_tuple(start_time, kBeginText));
  if (rehearsal) print_line(module, py::str(kDryRunText));
  const py::handle start_url = domain;

  trace.at(kClaimPort);
  const PortClaim claim(chrome_port);
  trace.at(kAttach);
  py::object driver = global(module, "init")(start_url, domain, chromedriver_path, chrome_port);
  try {
    trace.at(kPassImplicitWait);
    driver.attr("implicitly_wait")(kPassImplicitWaitSeconds);
    trace.at(kWindowHandles);
    py::object handles = driver.attr("window_handles");

    trace.at(kPass);
    global(module, "get_res")(pic_wait, start_url, s_date, e_date, df, key_words, res_path,
                              a_list_num, domain, driver, handles);
  } catch (...) {
    stop_chromedriver(driver);
    throw;
  }
  trace.at(kStopDriver);
  stop_chromedriver(driver);
  // A Ctrl+C or SIGTERM that came while ChromeDriver was being stopped, and
  // that a library on the way swallowed, ends the pass here: no finish line,
  // no closing pause, nothing that would tell of a pass that went well.
  honour_stop_signal();

  trace.at(kFinishLine);
  py::object end_time = now(module);
  py::object elapsed = checked(PyNumber_Subtract(end_time.ptr(), start_time.ptr()));
  print_line(module, py::make_tuple(end_time, kFinishText, elapsed));

  trace.at(kClosingPause);
  pause(module, kClosingPauseSeconds);
  return py::none();
}

}  // namespace

const Function<10> start_function{"start",
                                  "korvantis.start",
                                  {"pic_wait", "s_date", "e_date", "df", "key_words", "res_path",
                                   "a_list_num", "domain", "chromedriver_path", "chrome_port"},
                                  run_start};

}  // namespace korvantis

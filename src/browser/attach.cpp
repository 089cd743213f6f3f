// init(): attaches a Selenium Chrome session to the operator's running Chrome.
#include <set>
#include <string>

#include "browser/browser.hpp"
#include "browser/driver_lifetime.hpp"
#include "runtime/chrome_endpoint.hpp"
#include "runtime/namespace.hpp"
#include "runtime/said.hpp"
#include "runtime/settings.hpp"

namespace korvantis {
namespace {

// Lines of init's traceback entry, one per step.
enum Step : int {
  kOptions = 2,
  kBrowserArguments = 3,
  kDebuggerAddress = 4,
  kSession = 5,
  kOpenPage = 6,
  kImplicitWait = 7,
  kLocateDriver = 8,
  kCheckBrowser = 9,
};

// Added although the session attaches to a browser that already runs.
constexpr const char* kBrowserArgumentTexts[] = {
    "--no-sandbox",
    "window-size=1920x3000",
    "--disable-gpu",
    "--hide-scrollbars",
    "blink-settings=imagesEnabled=false",
};

constexpr int kImplicitWaitSeconds = 1;

// ChromeDriver's refusal of a browser of another version, in the words of
// every ChromeDriver since 2019: "This version of ChromeDriver only supports
// Chrome version 150\nCurrent browser version is 156.0.8078.149 ...".
constexpr const char* kRejectedPattern =
    R"(only supports Chrome version (\d+)\s+Current browser version is (\d+(?:\.\d+)*))";
// The driver was rejected: the driver's version, its file, the browser's version.
constexpr const char* kRejectedText = "ChromeDriver {} ({}) does not drive this Chrome {}; ";
constexpr const char* kReplacedText =
    "korvantis uses Selenium Manager's ChromeDriver ({}) from now on; delete the old one";
constexpr const char* kPutMatchingText =
    "put the ChromeDriver of Chrome {} in its place "
    "(https://googlechromelabs.github.io/chrome-for-testing/)";
constexpr const char* kClearSettingText =
    ", or clear KORVANTIS_CHROMEDRIVER so that Selenium finds the matching one";
constexpr const char* kUpgradeSeleniumText =
    ", or install selenium 4.6 or later, which finds the matching one itself";

// Selenium 4 takes the driver as a Service; Selenium 3 takes its path as
// Chrome's first argument and has no `service` parameter. The bound
// `webdriver` is asked what its Chrome accepts, so a stand-in bound there
// gets the call it offers.
bool takes_service(py::handle webdriver) {
  py::object parameters =
      import_module("inspect").attr("signature")(webdriver.attr("Chrome")).attr("parameters");
  return parameters.contains("service");
}

// Selenium 4.6 and later find the driver that matches the browser themselves,
// with Selenium Manager: on the PATH, in its cache, or fetched when online.
bool has_selenium_manager() {
  try {
    import_module("selenium.webdriver.common.selenium_manager");
    return true;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    return false;
  }
}

// Where Selenium cannot find the driver itself (Selenium 4 before 4.6, or a
// driver named in the setting): a driver named without a folder is looked for
// where Selenium 3 and the operator's shell look, in the working folder, then
// on the PATH.
py::object locate_driver(py::handle chromedriver_path) {
  py::object given = py::reinterpret_borrow<py::object>(chromedriver_path);
  if (!py::isinstance<py::str>(given)) return given;
  py::object os = import_module("os");
  py::object os_path = os.attr("path");
  if (py::len(os_path.attr("dirname")(given)) > 0) return given;
  if (os_path.attr("isfile")(given).cast<bool>()) return os_path.attr("abspath")(given);
  py::object on_path = import_module("shutil").attr("which")(given);
  if (!on_path.is_none()) return on_path;
  py::object working_folder = os.attr("getcwd")();
  PyErr_Format(PyExc_FileNotFoundError,
               "ChromeDriver '%U' is neither in the working folder (%U) nor on the PATH; "
               "put it there, or name the executable in KORVANTIS_CHROMEDRIVER",
               given.ptr(), working_folder.ptr());
  throw py::error_already_set();
}

// The (driver, browser) versions of a refusal for the browser's version, or
// None for any other failure.
py::object rejected_versions(const py::error_already_set& error) {
  py::object match = import_module("re").attr("search")(kRejectedPattern, py::str(error.value()));
  return match.is_none() ? match : match.attr("groups")();
}

// The first line of what to do about a rejected driver.
py::str rejected_line(py::handle versions, py::handle file) {
  return py::str(kRejectedText).format(versions[py::int_(0)], file, versions[py::int_(1)]);
}

// A rejected driver the cycle cannot replace ends it with one line: the two
// versions, and where the matching driver goes.
[[noreturn]] void raise_rejected(py::handle versions, py::handle file) {
  py::object browser_major = py::str(versions[py::int_(1)]).attr("split")(".")[py::int_(0)];
  py::str line = rejected_line(versions, file) + py::str(kPutMatchingText).format(browser_major);
  line = line + py::str(has_selenium_manager() ? kClearSettingText : kUpgradeSeleniumText);
  raise_said(PyExc_RuntimeError, line);
}

// Runs `open`; a refusal for the browser's version becomes the one line
// naming `file`.
template <class Open>
py::object opened_or_said(Open&& open, py::handle file) {
  try {
    return open();
  } catch (py::error_already_set& error) {
    py::object versions = rejected_versions(error);
    if (versions.is_none()) throw;
    raise_rejected(versions, file);
  }
}

// Working-folder drivers the browser rejected for their version, each as its
// path, size and time of change: one that is replaced is tried again. Plain
// texts, kept for the life of the process, so that a rejected driver costs
// one line and one refused start, not one per cycle.
std::set<std::string>& rejected_drivers() {
  static std::set<std::string> rejected;
  return rejected;
}

std::string identity_of(py::handle file) {
  py::object stat = import_module("os").attr("stat")(file);
  return py::str("{}|{}|{}").format(file, stat.attr("st_size"), stat.attr("st_mtime_ns"));
}

// The driver in the working folder under the default name, unless the
// browser rejected it already; None otherwise.
py::object working_folder_driver() {
  py::object os_path = import_module("os").attr("path");
  if (!os_path.attr("isfile")(kDefaultChromedriver).cast<bool>()) return py::none();
  py::object file = os_path.attr("abspath")(kDefaultChromedriver);
  if (rejected_drivers().count(identity_of(file)) > 0) return py::none();
  return file;
}

// A session through the driver `file`; None: the driver that Selenium finds.
py::object chrome_with(py::handle webdriver, py::handle file, py::handle options) {
  py::object service_class = webdriver.attr("chrome").attr("service").attr("Service");
  py::object service = file.is_none() ? service_class() : service_class(file);
  start_with_parent_death(service);
  return webdriver.attr("Chrome")(py::arg("service") = service, py::arg("options") = options);
}

// The seller named no driver and Selenium finds one: a chromedriver.exe in
// the working folder still goes first. When the browser rejects it for its
// version, Selenium's driver takes its place, and one line says so.
py::object open_found(py::handle module, py::handle webdriver, py::handle options) {
  // Selenium Manager reports each use to its makers unless told not to; the
  // seller's machine reports nothing. A value the seller set stays.
  import_module("os").attr("environ").attr("setdefault")("SE_AVOID_STATS", "true");
  py::object in_folder = working_folder_driver();
  if (!in_folder.is_none()) {
    try {
      return chrome_with(webdriver, in_folder, options);
    } catch (py::error_already_set& error) {
      py::object versions = rejected_versions(error);
      if (versions.is_none()) throw;
      rejected_drivers().insert(identity_of(in_folder));
      py::object driver =
          opened_or_said([&] { return chrome_with(webdriver, py::none(), options); }, in_folder);
      py::object found = driver.attr("service").attr("path");
      print_line(module, rejected_line(versions, in_folder) + py::str(kReplacedText).format(found));
      return driver;
    }
  }
  py::str found_by_selenium("Selenium Manager's ChromeDriver");
  return opened_or_said([&] { return chrome_with(webdriver, py::none(), options); },
                        found_by_selenium);
}

py::object open_session(py::handle module, py::handle webdriver, py::handle chromedriver_path,
                        py::handle options, Trace& trace) {
  if (!takes_service(webdriver)) {
    return opened_or_said(
        [&] {
          return open_with_parent_death([&] {
            return webdriver.attr("Chrome")(chromedriver_path, py::arg("options") = options);
          });
        },
        chromedriver_path);
  }
  const bool named =
      chromedriver_named() || py::str(chromedriver_path).not_equal(py::str(kDefaultChromedriver));
  if (!named && has_selenium_manager()) return open_found(module, webdriver, options);
  trace.at(kLocateDriver);
  py::object driver_file = locate_driver(chromedriver_path);
  trace.at(kSession);
  return opened_or_said([&] { return chrome_with(webdriver, driver_file, options); },
                        driver_file);
}

py::object run_init(py::handle module, const Bound<4>& args, Trace& trace) {
  const auto& [start_url, domain, chromedriver_path, chrome_port] = args;

  trace.at(kOptions);
  py::object options = global(module, "Options")();
  trace.at(kBrowserArguments);
  for (const char* argument : kBrowserArgumentTexts)
    options.attr("add_argument")(argument);
  trace.at(kDebuggerAddress);
  py::object address = checked(PyNumber_Add(py::str("127.0.0.1:").ptr(), chrome_port.ptr()));
  options.attr("add_experimental_option")("debuggerAddress", address);

  // ChromeDriver tries for a minute to reach a browser that is not there;
  // a closed port is said at once.
  trace.at(kCheckBrowser);
  if (!is_listening(address)) raise_no_chrome(address);
  trace.at(kSession);
  py::object driver =
      open_session(module, global(module, "webdriver"), chromedriver_path, options, trace);
  bind_to_this_process(driver);
  trace.at(kOpenPage);
  driver.attr("get")(start_url);
  trace.at(kImplicitWait);
  driver.attr("implicitly_wait")(kImplicitWaitSeconds);
  return driver;
}

}  // namespace

const Function<4> init_function{"init",
                                "korvantis.init",
                                {"start_url", "domain", "chromedriver_path", "chrome_port"},
                                run_init};

}  // namespace korvantis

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
enum InitLine : int {
  kOptions = 2,
  kBrowserArguments = 3,
  kDebuggerAddress = 4,
  kSession = 5,
  kOpenPage = 6,
  kInitImplicitWait = 7,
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
constexpr const char* kDeleteFoundText =
    ", or delete it so that Selenium Manager finds the matching one";
// Selenium Manager's driver when Selenium does not say which file it took.
constexpr const char* kFoundBySelenium = "Selenium Manager's ChromeDriver";

// Where a driver came from, which decides what the seller can do about one
// that the browser rejects.
enum class DriverOrigin {
  // KORVANTIS_CHROMEDRIVER names it.
  setting,
  // The caller of init named it.
  named,
  // chromedriver.exe, where Selenium cannot find a driver itself.
  default_name,
  // Selenium Manager found it: on the PATH, in its cache, or fetched.
  selenium_manager,
};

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
// A driver that is not where it is named stays missing until the seller
// puts it there: said in one line, and met again by the same start.
constexpr const char* kDriverNowhereText =
    "ChromeDriver '{}' is neither in the working folder ({}) nor on the PATH; "
    "put it there, or name the executable in KORVANTIS_CHROMEDRIVER";
constexpr const char* kDriverMissingText =
    "ChromeDriver '{}' is no file; put it there, or name the executable in "
    "KORVANTIS_CHROMEDRIVER";

py::object locate_driver(py::handle chromedriver_path) {
  py::object given = py::reinterpret_borrow<py::object>(chromedriver_path);
  if (!py::isinstance<py::str>(given)) return given;
  py::object os = import_module("os");
  py::object os_path = os.attr("path");
  if (py::len(os_path.attr("dirname")(given)) > 0) {
    if (os_path.attr("isfile")(given).cast<bool>()) return given;
    raise_said(PyExc_FileNotFoundError, py::str(kDriverMissingText).format(given),
               Recurrence::same_next_time);
  }
  if (os_path.attr("isfile")(given).cast<bool>()) return os_path.attr("abspath")(given);
  py::object on_path = import_module("shutil").attr("which")(given);
  if (!on_path.is_none()) return on_path;
  raise_said(PyExc_FileNotFoundError,
             py::str(kDriverNowhereText).format(given, os.attr("getcwd")()),
             Recurrence::same_next_time);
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

// What else the seller can do than put the matching driver in the rejected
// one's place, by where that one came from.
const char* other_remedy(DriverOrigin origin) {
  switch (origin) {
    case DriverOrigin::setting:
      return has_selenium_manager() ? kClearSettingText : kUpgradeSeleniumText;
    case DriverOrigin::default_name:
      return kUpgradeSeleniumText;
    case DriverOrigin::selenium_manager:
      return kDeleteFoundText;
    case DriverOrigin::named:
      break;
  }
  return "";
}

// A rejected driver the cycle cannot replace ends it with one line: the two
// versions, the driver's file, and what to do about it.
[[noreturn]] void raise_rejected(py::handle versions, py::handle file, DriverOrigin origin) {
  py::object browser_major = py::str(versions[py::int_(1)]).attr("split")(".")[py::int_(0)];
  py::str line = rejected_line(versions, file) + py::str(kPutMatchingText).format(browser_major);
  // Only the seller can put another driver there: a start again meets the same one.
  raise_said(PyExc_RuntimeError, line + py::str(other_remedy(origin)),
             Recurrence::same_next_time);
}

// Runs `open`; a refusal for the browser's version becomes the one line
// naming `file`.
template <class Open>
py::object opened_or_said(Open&& open, py::handle file, DriverOrigin origin) {
  try {
    return open();
  } catch (py::error_already_set& error) {
    py::object versions = rejected_versions(error);
    if (versions.is_none()) throw;
    raise_rejected(versions, file, origin);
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

// A session through the driver that `service` starts, which dies with
// korvantis however korvantis ends.
py::object chrome_through(py::handle webdriver, py::handle service, py::handle options) {
  start_with_parent_death(service);
  return webdriver.attr("Chrome")(py::arg("service") = service, py::arg("options") = options);
}

py::object service_class(py::handle webdriver) {
  return webdriver.attr("chrome").attr("service").attr("Service");
}

// A session through the driver `file`.
py::object chrome_with(py::handle webdriver, py::handle file, py::handle options) {
  return chrome_through(webdriver, service_class(webdriver)(file), options);
}

// A session through the driver Selenium Manager finds. When the browser
// rejects that one, the line names its file, which Selenium notes on the
// service before it starts it.
py::object chrome_found(py::handle webdriver, py::handle options) {
  py::object service = service_class(webdriver)();
  try {
    return chrome_through(webdriver, service, options);
  } catch (py::error_already_set& error) {
    py::object versions = rejected_versions(error);
    if (versions.is_none()) throw;
    py::object found = py::getattr(service, "path", py::none());
    const bool named = py::isinstance<py::str>(found) && py::len(found) > 0;
    raise_rejected(versions, named ? found : py::str(kFoundBySelenium),
                   DriverOrigin::selenium_manager);
  }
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
      py::object driver = chrome_found(webdriver, options);
      py::object found = driver.attr("service").attr("path");
      print_line(module, rejected_line(versions, in_folder) + py::str(kReplacedText).format(found));
      return driver;
    }
  }
  return chrome_found(webdriver, options);
}

py::object open_session(py::handle module, py::handle webdriver, py::handle chromedriver_path,
                        py::handle options, Trace& trace) {
  const bool in_setting = chromedriver_named();
  const bool named =
      in_setting || py::str(chromedriver_path).not_equal(py::str(kDefaultChromedriver));
  const DriverOrigin origin = in_setting ? DriverOrigin::setting
                              : named    ? DriverOrigin::named
                                         : DriverOrigin::default_name;
  if (!takes_service(webdriver)) {
    return opened_or_said(
        [&] {
          return open_with_parent_death([&] {
            return webdriver.attr("Chrome")(chromedriver_path, py::arg("options") = options);
          });
        },
        chromedriver_path, origin);
  }
  if (!named && has_selenium_manager()) return open_found(module, webdriver, options);
  trace.at(kLocateDriver);
  py::object driver_file = locate_driver(chromedriver_path);
  trace.at(kSession);
  return opened_or_said([&] { return chrome_with(webdriver, driver_file, options); },
                        driver_file, origin);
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
  trace.at(kInitImplicitWait);
  driver.attr("implicitly_wait")(kImplicitWaitSeconds);
  return driver;
}

}  // namespace

const Function<4> init_function{"init",
                                "korvantis.init",
                                {"start_url", "domain", "chromedriver_path", "chrome_port"},
                                run_init};

}  // namespace korvantis

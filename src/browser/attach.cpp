// init(): attaches a Selenium Chrome session to the operator's running Chrome.
#include "browser/browser.hpp"
#include "runtime/namespace.hpp"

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

// Selenium 4 takes the driver as a Service; Selenium 3 takes its path as
// Chrome's first argument and has no `service` parameter. The bound
// `webdriver` is asked what its Chrome accepts, so a stand-in bound there
// gets the call it offers.
bool takes_service(py::handle webdriver) {
  py::object parameters =
      import_module("inspect").attr("signature")(webdriver.attr("Chrome")).attr("parameters");
  return parameters.contains("service");
}

// Selenium 4 starts exactly the file it is given and no longer searches the
// PATH for it. A driver named without a folder is looked for where Selenium 3
// and the operator's shell look: in the working folder, then on the PATH.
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

py::object open_session(py::handle webdriver, py::handle chromedriver_path, py::handle options,
                        Trace& trace) {
  if (!takes_service(webdriver)) {
    return webdriver.attr("Chrome")(chromedriver_path, py::arg("options") = options);
  }
  trace.at(kLocateDriver);
  py::object driver_file = locate_driver(chromedriver_path);
  trace.at(kSession);
  py::object service = webdriver.attr("chrome").attr("service").attr("Service")(driver_file);
  return webdriver.attr("Chrome")(py::arg("service") = service, py::arg("options") = options);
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

  trace.at(kSession);
  py::object driver = open_session(global(module, "webdriver"), chromedriver_path, options, trace);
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

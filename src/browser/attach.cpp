// init(): attaches a Selenium Chrome session to the operator's running Chrome.
#include <string>

#include "browser/browser.hpp"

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

// Selenium 4 dropped the driver path as Chrome's first argument; it takes a
// Service instead. Only the real Selenium package is asked: a stand-in bound
// as `webdriver` gets the classic call.
bool takes_service(py::handle webdriver) {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (!modules.contains("selenium.webdriver") || !webdriver.is(modules["selenium.webdriver"])) {
    return false;
  }
  std::string version = py::str(modules["selenium"].attr("__version__"));
  return std::stoi(version) >= 4;
}

py::object open_session(py::handle webdriver, py::handle chromedriver_path, py::handle options) {
  if (!takes_service(webdriver)) {
    return webdriver.attr("Chrome")(chromedriver_path, py::arg("options") = options);
  }
  py::object service =
      py::module_::import("selenium.webdriver.chrome.service").attr("Service")(chromedriver_path);
  return webdriver.attr("Chrome")(py::arg("service") = service, py::arg("options") = options);
}

py::object run_init(py::handle module, Arguments args, Trace& trace) {
  const py::handle start_url = args[0];
  const py::handle chromedriver_path = args[2];
  const py::handle chrome_port = args[3];

  trace.at(kOptions);
  py::object options = global(module, "Options")();
  trace.at(kBrowserArguments);
  for (const char* argument : kBrowserArgumentTexts)
    options.attr("add_argument")(argument);
  trace.at(kDebuggerAddress);
  py::object address = checked(PyNumber_Add(py::str("127.0.0.1:").ptr(), chrome_port.ptr()));
  options.attr("add_experimental_option")("debuggerAddress", address);

  trace.at(kSession);
  py::object driver = open_session(global(module, "webdriver"), chromedriver_path, options);
  trace.at(kOpenPage);
  driver.attr("get")(start_url);
  trace.at(kImplicitWait);
  driver.attr("implicitly_wait")(kImplicitWaitSeconds);
  return driver;
}

}  // namespace

const Function init_function{"init",
                             "korvantis.init",
                             {"start_url", "domain", "chromedriver_path", "chrome_port"},
                             run_init};

}  // namespace korvantis

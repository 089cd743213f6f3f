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
      py::module_::import("inspect").attr("signature")(webdriver.attr("Chrome")).attr("parameters");
  return parameters.contains("service");
}

py::object open_session(py::handle webdriver, py::handle chromedriver_path, py::handle options) {
  if (!takes_service(webdriver)) {
    return webdriver.attr("Chrome")(chromedriver_path, py::arg("options") = options);
  }
  py::object service = webdriver.attr("chrome").attr("service").attr("Service")(chromedriver_path);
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
  py::object driver = open_session(global(module, "webdriver"), chromedriver_path, options);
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

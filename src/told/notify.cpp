#include "told/notify.hpp"

#include "runtime/namespace.hpp"
#include "runtime/settings.hpp"

namespace korvantis {
namespace {

constexpr const char* kLibrary = "apprise";
constexpr const char* kSendFailedText = "提醒发送失败:";

// Sends through the library, looked up at the moment of the call; the
// reason it was not sent, or None.
py::object deliver(py::handle addresses, const Alert& alert) {
  py::object apprise = import_module(kLibrary);
  py::object sender = apprise.attr("Apprise")();
  if (!sender.attr("add")(addresses).cast<bool>()) {
    return py::str("KORVANTIS_NOTIFY holds no address the notification library knows");
  }
  const bool sent =
      sender
          .attr("notify")(py::arg("title") = alert.title, py::arg("body") = alert.body,
                          py::arg("attach") = alert.attachment)
          .cast<bool>();
  if (!sent) return py::str("the notification service did not take it");
  return py::none();
}

}  // namespace

void check_notifications() {
  if (notify_addresses().is_none()) return;
  try {
    import_module(kLibrary);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    raise(PyExc_ImportError,
          "KORVANTIS_NOTIFY is set, but the notification library apprise is not installed: "
          "install korvantis with its extra notify (pip install korvantis[notify]), or unset "
          "KORVANTIS_NOTIFY");
  }
}

void send_alert(py::handle module, const Alert& alert) {
  py::object addresses = notify_addresses();
  if (addresses.is_none()) return;
  py::object failure;
  try {
    failure = deliver(addresses, alert);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    failure = describe(error);
  }
  if (!failure.is_none()) print_line(module, py::make_tuple(kSendFailedText, alert.title, failure));
}

}  // namespace korvantis

#include "told/notify.hpp"

#include "runtime/namespace.hpp"
#include "runtime/settings.hpp"

namespace korvantis {
namespace {

constexpr const char* kLibrary = "apprise";
constexpr const char* kSendFailedText = "提醒发送失败:";
// Some addresses took the alert and others did not: the title, then which.
constexpr const char* kPartlySentText = "提醒仅部分送达:";
constexpr const char* kSentToText = "sent to: ";
constexpr const char* kNotSentToText = "not sent to: ";
constexpr const char* kUnknownAddressesText = "addresses apprise does not know";
constexpr const char* kNoKnownAddressText =
    "KORVANTIS_NOTIFY holds no address the notification library knows";
constexpr const char* kNotTakenText = "the notification service did not take it";

// The file to send along, or None once it is gone (moved away, or deleted
// by hand): the library would refuse the whole message for a missing file.
py::object present_attachment(const Alert& alert) {
  if (alert.attachment.is_none()) return py::none();
  const bool present =
      import_module("os").attr("path").attr("isfile")(alert.attachment).cast<bool>();
  return present ? alert.attachment : py::none();
}

// An address as the seller may see it: the library's own form with its
// secrets masked, without the settings after "?".
py::str shown_address(py::handle service) {
  py::str address = service.attr("url")(py::arg("privacy") = true);
  return address.attr("partition")("?")[py::int_(0)];
}

// Whether the service took the alert; each service is sent to on its own, so
// that one that refuses never hides those that took it.
bool sent_to(py::handle apprise, py::handle service, const Alert& alert, py::handle attachment) {
  py::object sender = apprise.attr("Apprise")();
  sender.attr("add")(service);
  return sender
      .attr("notify")(py::arg("title") = alert.title, py::arg("body") = alert.body,
                      py::arg("attach") = attachment)
      .cast<bool>();
}

py::tuple failed_line(const Alert& alert, py::handle reason) {
  return py::make_tuple(kSendFailedText, alert.title, reason);
}

// Sends through the library, looked up at the moment of the call, to every
// address; the console line telling what did not go, or None.
py::object deliver(py::handle addresses, const Alert& alert) {
  py::object apprise = import_module(kLibrary);
  py::object services = apprise.attr("Apprise")();
  const bool all_known = services.attr("add")(addresses).cast<bool>();
  if (py::len(services) == 0) return failed_line(alert, py::str(kNoKnownAddressText));
  py::object attachment = present_attachment(alert);
  py::list took;
  py::list refused;
  for (py::handle service : services) {
    (sent_to(apprise, service, alert, attachment) ? took : refused).append(shown_address(service));
  }
  if (!all_known) refused.append(kUnknownAddressesText);
  if (py::len(refused) == 0) return py::none();
  if (py::len(took) == 0) return failed_line(alert, py::str(kNotTakenText));
  py::str separator(", ");
  return py::make_tuple(kPartlySentText, alert.title,
                        py::str(kSentToText) + separator.attr("join")(took),
                        py::str(kNotSentToText) + separator.attr("join")(refused));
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
  py::object line;
  try {
    line = deliver(addresses, alert);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    line = failed_line(alert, describe(error));
  }
  if (!line.is_none()) print_line(module, line);
}

}  // namespace korvantis

#include "told/heartbeat.hpp"

#include "runtime/namespace.hpp"

namespace korvantis {
namespace {

constexpr const char* kHeartbeatFailedText = "心跳发送失败:";
// As long as the notification library gives a service to connect and then to
// answer: a monitor that does not answer in that time costs the cycle no more.
constexpr double kTimeoutSeconds = 4.0;

// The monitoring services whose failure form korvantis knows, by their
// addresses: healthchecks.io pings at hc-ping.com, and a healthchecks
// instance of one's own under /ping/; Uptime Kuma push monitors under
// /api/push/.
constexpr const char* kHealthchecksHost = "hc-ping.com";
constexpr const char* kHealthchecksPath = "/ping/";
constexpr const char* kUptimeKumaPath = "/api/push/";

bool is_healthchecks(py::handle parts) {
  py::object host = parts.attr("hostname");
  return host.equal(py::str(kHealthchecksHost)) ||
         parts.attr("path").attr("startswith")(kHealthchecksPath).cast<bool>();
}

bool is_uptime_kuma(py::handle parts) {
  return contains(parts.attr("path"), kUptimeKumaPath);
}

// healthchecks.io: the ping address with "/fail" at the end of its path.
py::object healthchecks_failure(py::handle parts) {
  py::object path = parts.attr("path").attr("rstrip")("/") + py::str("/fail");
  return parts.attr("_replace")(py::arg("path") = path);
}

// Uptime Kuma: the push address with status=down and the reason as msg,
// in place of the status and message it was given; its other fields kept.
py::object uptime_kuma_failure(py::handle parts, py::handle failure) {
  py::object parse = import_module("urllib.parse");
  py::list fields;
  for (py::handle field : parse.attr("parse_qsl")(parts.attr("query"),
                                                  py::arg("keep_blank_values") = true)) {
    py::object name = field[py::int_(0)];
    if (!name.equal(py::str("status")) && !name.equal(py::str("msg"))) fields.append(field);
  }
  fields.append(py::make_tuple("status", "down"));
  fields.append(py::make_tuple("msg", failure));
  return parts.attr("_replace")(py::arg("query") = parse.attr("urlencode")(fields));
}

// The address to request after a failed cycle; None where the service has no
// failure form.
py::object failure_address(py::handle address, py::handle failure) {
  py::object parse = import_module("urllib.parse");
  py::object parts = parse.attr("urlsplit")(address);
  if (is_healthchecks(parts)) return parse.attr("urlunsplit")(healthchecks_failure(parts));
  if (is_uptime_kuma(parts)) return parse.attr("urlunsplit")(uptime_kuma_failure(parts, failure));
  return py::none();
}

// One GET through the interpreter's urllib, looked up at the moment of the
// call; an answer of 400 or more raises as urllib does.
void request(py::handle address) {
  py::object response = import_module("urllib.request")
                            .attr("urlopen")(address, py::arg("timeout") = kTimeoutSeconds);
  response.attr("close")();
}

}  // namespace

void send_heartbeat(py::handle module, py::handle address, py::handle failure) {
  try {
    py::object target = failure.is_none() ? py::reinterpret_borrow<py::object>(address)
                                          : failure_address(address, failure);
    if (!target.is_none()) request(target);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    print_line(module, py::make_tuple(kHeartbeatFailedText, describe(error)));
  }
}

}  // namespace korvantis

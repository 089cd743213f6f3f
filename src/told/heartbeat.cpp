#include "told/heartbeat.hpp"

#include <algorithm>

#include "runtime/namespace.hpp"
#include "runtime/settings.hpp"
#include "told/told.hpp"

namespace korvantis {
namespace {

constexpr const char* kHeartbeatFailedText = "心跳发送失败:";
constexpr const char* kPingsText = "心跳:";

// The monitoring services whose failure form korvantis knows, by their
// addresses: healthchecks.io pings at hc-ping.com, and a healthchecks
// instance of one's own under /ping/; Uptime Kuma push monitors under
// /api/push/.
constexpr const char* kHealthchecksHost = "hc-ping.com";
constexpr const char* kHealthchecksPath = "/ping/";
constexpr const char* kUptimeKumaPath = "/api/push/";
constexpr const char* kFailSignal = "/fail";
constexpr const char* kStartSignal = "/start";

// The redirects korvantis follows, within the same scheme and site only, and
// how many in a row: a monitor moved to another path of its own site is still
// reached, while an answer can never send the ping (and its secret) elsewhere.
constexpr int kRedirectCodes[] = {301, 302, 303, 307, 308};
constexpr int kMostRedirects = 5;
// The body of an answer is read in pieces of this size, so that a monitor
// that sends it byte by byte is left at the deadline.
constexpr int kBodyPiece = 4096;

// The grace the first cycle's line suggests: twice the cycle, at least this
// many minutes, in whole minutes.
constexpr long kLeastGraceMinutes = 5;

py::object parse() { return import_module("urllib.parse"); }

bool is_healthchecks(py::handle parts) {
  py::object host = parts.attr("hostname");
  return host.equal(py::str(kHealthchecksHost)) ||
         parts.attr("path").attr("startswith")(kHealthchecksPath).cast<bool>();
}

bool is_uptime_kuma(py::handle parts) {
  return contains(parts.attr("path"), kUptimeKumaPath);
}

// healthchecks.io: the ping address with a signal ("/fail", "/start") at the
// end of its path.
py::object healthchecks_signal(py::handle parts, const char* signal) {
  py::object path = parts.attr("path").attr("rstrip")("/") + py::str(signal);
  return parse().attr("urlunsplit")(parts.attr("_replace")(py::arg("path") = path));
}

// Uptime Kuma: the push address with status=down and the reason as msg,
// in place of the status and message it was given; its other fields kept.
py::object uptime_kuma_failure(py::handle parts, py::handle failure) {
  py::list fields;
  for (py::handle field : parse().attr("parse_qsl")(parts.attr("query"),
                                                    py::arg("keep_blank_values") = true)) {
    py::object name = field[py::int_(0)];
    if (!name.equal(py::str("status")) && !name.equal(py::str("msg"))) fields.append(field);
  }
  fields.append(py::make_tuple("status", "down"));
  fields.append(py::make_tuple("msg", failure));
  py::object query = parse().attr("urlencode")(fields);
  return parse().attr("urlunsplit")(parts.attr("_replace")(py::arg("query") = query));
}

// The address to request after a failed cycle; None where the service has no
// failure form.
py::object failure_address(py::handle address, py::handle failure) {
  py::object parts = parse().attr("urlsplit")(address);
  if (is_healthchecks(parts)) return healthchecks_signal(parts, kFailSignal);
  if (is_uptime_kuma(parts)) return uptime_kuma_failure(parts, failure);
  return py::none();
}

// The clock of the deadline: the interpreter's own steady clock, not the
// namespace's `time`, since the sockets and the thread's join wait in real
// time whatever clock the cycles run on.
double steady_now() { return import_module("time").attr("monotonic")().cast<double>(); }

// An opener with urllib's handlers for proxies, http and https and its
// errors, but none for redirects: a redirect arrives as an HTTPError, and
// follow_redirect decides.
py::object opener_without_redirects() {
  py::object request = import_module("urllib.request");
  py::object opener = request.attr("OpenerDirector")();
  for (const char* handler : {"ProxyHandler", "HTTPHandler", "HTTPSHandler",
                              "HTTPDefaultErrorHandler", "HTTPErrorProcessor"}) {
    // HTTPSHandler is missing from an interpreter built without ssl.
    if (py::hasattr(request, handler)) opener.attr("add_handler")(request.attr(handler)());
  }
  return opener;
}

bool is_redirect(const py::error_already_set& error) {
  if (!error.matches(import_module("urllib.error").attr("HTTPError").ptr())) return false;
  const int code = error.value().attr("code").cast<int>();
  for (int redirect : kRedirectCodes) {
    if (code == redirect) return true;
  }
  return false;
}

py::object site_of(py::handle address) {
  py::object parts = parse().attr("urlsplit")(address);
  return py::make_tuple(parts.attr("scheme"), parts.attr("hostname"), parts.attr("port"));
}

// The address a redirect from `address` leads to; raises when it leads to
// another scheme or site, or has no address.
py::object follow_redirect(py::handle address, const py::error_already_set& redirect) {
  py::object location = redirect.value().attr("headers").attr("get")("Location");
  redirect.value().attr("close")();
  if (location.is_none()) raise(PyExc_RuntimeError, "the monitor redirected to no address");
  py::object target = parse().attr("urljoin")(address, location);
  if (site_of(target).equal(site_of(address))) return target;
  PyErr_Format(PyExc_RuntimeError,
               "the monitor redirected to another site or scheme (%U), which korvantis does "
               "not follow: set KORVANTIS_HEARTBEAT to the address the monitoring service "
               "gives",
               masked_address(target).ptr());
  throw py::error_already_set();
}

// What a request that did not end in time raises, wherever it was.
[[noreturn]] void raise_past_deadline() {
  PyErr_Format(PyExc_TimeoutError, "the monitor did not answer within %d seconds",
               static_cast<int>(kHeartbeatDeadlineSeconds));
  throw py::error_already_set();
}

// Reads the body of an answer to its end; raises when the deadline comes
// first.
void read_body(py::handle response, double deadline) {
  while (py::len(response.attr("read1")(kBodyPiece)) > 0) {
    if (steady_now() >= deadline) {
      response.attr("close")();
      raise_past_deadline();
    }
  }
  response.attr("close")();
}

// One GET of `address`, following redirects within its site; an answer of
// 400 or more raises as urllib does. Every step waits at most until the
// deadline, so that the worker thread ends soon after it too.
void exchange(py::object address, double deadline) {
  py::object opener = opener_without_redirects();
  for (int redirects = 0; redirects <= kMostRedirects; ++redirects) {
    const double left = deadline - steady_now();
    if (left <= 0) raise_past_deadline();
    try {
      read_body(opener.attr("open")(address, py::arg("timeout") = left), deadline);
      return;
    } catch (py::error_already_set& error) {
      if (!is_redirect(error)) throw;
      address = follow_redirect(address, error);
    }
  }
  PyErr_Format(PyExc_RuntimeError,
               "the monitor redirected more than %d times: set KORVANTIS_HEARTBEAT to the "
               "address the monitoring service gives",
               kMostRedirects);
  throw py::error_already_set();
}

// Raises `error` (an exception object) in this thread.
[[noreturn]] void raise_again(py::handle error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// The request runs in a daemon thread that this one waits for until the
// deadline: no socket timeout bounds name resolution, and a monitor that
// sends its answer byte by byte never lets one expire. A thread still waiting
// then is left to end by itself; it never keeps the process from ending.
void request(py::handle address) {
  const double deadline = steady_now() + kHeartbeatDeadlineSeconds;
  py::list failed;
  py::object target = py::reinterpret_borrow<py::object>(address);
  py::cpp_function work([target, deadline, failed]() mutable {
    try {
      exchange(target, deadline);
    } catch (py::error_already_set& error) {
      failed.append(error.value());
    }
  });
  py::object worker = import_module("threading")
                          .attr("Thread")(py::arg("target") = work,
                                          py::arg("name") = "korvantis heartbeat",
                                          py::arg("daemon") = true);
  worker.attr("start")();
  worker.attr("join")(py::arg("timeout") = deadline - steady_now());
  // A failure at the deadline (a socket timeout that just expired) is the
  // deadline's, whichever thread noticed first.
  const bool past = steady_now() >= deadline;
  if (worker.attr("is_alive")().cast<bool>() || (past && !failed.empty())) raise_past_deadline();
  if (!failed.empty()) raise_again(failed[0]);
}

// Requests `target` (None: nothing); a failure is one console line.
void request_or_say(py::handle module, py::handle target) {
  try {
    if (!target.is_none()) request(target);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    print_line(module, py::make_tuple(kHeartbeatFailedText, describe(error)));
  }
}

}  // namespace

void send_heartbeat(py::handle module, py::handle address, py::handle failure) {
  py::object target = failure.is_none() ? py::reinterpret_borrow<py::object>(address)
                                        : failure_address(address, failure);
  request_or_say(module, target);
}

void send_heartbeat_start(py::handle module, py::handle address) {
  py::object parts = parse().attr("urlsplit")(address);
  if (is_healthchecks(parts)) request_or_say(module, healthchecks_signal(parts, kStartSignal));
}

void say_when_pings_come(py::handle module, py::handle address, py::handle took,
                         py::handle job) {
  py::object timedelta = global(module, "datetime").attr("timedelta");
  py::object math = import_module("math");
  const double cycle_seconds = took.attr("total_seconds")().cast<double>();
  const long grace_minutes = std::max(
      kLeastGraceMinutes, math.attr("ceil")(2 * cycle_seconds / 60).cast<long>());
  py::object grace = timedelta(py::arg("minutes") = grace_minutes);
  // main makes every job with its interval in minutes.
  py::object period = timedelta(py::arg("minutes") = job.attr("interval"));
  py::object next_run = job.attr("next_run");
  py::object next_ping = checked(PyNumber_Add(next_run.ptr(), took.ptr()));
  py::str when = py::str("this cycle took {}; the next begins {} and pings about {}")
                     .format(took, next_run.attr("strftime")(kMomentFormat),
                             next_ping.attr("strftime")(kMomentFormat));
  py::object parts = parse().attr("urlsplit")(address);
  py::str advice;
  if (is_healthchecks(parts)) {
    advice = py::str("a start signal as each cycle begins, a ping as it ends: give the check a "
                     "period of {} (the interval) and a grace of {}, longer than any cycle")
                 .format(period, grace);
  } else {
    py::object expected = checked(PyNumber_Add(period.ptr(), grace.ptr()));
    py::int_ seconds(expected.attr("total_seconds")());
    const char* form = is_uptime_kuma(parts)
                           ? "a push as each cycle ends: give the push monitor a heartbeat "
                             "interval of {1} seconds, the interval and {2} for a cycle"
                           : "a request as each cycle ends: expect one at least every {0}, "
                             "the interval and {2} for a cycle";
    advice = py::str(form).format(expected, seconds, grace);
  }
  print_line(module, py::make_tuple(kPingsText, masked_address(address),
                                    py::str("{}; {}").format(when, advice)));
}

}  // namespace korvantis

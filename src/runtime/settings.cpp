#include "runtime/settings.hpp"

#include <cstddef>
#include <optional>
#include <utility>

#include "runtime/history_contract.hpp"
#include "runtime/lasting_state.hpp"
#include "runtime/namespace.hpp"

namespace korvantis {
namespace {

// Read through os.environ, the interpreter's own view of the environment: it
// is decoded as the interpreter decodes it (on Windows, from the wide-character
// environment, so that a path with any characters survives), and it sees
// changes made from Python. Nothing when unset or empty.
std::optional<py::str> value_of(const char* variable) {
  py::object value = import_module("os").attr("environ").attr("get")(variable, "");
  if (!py::isinstance<py::str>(value) || py::len(value) == 0) return std::nullopt;
  return py::reinterpret_borrow<py::str>(value);
}

py::str setting(const char* variable, const char* fallback) {
  return value_of(variable).value_or(py::str(fallback));
}

// The words of every yes-or-no setting, taken in any case and trimmed of
// blanks (Windows' `set X=yes ` keeps the blank before the line end).
constexpr const char* kYesWords[] = {"1", "true", "yes", "on"};
constexpr const char* kNoWords[] = {"0", "false", "no", "off"};

template <std::size_t N>
bool is_one_of(py::handle word, const char* const (&texts)[N]) {
  for (const char* text : texts) {
    if (word.equal(py::str(text))) return true;
  }
  return false;
}

// A yes-or-no setting: no when unset, empty or blank. Any other value than
// the words is refused with ValueError naming the variable and what each
// answer means, so that a typo never decides for the seller.
bool yes_or_no(const char* name, const char* yes_means, const char* no_means) {
  const std::optional<py::str> value = value_of(name);
  if (!value) return false;
  py::object word = value->attr("strip")().attr("lower")();
  if (py::len(word) == 0 || is_one_of(word, kNoWords)) return false;
  if (is_one_of(word, kYesWords)) return true;
  PyErr_Format(PyExc_ValueError,
               "%s must be 1, true, yes or on %s, or 0, false, no, off, empty or unset %s; "
               "it is %R",
               name, yes_means, no_means, value->ptr());
  throw py::error_already_set();
}

// The parts of an address as the interpreter splits them; None for an
// address the parser cannot split (an unclosed IPv6 bracket).
py::object split_address(py::handle address) {
  try {
    return import_module("urllib.parse").attr("urlsplit")(address);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    return py::none();
  }
}

// An http:// or https:// address with a host, the scheme in any letter case
// (the parser gives it in lower case).
bool is_web_address(py::handle parts) {
  if (parts.is_none()) return false;
  py::object scheme = parts.attr("scheme");
  const bool web = scheme.equal(py::str("http")) || scheme.equal(py::str("https"));
  return web && !parts.attr("hostname").is_none();
}

// The words of the monitoring services' paths that are the same for every
// seller (healthchecks' /ping/, its /start and /fail, Uptime Kuma's
// /api/push/): every other part of a path may be the secret that lets anyone
// ping the seller's check.
constexpr const char* kPlainPathWords[] = {"ping", "api", "push", "start", "fail"};
constexpr const char* kMask = "***";

// A path segment as printed: kept when empty, one of the plain words, or a
// name with a dot (a host typed without its scheme); masked otherwise, since
// a token or a UUID never holds a dot.
py::object masked_segment(py::handle segment) {
  if (py::len(segment) == 0 || is_one_of(segment, kPlainPathWords) || contains(segment, "."))
    return py::reinterpret_borrow<py::object>(segment);
  return py::str(kMask);
}

py::object masked_parts(py::handle parts) {
  py::object netloc = parts.attr("netloc");
  if (contains(netloc, "@"))
    netloc = py::str(kMask) + py::str("@") + netloc.attr("rpartition")("@")[py::int_(2)];
  py::list path;
  for (py::handle segment : parts.attr("path").attr("split")("/"))
    path.append(masked_segment(segment));
  const auto masked = [](py::object text) -> py::object {
    return py::len(text) == 0 ? text : py::str(kMask);
  };
  return parts.attr("_replace")(py::arg("netloc") = netloc,
                                py::arg("path") = py::str("/").attr("join")(path),
                                py::arg("query") = masked(parts.attr("query")),
                                py::arg("fragment") = masked(parts.attr("fragment")));
}

// The listings page: an address the browser cannot open would fail every
// cycle the same way, so anything but an http:// or https:// address is
// refused with ValueError naming the variable.
py::str listings_url() {
  py::str address = setting("KORVANTIS_LISTINGS_URL", "https://gameflip.com/zh/listings/onsale");
  if (is_web_address(split_address(address))) return address;
  PyErr_Format(PyExc_ValueError,
               "KORVANTIS_LISTINGS_URL must be an http:// or https:// address, such as "
               "https://gameflip.com/zh/listings/onsale; it is %R",
               address.ptr());
  throw py::error_already_set();
}

}  // namespace

py::str masked_address(py::handle address) {
  py::object parts = split_address(address);
  if (parts.is_none()) {
    // All but the scheme, when the parser cannot tell the parts apart.
    py::object scheme = address.attr("partition")("://");
    return py::str(scheme[py::int_(0)]) + py::str(scheme[py::int_(1)]) + py::str(kMask);
  }
  return py::str(masked_parts(parts).attr("geturl")());
}

py::str chromedriver_path() {
  return setting("KORVANTIS_CHROMEDRIVER", kDefaultChromedriver);
}

bool chromedriver_named() { return value_of("KORVANTIS_CHROMEDRIVER").has_value(); }

CycleSettings read_cycle_settings() {
  CycleSettings settings;
  settings.listings_url = listings_url();
  settings.dry_run = yes_or_no("KORVANTIS_DRY_RUN", "for a dry run", "for a live cycle");
  const std::optional<py::str> history = value_of(history_contract::kSetting);
  // Windows' `set X=off ` keeps the blank before the line end.
  py::object trimmed = history ? history->attr("strip")() : py::str("");
  if (py::len(trimmed) == 0) return settings;
  settings.history_off = trimmed.attr("lower")().equal(py::str(history_contract::kSettingOff));
  if (!settings.history_off) {
    settings.history_path = import_module("os").attr("path").attr("expanduser")(trimmed);
  }
  return settings;
}

SettingsInForce::SettingsInForce(const CycleSettings& settings)
    : before_(std::exchange(lasting_state().cycle_settings, &settings)) {}

SettingsInForce::~SettingsInForce() {
  lasting_state().cycle_settings = before_;
}

CycleSettings settings_in_force() {
  const CycleSettings* in_force = lasting_state().cycle_settings;
  return in_force ? *in_force : read_cycle_settings();
}

bool keep_going() {
  return yes_or_no("KORVANTIS_KEEP_GOING", "to keep going after a failed cycle", "not to");
}

long cycles_to_run() {
  const std::optional<py::str> value = value_of("KORVANTIS_CYCLES");
  py::object count = value ? value->attr("strip")() : py::str("");
  if (py::len(count) == 0) return 0;
  if (count.attr("isdecimal")().cast<bool>()) {
    const py::int_ number(count);
    if (number > py::int_(0) && number <= py::int_(kMostCycles)) return number.cast<long>();
  }
  PyErr_Format(PyExc_ValueError,
               "KORVANTIS_CYCLES must be a whole number of cycles from 1 to %ld, or empty or "
               "unset for cycles without end; it is %R",
               kMostCycles, value->ptr());
  throw py::error_already_set();
}

py::object notify_addresses() {
  const std::optional<py::str> value = value_of("KORVANTIS_NOTIFY");
  if (!value) return py::none();
  return *value;
}

py::object heartbeat_address() {
  const std::optional<py::str> value = value_of("KORVANTIS_HEARTBEAT");
  // Windows' `set X=https://... ` keeps the blank before the line end.
  py::object address = value ? value->attr("strip")() : py::str("");
  if (py::len(address) == 0) return py::none();
  py::object parts = split_address(address);
  py::str shown = masked_address(address);
  if (!is_web_address(parts)) {
    PyErr_Format(PyExc_ValueError,
                 "KORVANTIS_HEARTBEAT must be an http:// or https:// address, such as a "
                 "healthchecks.io ping URL or an Uptime Kuma push URL; it is %R",
                 shown.ptr());
    throw py::error_already_set();
  }
  // urllib would take the password for a port and fail every cycle; the
  // services put their secret in the path instead.
  if (contains(parts.attr("netloc"), "@")) {
    PyErr_Format(PyExc_ValueError,
                 "KORVANTIS_HEARTBEAT must not hold a user name or password (user:password@): "
                 "set it to the ping URL exactly as the monitoring service shows it; it is %R",
                 shown.ptr());
    throw py::error_already_set();
  }
  return address;
}

bool notify_every_cycle() {
  return yes_or_no("KORVANTIS_NOTIFY_EVERY_CYCLE", "for a message after every cycle",
                   "for messages only when something went wrong");
}

}  // namespace korvantis

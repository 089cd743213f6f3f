#include "runtime/settings.hpp"

#include <initializer_list>
#include <optional>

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

bool is_one_of(py::handle folded, std::initializer_list<const char*> texts) {
  for (const char* text : texts) {
    if (folded.equal(py::str(text))) return true;
  }
  return false;
}

}  // namespace

py::str listings_url() {
  return setting("KORVANTIS_LISTINGS_URL", "https://gameflip.com/zh/listings/onsale");
}

py::str chromedriver_path() {
  return setting("KORVANTIS_CHROMEDRIVER", kDefaultChromedriver);
}

bool chromedriver_named() { return value_of("KORVANTIS_CHROMEDRIVER").has_value(); }

bool dry_run() {
  const std::optional<py::str> value = value_of("KORVANTIS_DRY_RUN");
  if (!value) return false;
  py::object folded = value->attr("lower")();
  if (is_one_of(folded, {"1", "true", "yes"})) return true;
  if (is_one_of(folded, {"0", "false", "no"})) return false;
  PyErr_Format(PyExc_ValueError,
               "KORVANTIS_DRY_RUN must be 1, true or yes for a dry run, or 0, false or no for a "
               "live cycle, not %R",
               value->ptr());
  throw py::error_already_set();
}

py::object history_path(py::handle fallback) {
  const std::optional<py::str> value = value_of("KORVANTIS_HISTORY");
  // Windows' `set X=off ` keeps the blank before the line end.
  py::object trimmed = value ? value->attr("strip")() : py::str("");
  if (py::len(trimmed) == 0) return py::reinterpret_borrow<py::object>(fallback);
  if (trimmed.attr("lower")().equal(py::str("off"))) return py::none();
  return import_module("os").attr("path").attr("expanduser")(trimmed);
}

namespace {

// A yes-or-no setting: 1, true or yes (any case) for yes; empty or unset for
// no; anything else is refused with what each answer means.
bool yes_setting(const char* name, const char* yes_means, const char* no_means) {
  const std::optional<py::str> value = value_of(name);
  if (!value) return false;
  if (is_one_of(value->attr("lower")(), {"1", "true", "yes"})) return true;
  PyErr_Format(PyExc_ValueError, "%s must be 1, true or yes %s, or empty or unset %s; it is %R",
               name, yes_means, no_means, value->ptr());
  throw py::error_already_set();
}

}  // namespace

bool keep_going() {
  return yes_setting("KORVANTIS_KEEP_GOING", "to keep going after a failed cycle", "not to");
}

py::object notify_addresses() {
  const std::optional<py::str> value = value_of("KORVANTIS_NOTIFY");
  if (!value) return py::none();
  return *value;
}

bool notify_every_cycle() {
  return yes_setting("KORVANTIS_NOTIFY_EVERY_CYCLE", "for a message after every cycle",
                     "for messages only when something went wrong");
}

}  // namespace korvantis

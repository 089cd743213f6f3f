// Settings read from the environment each time they are needed, so that a
// change takes effect at the next cycle. A variable that is set but empty
// counts as unset.
#pragma once

#include <pybind11/pybind11.h>

namespace korvantis {

namespace py = pybind11;

// The seller's on-sale listings page: KORVANTIS_LISTINGS_URL.
py::str listings_url();

// The ChromeDriver executable handed to Selenium: KORVANTIS_CHROMEDRIVER, or
// kDefaultChromedriver, the name looked for in the working folder.
inline constexpr const char* kDefaultChromedriver = "chromedriver.exe";
py::str chromedriver_path();
// Whether the seller named the driver in KORVANTIS_CHROMEDRIVER.
bool chromedriver_named();

// Whether cycles rehearse instead of changing prices: KORVANTIS_DRY_RUN. "1",
// "true" and "yes" mean a dry run; "0", "false", "no" and unset a live cycle
// (letter case aside). Any other value raises ValueError, so that a typo
// never decides whether prices change.
bool dry_run();

// The price history's file: KORVANTIS_HISTORY trimmed of surrounding blanks,
// with a leading "~" for the home folder; `fallback` when unset or blank, None
// for "off" (letter case aside).
py::object history_path(py::handle fallback);

// Whether main goes on after a scheduled cycle fails: KORVANTIS_KEEP_GOING
// set to 1, true or yes (in any case). Any other value is refused with
// ValueError, so that a mistyped setting is never taken for "no".
bool keep_going();

// The seller's notification addresses, in the notification library's form
// (several separated by blanks or commas): KORVANTIS_NOTIFY, None when unset.
py::object notify_addresses();

// Whether the seller is told after every cycle, not only when something went
// wrong: KORVANTIS_NOTIFY_EVERY_CYCLE, with the words of KORVANTIS_KEEP_GOING.
bool notify_every_cycle();

}  // namespace korvantis

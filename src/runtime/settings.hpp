// Settings read from the environment each time they are needed, so that a
// change takes effect at the next cycle. A variable that is set but empty
// counts as unset. Every yes-or-no setting takes the same words, in any case
// and trimmed of blanks: 1, true, yes or on for yes; 0, false, no or off for
// no, as are empty and unset. Any other value raises ValueError naming the
// variable, so that a typo never decides for the seller.
#pragma once

#include <pybind11/pybind11.h>

namespace korvantis {

namespace py = pybind11;

// The ChromeDriver executable handed to Selenium: KORVANTIS_CHROMEDRIVER, or
// kDefaultChromedriver, the name looked for in the working folder.
inline constexpr const char* kDefaultChromedriver = "chromedriver.exe";
py::str chromedriver_path();
// Whether the seller named the driver in KORVANTIS_CHROMEDRIVER.
bool chromedriver_named();

// The settings of one cycle, read once when it begins and handed down to its
// pass.
struct CycleSettings {
  // Whether the cycle rehearses instead of changing prices: KORVANTIS_DRY_RUN.
  bool dry_run = false;
  // The seller's on-sale listings page: KORVANTIS_LISTINGS_URL.
  py::str listings_url;
  // The price history's file: KORVANTIS_HISTORY trimmed of surrounding
  // blanks, with a leading "~" for the home folder; None when unset or blank
  // (the history goes beside the result workbook).
  py::object history_path = py::none();
  // Whether KORVANTIS_HISTORY is "off" (letter case aside): no history.
  bool history_off = false;
};

// Reads the settings of a cycle; refuses a dry-run value that is neither yes
// nor no, and a listings page that is no http:// or https:// address.
CycleSettings read_cycle_settings();

// Makes `settings` the ones in force for as long as it lives: a cycle's
// start and pass, called through the module namespace, take them from here.
class SettingsInForce {
 public:
  explicit SettingsInForce(const CycleSettings& settings);
  ~SettingsInForce();
  SettingsInForce(const SettingsInForce&) = delete;
  SettingsInForce& operator=(const SettingsInForce&) = delete;

 private:
  const CycleSettings* before_;
};

// The settings of the cycle under way; read afresh for a start or a pass
// called on its own.
CycleSettings settings_in_force();

// Whether main goes on after a scheduled cycle fails: KORVANTIS_KEEP_GOING.
bool keep_going();

// How many cycles main runs before it returns, for a trial of a few cycles:
// KORVANTIS_CYCLES, a whole number from 1 to kMostCycles; 0 when unset or
// blank, for cycles without end. Any other value raises ValueError naming
// the variable.
inline constexpr long kMostCycles = 1000000;
long cycles_to_run();

// The seller's notification addresses, in the notification library's form
// (several separated by blanks or commas): KORVANTIS_NOTIFY, None when unset.
py::object notify_addresses();

// Whether the seller is told after every cycle, not only when something went
// wrong: KORVANTIS_NOTIFY_EVERY_CYCLE.
bool notify_every_cycle();

// The address a monitoring service waits to hear from after every cycle:
// KORVANTIS_HEARTBEAT trimmed of surrounding blanks, None when unset or blank.
// Anything but an http:// or https:// address with a host, and an address
// with a user name or password, is refused with ValueError naming the
// variable and showing the value masked.
py::object heartbeat_address();

// `address` as korvantis prints it: a user name and password, every part of
// its path but the monitoring services' fixed words, its query and its
// fragment each shown as "***", so that a console log or an alert never holds
// the secret that lets anyone ping the seller's check.
py::str masked_address(py::handle address);

}  // namespace korvantis

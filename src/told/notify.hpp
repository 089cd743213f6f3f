// Telling the seller: alerts through apprise, the notification library that
// reaches email, Telegram, Discord, ntfy, Slack and about a hundred more
// services from one address each. It is the optional extra `notify`.
#pragma once

#include <pybind11/pybind11.h>

namespace korvantis {

namespace py = pybind11;

struct Alert {
  py::str title;
  py::str body;
  // The file sent along where the service takes attachments; None for none.
  py::object attachment = py::none();
};

// Refuses with ImportError naming the extra when KORVANTIS_NOTIFY is set but
// the library is not installed, so that a seller never waits for alerts that
// cannot come.
void check_notifications();

// Sends `alert` to every address of KORVANTIS_NOTIFY; nothing when it is
// unset. An alert that cannot be sent is one console line, never an error:
// only an interrupt or an exit passes through.
void send_alert(py::handle module, const Alert& alert);

}  // namespace korvantis

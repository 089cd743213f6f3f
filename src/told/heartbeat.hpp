// The heartbeat: a request to a monitoring service after every cycle that
// ended (KORVANTIS_HEARTBEAT), the dead-man's switch that tells the seller
// when korvantis falls silent, which korvantis cannot tell itself.
#pragma once

#include <pybind11/pybind11.h>

namespace korvantis {

namespace py = pybind11;

// Every request of the heartbeat, name resolution, connecting, the answer
// and its body together, ends within this many seconds.
inline constexpr double kHeartbeatDeadlineSeconds = 8.0;

// Requests `address` after a cycle that worked. After a failed cycle
// (`failure` is its reason, None for a cycle that worked) it requests the
// service's failure form instead: healthchecks.io's address with "/fail"
// added to its path, Uptime Kuma's push address with status=down and the
// reason as msg; a service with no known failure form gets no request then.
// A request that fails or does not end within the deadline is one console
// line, never an error: only an interrupt or an exit passes through.
void send_heartbeat(py::handle module, py::handle address, py::handle failure);

// The start signal of a cycle that begins: healthchecks.io's address with
// "/start" added to its path, so that the check times each cycle; nothing for
// a service without one. Fails as send_heartbeat does.
void send_heartbeat_start(py::handle module, py::handle address);

// The line after the first cycle: the address (masked), what the service
// gets when, when the next ping is due after `took` (the first cycle's
// duration in whole seconds) and the period and grace to give the monitor for `job`'s
// interval.
void say_when_pings_come(py::handle module, py::handle address, py::handle took, py::handle job);

}  // namespace korvantis

// The heartbeat: a request to a monitoring service after every cycle that
// ended (KORVANTIS_HEARTBEAT), the dead-man's switch that tells the seller
// when korvantis falls silent, which korvantis cannot tell itself.
#pragma once

#include <pybind11/pybind11.h>

namespace korvantis {

namespace py = pybind11;

// Requests `address` after a cycle that worked. After a failed cycle
// (`failure` is its reason, None for a cycle that worked) it requests the
// service's failure form instead: healthchecks.io's address with "/fail"
// added to its path, Uptime Kuma's push address with status=down and the
// reason as msg; a service with no known failure form gets no request then.
// A request that fails or takes longer than a few seconds is one console
// line, never an error: only an interrupt or an exit passes through.
void send_heartbeat(py::handle module, py::handle address, py::handle failure);

}  // namespace korvantis

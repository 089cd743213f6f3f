// The operator's answers to main's questions, made fit for use or refused at
// the question, before any cycle runs.
#pragma once

#include <pybind11/pybind11.h>

namespace korvantis {

namespace py = pybind11;

// The path without one pair of surrounding double or single quotes, as
// Windows' "Copy as path" puts them; any other path unchanged.
py::object unquoted(py::handle path);

// Raises ValueError unless the port is written as a whole number from 1 to 65535.
void check_port(py::handle port);

}  // namespace korvantis

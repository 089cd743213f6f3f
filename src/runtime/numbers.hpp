// What counts as a number in the price workbook's arithmetic.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace korvantis {

namespace py = pybind11;

// A real number: an instance of numbers.Real that is not a boolean. A
// spreadsheet's TRUE would otherwise count as 1 in a price.
bool is_real_number(py::handle value);

// The value of a real number as a double, or nothing for anything else. An
// int too large for a double counts as infinite.
std::optional<double> real_value(py::handle value);

// The port a text names: 1 to 5 ASCII digits with a value from 1 to 65535;
// nothing for any other value. The interpreter's `int` would also take signs,
// blanks and the digits of other scripts, none of which ChromeDriver reads as
// a port.
std::optional<long> port_number(py::handle port);

}  // namespace korvantis

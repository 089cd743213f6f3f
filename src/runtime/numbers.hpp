// What counts as a number in the price workbook's arithmetic.
#pragma once

#include <pybind11/pybind11.h>

namespace korvantis {

namespace py = pybind11;

// A real number: an instance of numbers.Real that is not a boolean. A
// spreadsheet's TRUE would otherwise count as 1 in a price.
bool is_real_number(py::handle value);

}  // namespace korvantis

// The two row formulas of a cycle: one-argument callables that pandas' apply
// calls once per row of the price workbook to derive the price band.
#pragma once

#include <pybind11/pybind11.h>

namespace korvantis {

namespace py = pybind11;

enum class BandEnd { upper, lower };

// A new formula: the row's `price` times (1 + `floating`) for the upper end,
// times (1 - `floating`) for the lower end, rounded to 2 digits with the
// namespace's `round`; not-a-number when either value is not a real number
// (booleans included). It reports "main1.<locals>.<lambda>" as its qualified
// name and fails through the traceback entry korvantis.main1.lambda (upper)
// or korvantis.main1.lambda1 (lower).
py::object make_row_formula(py::handle module, BandEnd end);

}  // namespace korvantis

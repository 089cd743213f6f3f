// The evidence of a failure, inside the room that tells the seller.
#pragma once

#include <pybind11/pybind11.h>

namespace korvantis {

namespace py = pybind11;

// Saves the page `driver` shows beside the result workbook and names the
// files on the console; the screenshot's path, or None when it could not be
// saved (said on the console too).
py::object save_evidence(py::handle module, py::handle driver, py::handle res_path,
                         py::handle item);

}  // namespace korvantis

// Reading the operator's price workbook, with errors that say what is wrong
// with the file rather than what the reader tripped over.
#pragma once

#include <pybind11/pybind11.h>

namespace korvantis {

namespace py = pybind11;

// The first sheet of the workbook at `file_path`, read with the namespace's
// `pd.read_excel`, with the cells of price and floating as they are (objects).
// Raises ValueError naming the file when it is not an .xlsx
// workbook (saying what it is instead) or when its first sheet lacks any of
// the columns name, price, sign and floating (naming every one missing).
py::object read_price_workbook(py::handle module, py::handle file_path);

}  // namespace korvantis

// The debugging endpoint of the seller's Chrome, 127.0.0.1:PORT: whether
// anything listens there, and the line that says nothing does.
#pragma once

#include <pybind11/pybind11.h>

namespace korvantis {

namespace py = pybind11;

// Whether a connection to `address` ("127.0.0.1:PORT") is taken. Only a
// refused connection counts as nothing listening; an address whose port is
// not a number is left for ChromeDriver to judge, as true.
bool is_listening(py::handle address);

// "no Chrome is listening on ADDRESS", with how to start one on that port.
py::str no_chrome_line(py::handle address);

// Raises no_chrome_line as a said ConnectionError.
[[noreturn]] void raise_no_chrome(py::handle address);

}  // namespace korvantis

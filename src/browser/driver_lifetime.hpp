// ChromeDriver never outlives korvantis, however korvantis ends. A kill
// (SIGKILL, a power button held, the Task Manager's "End task") runs no line
// of korvantis's own, so the stop at the end of the pass never comes: the
// system itself must end the driver.
// - Linux: ChromeDriver starts with a parent-death signal, SIGKILL.
// - Windows: ChromeDriver is put in a job object that kills its processes
//   when its last handle closes; korvantis holds that handle until it ends.
// Elsewhere neither exists, and the driver ends with the pass's stop alone.
#pragma once

#include <functional>

#include <pybind11/pybind11.h>

namespace korvantis {

namespace py = pybind11;

// Has Selenium's ChromeDriver `service`, not yet started, start the driver so
// that it dies with this process. A service that gives no say in how its
// process starts is left as it is.
void start_with_parent_death(py::handle service);

// Runs `open`, a call of Selenium 3.141's Chrome, which makes and starts its
// ChromeDriver service itself, so that the driver it starts dies with this
// process; returns what `open` returns.
py::object open_with_parent_death(const std::function<py::object()>& open);

// Puts the ChromeDriver that `driver`'s session started into the job that
// ends with this process (Windows only; elsewhere nothing).
void bind_to_this_process(py::handle driver);

}  // namespace korvantis

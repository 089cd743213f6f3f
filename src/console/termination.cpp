/*
 * Makes SIGTERM raise SystemExit with status 128 plus the signal number for as long as a
 * TerminationAsExit object lives. The constructor installs the handler only on the main thread and
 * only over the default one, and it records that in installed_ so that the destructor undoes only
 * its own change.
 */
#include "console/termination.hpp"

#include "runtime/binding.hpp"
#include "runtime/namespace.hpp"

namespace korvantis {
namespace {

py::object exit_on_termination(py::handle, const Bound<2>& args, Trace&) {
  const auto& [signum, frame] = args;
  // The status a shell gives a process ended by a signal: 128 + its number.
  py::object status = checked(PyNumber_Add(py::int_(128).ptr(), signum.ptr()));
  PyErr_SetObject(PyExc_SystemExit, status.ptr());
  throw py::error_already_set();
}

const Function<2> termination_handler{"exit_on_termination",
                                      "korvantis.main.exit_on_termination",
                                      {"signum", "frame"},
                                      exit_on_termination};

PyMethodDef termination_handler_method = method<termination_handler>();

bool handles_signals_here() {
  py::object threading = import_module("threading");
  return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

}  // namespace

TerminationAsExit::TerminationAsExit(py::handle module) {
  py::object signal = import_module("signal");
  py::object terminate = signal.attr("SIGTERM");
  // Python's signal.signal works only on the main thread; on any other thread nothing is installed
  // and the destructor does nothing.
  if (!handles_signals_here()) return;
  // A handler already in place, SIG_IGN included, is kept.
  if (!signal.attr("getsignal")(terminate).is(signal.attr("SIG_DFL"))) return;
  py::object handler =
      checked(PyCFunction_NewEx(&termination_handler_method, module.ptr(), nullptr));
  signal.attr("signal")(terminate, handler);
  installed_ = true;
}

TerminationAsExit::~TerminationAsExit() {
  if (!installed_) return;
  try {
    py::object signal = import_module("signal");
    // SIG_DFL is what the constructor found, so this puts back the earlier state.
    signal.attr("signal")(signal.attr("SIGTERM"), signal.attr("SIG_DFL"));
  } catch (py::error_already_set&) {
    // Only possible while the interpreter shuts down, when it no longer matters.
  }
}

}  // namespace korvantis

#include "runtime/stop_signals.hpp"

#include <atomic>
#include <csignal>

#include "runtime/binding.hpp"
#include "runtime/lasting_state.hpp"
#include "runtime/namespace.hpp"

namespace korvantis {
namespace {

std::atomic<int>& stop_signal() {
  return lasting_state().stop_signal;
}

// KeyboardInterrupt for Ctrl+C, as the interpreter's own handler raises it;
// for SIGTERM an exit with the status a shell gives a process ended by a
// signal: 128 + its number.
[[noreturn]] void raise_stop(int signum) {
  if (signum == SIGINT) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
  } else {
    PyErr_SetObject(PyExc_SystemExit, py::int_(128 + signum).ptr());
  }
  throw py::error_already_set();
}

// The frame the signal came in is of no use here: the exception is raised
// wherever the interpreter is.
py::object stop_on_signal(py::handle, const Bound<2>& args, Trace&) {
  const auto& [signum, frame] = args;
  const int number = signum.cast<int>();
  stop_signal() = number;
  raise_stop(number);
}

const Function<2> stop_handler{
    "stop_on_signal", "korvantis.main.stop_on_signal", {"signum", "frame"}, stop_on_signal};

PyMethodDef stop_handler_method = method<stop_handler>();

bool handles_signals_here() {
  py::object threading = import_module("threading");
  return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// Puts the handler on `signal_name` when the handler there is `expected`.
bool replace_handler(py::handle signal, py::handle handler, const char* signal_name,
                     py::handle expected) {
  py::object signum = signal.attr(signal_name);
  if (!signal.attr("getsignal")(signum).is(expected)) return false;
  signal.attr("signal")(signum, handler);
  return true;
}

}  // namespace

StopSignals::StopSignals(py::handle module) {
  if (!handles_signals_here()) return;
  py::object signal = import_module("signal");
  py::object handler = checked(PyCFunction_NewEx(&stop_handler_method, module.ptr(), nullptr));
  stop_signal() = 0;
  replaced_interrupt_ =
      replace_handler(signal, handler, "SIGINT", signal.attr("default_int_handler"));
  replaced_termination_ = replace_handler(signal, handler, "SIGTERM", signal.attr("SIG_DFL"));
}

StopSignals::~StopSignals() {
  try {
    py::object signal = import_module("signal");
    if (replaced_interrupt_)
      signal.attr("signal")(signal.attr("SIGINT"), signal.attr("default_int_handler"));
    if (replaced_termination_)
      signal.attr("signal")(signal.attr("SIGTERM"), signal.attr("SIG_DFL"));
  } catch (py::error_already_set&) {
    // Only while the interpreter shuts down, or for a second signal while main
    // is already ending: neither changes how it ends.
  }
  stop_signal() = 0;
}

void honour_stop_signal() {
  const int signum = stop_signal();
  if (signum != 0) raise_stop(signum);
}

}  // namespace korvantis

#include "browser/driver_lifetime.hpp"

#if defined(__linux__)
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#elif defined(_WIN32)
#include <windows.h>

#include <cstdint>
#endif

#include "runtime/lasting_state.hpp"
#include "runtime/namespace.hpp"

namespace korvantis {

#if defined(__linux__)

namespace {

// Asks for the parent-death signal in a child between fork and exec. A
// parent that died before it was asked for is seen as a parent of another
// number.
py::cpp_function die_with_this_process() {
  const pid_t parent = getpid();
  return py::cpp_function([parent] {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
  });
}

// Selenium 3.141's service module, where its services find `subprocess`;
// None when there is none.
py::object selenium3_service_module() {
  try {
    return import_module("selenium.webdriver.common.service");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    return py::none();
  }
}

}  // namespace

void start_with_parent_death(py::handle service) {
  // Selenium 4 starts the driver with the keywords in `popen_kw`.
  py::object keywords = py::getattr(service, "popen_kw", py::none());
  if (!py::isinstance<py::dict>(keywords)) return;
  keywords["preexec_fn"] = die_with_this_process();
}

py::object open_with_parent_death(const std::function<py::object()>& open) {
  // Selenium 3.141 gives no say in how its service starts the driver: it
  // calls `subprocess.Popen` through the module its service module imported.
  // For the one call, that name stands for a copy of the module whose Popen
  // asks for the signal; the one thread of korvantis makes no other call
  // meanwhile.
  py::object services = selenium3_service_module();
  py::object real = py::getattr(services, "subprocess", py::none());
  if (real.is_none()) return open();
  py::object copy = import_module("types").attr("ModuleType")(real.attr("__name__"));
  copy.attr("__dict__").attr("update")(real.attr("__dict__"));
  copy.attr("Popen") = import_module("functools").attr("partial")(
      real.attr("Popen"), py::arg("preexec_fn") = die_with_this_process());
  services.attr("subprocess") = copy;
  try {
    py::object opened = open();
    services.attr("subprocess") = real;
    return opened;
  } catch (...) {
    services.attr("subprocess") = real;
    throw;
  }
}

void bind_to_this_process(py::handle) {}

#elif defined(_WIN32)

namespace {

// The job whose last handle closes when this process ends, however it ends;
// made at the first ChromeDriver and held for the life of the process.
HANDLE driver_job() {
  void*& job = lasting_state().driver_job;
  if (job != nullptr) return job;
  HANDLE made = CreateJobObjectW(nullptr, nullptr);
  if (made == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                               sizeof(limits))) {
    CloseHandle(made);
    return nullptr;
  }
  job = made;
  return made;
}

}  // namespace

void start_with_parent_death(py::handle) {}

py::object open_with_parent_death(const std::function<py::object()>& open) { return open(); }

void bind_to_this_process(py::handle driver) {
  py::object service = py::getattr(driver, "service", py::none());
  py::object process = py::getattr(service, "process", py::none());
  py::object handle = py::getattr(process, "_handle", py::none());
  if (handle.is_none()) return;
  HANDLE job = driver_job();
  // Without a job (a system that refuses one) the driver still ends with the
  // pass's stop, as on any other system.
  if (job == nullptr) return;
  AssignProcessToJobObject(job, reinterpret_cast<HANDLE>(handle.cast<std::uintptr_t>()));
}

#else

void start_with_parent_death(py::handle) {}
py::object open_with_parent_death(const std::function<py::object()>& open) { return open(); }
void bind_to_this_process(py::handle) {}

#endif

}  // namespace korvantis

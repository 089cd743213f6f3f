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

namespace korvantis {

#if defined(__linux__)

void start_with_parent_death(py::handle service) {
  // Selenium 4 starts the driver with the keywords in `popen_kw`.
  py::object keywords = py::getattr(service, "popen_kw", py::none());
  if (!py::isinstance<py::dict>(keywords)) return;
  const pid_t parent = getpid();
  // Runs in the child between fork and exec. A parent that died before the
  // signal was asked for is seen as a parent of another number.
  keywords["preexec_fn"] = py::cpp_function([parent] {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
  });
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
void bind_to_this_process(py::handle) {}

#endif

}  // namespace korvantis

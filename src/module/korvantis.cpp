// The module `korvantis`: its definition, the create and exec steps of its
// multi-phase initialisation, and the table of its five functions.
#include <Python.h>

#include <cstdint>
#include <string>

#include "browser/browser.hpp"
#include "console/console.hpp"
#include "module/version.hpp"
#include "reprice/reprice.hpp"
#include "runtime/binding.hpp"
#include "runtime/guard.hpp"
#include "runtime/namespace.hpp"

namespace korvantis {
namespace {

constexpr const char* kModuleName = "korvantis";

// The module object is created once per process and held until the process
// ends, so that a second import hands back the same object. Only the
// interpreter that created it may import it. Plain pointers on purpose: the
// module outlives every C++ destructor that could run at exit.
PyObject* held_module = nullptr;
std::int64_t owning_interpreter = -1;

// The functions, created by the exec step in this order, each bound to the
// module so that their bodies see the module namespace as their globals.
PyMethodDef functions[] = {
    method<init_function>(),  method<get_res_function>(), method<start_function>(),
    method<main1_function>(), method<main_function>(),
};

py::dict namespace_of(py::handle module) {
  return py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()));
}

// Copies one attribute of the import spec into the namespace. A spec without
// the attribute is skipped; with `skip_none`, so is a None value.
void copy_spec_attribute(py::handle spec, py::dict dict, const char* from, const char* to,
                         bool skip_none) {
  PyObject* found = PyObject_GetAttrString(spec.ptr(), from);
  if (!found) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return;
  }
  auto value = py::reinterpret_steal<py::object>(found);
  if (skip_none && value.is_none()) return;
  dict[to] = value;
}

// Refuses an import by any interpreter but the one that imported it first:
// false with ImportError set. Written with the C API alone, because it runs
// before anything of pybind11, whose state belongs to that first interpreter,
// may be touched.
bool claim_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x03090000
  PyInterpreterState* state = PyThreadState_GetInterpreter(PyThreadState_Get());
#else
  PyInterpreterState* state = PyThreadState_Get()->interp;
#endif
  const std::int64_t interpreter = PyInterpreterState_GetID(state);
  if (interpreter == -1) return false;
  if (owning_interpreter == -1) owning_interpreter = interpreter;
  if (interpreter == owning_interpreter) return true;
  PyErr_SetString(PyExc_ImportError,
                  "Interpreter change detected - this module can only be loaded into one "
                  "interpreter per process.");
  return false;
}

py::object create(py::handle spec) {
  if (held_module) return py::reinterpret_borrow<py::object>(held_module);
  py::object module = checked(PyModule_NewObject(spec.attr("name").ptr()));
  py::dict dict = namespace_of(module);
  copy_spec_attribute(spec, dict, "loader", "__loader__", false);
  copy_spec_attribute(spec, dict, "origin", "__file__", false);
  copy_spec_attribute(spec, dict, "parent", "__package__", false);
  copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", true);
  return module;
}

// Warns when the running interpreter is of another feature release than the
// one the module was built for.
void check_interpreter_version() {
  const FeatureRelease built{PY_MAJOR_VERSION, PY_MINOR_VERSION};
  const auto running = parse_feature_release(Py_GetVersion());
  if (running && *running == built) return;
  const std::string running_text = running ? to_string(*running) : std::string(Py_GetVersion());
  if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                       "compiletime version %s of module '%.100s' does not match runtime "
                       "version %s",
                       to_string(built).c_str(), kModuleName, running_text.c_str()) < 0) {
    throw py::error_already_set();
  }
}

// One import of the module body: `import module [as name]` when `attribute`
// is null, else `from module import attribute`.
struct Import {
  const char* module;
  const char* attribute;
  const char* bind_as;
};

// What the functions drive. They look every one of these names up in the
// namespace at each call, as they do the five functions and the built-ins
// they use (`input`, `int`, `print`, `round`, `format`), so a caller may
// rebind any of them: tests bind a scaled clock as `time` and stand-ins as
// `webdriver`, `random`, `pd` or `print`.
constexpr Import kImports[] = {
    {"datetime", nullptr, "datetime"},
    {"random", nullptr, "random"},
    {"time", nullptr, "time"},
    {"schedule", nullptr, "schedule"},
    {"selenium.webdriver.chrome.options", "Options", "Options"},
    {"selenium", "webdriver", "webdriver"},
    {"pandas", nullptr, "pd"},
    {"selenium.webdriver.common.keys", "Keys", "Keys"},
};

py::object import_value(py::dict dict, const Import& import) {
  if (!import.attribute) return checked(PyImport_ImportModule(import.module));
  // A from-import loads the attribute as a submodule when it is one.
  py::tuple fromlist = py::make_tuple(import.attribute);
  py::object module =
      checked(PyImport_ImportModuleLevel(import.module, dict.ptr(), nullptr, fromlist.ptr(), 0));
  PyObject* value = PyObject_GetAttrString(module.ptr(), import.attribute);
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name %s", import.attribute);
  }
  return checked(value);
}

// Binds the built-ins and enters the module into the table of loaded modules
// unless an entry of its name is there already.
void prepare_namespace(py::handle module) {
  PyObject* builtins = PyImport_AddModule("builtins");
  if (!builtins) throw py::error_already_set();
  namespace_of(module)["__builtins__"] = py::handle(builtins);
  py::object name = checked(PyModule_GetNameObject(module.ptr()));
  if (!PyDict_SetDefault(PyImport_GetModuleDict(), name.ptr(), module.ptr())) {
    throw py::error_already_set();
  }
}

// The module body: the packages the functions drive, then the functions.
// The trace follows the body's steps so that a failure's traceback names one.
void run_module_body(py::handle module, Trace& trace) {
  py::dict dict = namespace_of(module);
  for (const Import& import : kImports) {
    trace.at(trace.line + 1);
    dict[import.bind_as] = import_value(dict, import);
  }
  trace.at(trace.line + 1);
  py::object module_name = checked(PyModule_GetNameObject(module.ptr()));
  for (PyMethodDef& def : functions) {
    dict[def.ml_name] = checked(PyCFunction_NewEx(&def, module.ptr(), module_name.ptr()));
  }
}

void exec(py::handle module, Trace& trace) {
  if (held_module) {
    if (held_module == module.ptr()) return;
    raise(PyExc_RuntimeError,
          "Module 'korvantis' has already been imported. Re-initialisation is not supported.");
  }
  check_interpreter_version();
  held_module = module.inc_ref().ptr();
  try {
    prepare_namespace(module);
    run_module_body(module, trace);
  } catch (...) {
    Py_CLEAR(held_module);
    throw;
  }
}

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
  if (!claim_interpreter()) return nullptr;
  PyObject* module = nullptr;
  shielded([&] { module = create(spec).release().ptr(); });
  return module;
}

int exec_module(PyObject* module) noexcept {
  Trace trace{"init korvantis"};
  return guard_status(trace, PyModule_GetDict(module), [&](Trace& at) { exec(module, at); });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    nullptr,  // no docstring
    0,        // no per-module state: what lasts is the process's (runtime/lasting_state)
    nullptr,  // the functions are created by the exec step
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace korvantis

// Exported by hand: before CPython 3.9, PyMODINIT_FUNC leaves the init function
// as hidden as the rest of the module.
extern "C" PYBIND11_EXPORT PyObject* PyInit_korvantis() {
  return PyModuleDef_Init(&korvantis::definition);
}

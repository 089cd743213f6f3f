// The module `korvantis`: its definition, the create and exec steps of its
// multi-phase initialisation, and the table of its five functions.
#include <Python.h>

#include <cstdint>

#include "browser/browser.hpp"
#include "console/console.hpp"
#include "module/frame.hpp"
#include "module/version.hpp"
#include "reprice/reprice.hpp"

namespace korvantis {
namespace {

constexpr const char* kModuleName = "korvantis";

// The module object is created once per process and held until the process
// ends, so that a second import hands back the same object. Only the
// interpreter that created it may import it. Plain pointers on purpose: the
// module outlives every C++ destructor that could run at exit.
PyObject* held_module = nullptr;
std::int64_t owning_interpreter = -1;

// Takes ownership of a C API result, which may be null: these steps report
// failure by return value, as the interpreter expects of create and exec.
py::object owned(PyObject* result) {
  return py::reinterpret_steal<py::object>(result);
}

// A method-table entry for one function: vectorcall, no docstring.
template <const Function& F>
constexpr PyMethodDef method() {
  // The table stores every kind of C function under one pointer type.
  return {F.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<F>)),
          METH_FASTCALL | METH_KEYWORDS, nullptr};
}

// The functions, created by the exec step in this order, each bound to the
// module so that their bodies see the module namespace as their globals.
PyMethodDef functions[] = {
    method<init_function>(),  method<get_res_function>(), method<start_function>(),
    method<main1_function>(), method<main_function>(),
};

// Copies one attribute of the import spec into the namespace. A spec without
// the attribute is skipped; with `skip_none`, so is a None value.
int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to,
                        bool skip_none) {
  py::object value = owned(PyObject_GetAttrString(spec, from));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  if (skip_none && value.is_none()) return 0;
  return PyDict_SetItemString(dict, to, value.ptr());
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
#if PY_VERSION_HEX >= 0x03090000
  PyInterpreterState* state = PyThreadState_GetInterpreter(PyThreadState_Get());
#else
  PyInterpreterState* state = PyThreadState_Get()->interp;
#endif
  const std::int64_t interpreter = PyInterpreterState_GetID(state);
  if (interpreter == -1) return nullptr;
  if (owning_interpreter == -1) {
    owning_interpreter = interpreter;
  } else if (interpreter != owning_interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (held_module) {
    Py_INCREF(held_module);
    return held_module;
  }

  py::object name = owned(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  py::object module = owned(PyModule_NewObject(name.ptr()));
  if (!module) return nullptr;
  PyObject* dict = PyModule_GetDict(module.ptr());
  if (copy_spec_attribute(spec, dict, "loader", "__loader__", false) < 0 ||
      copy_spec_attribute(spec, dict, "origin", "__file__", false) < 0 ||
      copy_spec_attribute(spec, dict, "parent", "__package__", false) < 0 ||
      copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", true) < 0) {
    return nullptr;
  }
  return module.release().ptr();
}

// Warns when the running interpreter is of another feature release than the
// one the module was built for.
int check_interpreter_version() {
  const FeatureRelease built{PY_MAJOR_VERSION, PY_MINOR_VERSION};
  const auto running = parse_feature_release(Py_GetVersion());
  if (running && *running == built) return 0;
  const std::string running_text = running ? to_string(*running) : std::string(Py_GetVersion());
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                          "compiletime version %s of module '%.100s' does not match runtime "
                          "version %s",
                          to_string(built).c_str(), kModuleName, running_text.c_str());
}

// One import of the module body: `import module [as name]` when `attribute`
// is null, else `from module import attribute`.
struct Import {
  const char* module;
  const char* attribute;
  const char* bind_as;
};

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

// The value an import binds, or null with the error set.
py::object import_value(PyObject* dict, const Import& import) {
  if (!import.attribute) return owned(PyImport_ImportModule(import.module));
  // A from-import loads the attribute as a submodule when it is one.
  py::object fromlist = owned(Py_BuildValue("(s)", import.attribute));
  if (!fromlist) return {};
  py::object module =
      owned(PyImport_ImportModuleLevel(import.module, dict, nullptr, fromlist.ptr(), 0));
  if (!module) return {};
  py::object value = owned(PyObject_GetAttrString(module.ptr(), import.attribute));
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name %s", import.attribute);
  }
  return value;
}

int bind_import(PyObject* dict, const Import& import) {
  py::object value = import_value(dict, import);
  return value ? PyDict_SetItemString(dict, import.bind_as, value.ptr()) : -1;
}

// The module body: the packages the functions drive, then the functions.
// `line` follows the body's steps so that a failure's traceback names one.
int run_module_body(PyObject* module, int& line) {
  PyObject* dict = PyModule_GetDict(module);
  for (const Import& import : kImports) {
    ++line;
    if (bind_import(dict, import) < 0) return -1;
  }
  ++line;
  py::object module_name = owned(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (PyMethodDef& def : functions) {
    py::object function = owned(PyCFunction_NewEx(&def, module, module_name.ptr()));
    if (!function || PyDict_SetItemString(dict, def.ml_name, function.ptr()) < 0) return -1;
  }
  return 0;
}

// Binds the built-ins and enters the module into the table of loaded modules
// unless an entry of its name is there already.
int prepare_namespace(PyObject* module) {
  PyObject* builtins = PyImport_AddModule("builtins");
  if (!builtins || PyDict_SetItemString(PyModule_GetDict(module), "__builtins__", builtins) < 0) {
    return -1;
  }
  py::object name = owned(PyModule_GetNameObject(module));
  if (!name) return -1;
  return PyDict_SetDefault(PyImport_GetModuleDict(), name.ptr(), module) ? 0 : -1;
}

int exec_module(PyObject* module) {
  if (held_module) {
    if (held_module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'korvantis' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  if (check_interpreter_version() < 0) return -1;

  Py_INCREF(module);
  held_module = module;
  int line = 1;
  if (prepare_namespace(module) < 0 || run_module_body(module, line) < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init korvantis");
    add_traceback("init korvantis", line, py::handle(PyModule_GetDict(module)));
    Py_CLEAR(held_module);
    return -1;
  }
  return 0;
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
    0,        // no per-module state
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

// Module-level functions: their parameter lists, the binding of a call to
// them with the interpreter's own refusal texts, and the entry the
// interpreter calls.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <span>

#include "runtime/guard.hpp"

namespace korvantis {

namespace py = pybind11;

// The arguments of a call, in parameter order, borrowed from the caller.
// Sized by the parameter list, so that a body can name them with a
// structured binding and no call can bind more than the list holds.
template <std::size_t N>
using Bound = std::array<py::handle, N>;

// A module-level function: its Python name, the name of its traceback entry,
// its parameters in order (all required, positional-or-keyword; none at all
// means it takes no arguments) and the C++ body that runs once the arguments
// are bound. A header declares it with the same N as its definition, so the
// two cannot disagree on the number of parameters.
template <std::size_t N>
struct Function {
  const char* name;
  const char* traceback_name;
  std::array<const char*, N> parameters;
  py::object (*body)(py::handle module, const Bound<N>& args, Trace& trace);
};

// Binds a call to `parameters`, filling `bound` (of the same length), or
// throws with the interpreter's TypeError text for the first rule it breaks.
void bind_arguments(const char* name, std::span<const char* const> parameters,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<py::handle> bound);

// Binds the arguments and runs the body under the guard: the result, or null
// with the error set and the function's traceback entry added.
template <std::size_t N>
PyObject* call_function(const Function<N>& function, PyObject* module, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) noexcept {
  Trace trace{function.traceback_name};
  return guard(trace, PyModule_GetDict(module), [&](Trace& at) {
    Bound<N> bound{};
    bind_arguments(function.name, function.parameters, args, nargs, kwnames, bound);
    return function.body(module, bound, at);
  });
}

// The vectorcall entry of one function, for the method table.
template <const auto& F>
PyObject* entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) noexcept {
  return call_function(F, module, args, nargs, kwnames);
}

// A method-table entry for one function: vectorcall, no docstring.
template <const auto& F>
constexpr PyMethodDef method() {
  // The table stores every kind of C function under one pointer type.
  return {F.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<F>)),
          METH_FASTCALL | METH_KEYWORDS, nullptr};
}

}  // namespace korvantis

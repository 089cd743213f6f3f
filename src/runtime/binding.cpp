/*
 * Maps a vectorcall's arguments onto a fixed list of required parameters, refusing with the
 * interpreter's TypeError wording. Positional arguments are copied first. Each remaining parameter
 * is then looked up by name among the keywords, whose values follow the positional ones in args.
 * Only when fewer keywords were used than given does refuse_keywords rescan them to name the first
 * unexpected or repeated one. Every refusal sets the error with PyErr_Format and throws
 * error_already_set.
 */
#include "runtime/binding.hpp"

namespace korvantis {
namespace {

[[noreturn]] void throw_set_error() {
  throw py::error_already_set();
}

bool names_parameter(PyObject* key, const char* parameter) {
  return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, parameter) == 0;
}

// Says what is wrong with the first keyword that no parameter took.
void refuse_keywords(const char* name, std::span<const char* const> parameters, Py_ssize_t nargs,
                     PyObject* kwnames) {
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name);
      throw_set_error();
    }
    bool given_by_position = false;
    bool taken_here = false;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      if (!names_parameter(key, parameters[i])) continue;
      (static_cast<Py_ssize_t>(i) < nargs ? given_by_position : taken_here) = true;
    }
    if (taken_here) continue;
    if (given_by_position) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name,
                   key);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, key);
    }
    throw_set_error();
  }
}

}  // namespace

// The rules are tested in a fixed order and the first that applies decides.
void bind_arguments(const char* name, std::span<const char* const> parameters,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<py::handle> bound) {
  const auto count = static_cast<Py_ssize_t>(parameters.size());
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

  // With no parameters, keywords are refused before positional arguments.
  if (count == 0) {
    if (nkw > 0) {
      PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
      throw_set_error();
    }
    if (nargs > 0) {
      PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", name, nargs);
      throw_set_error();
    }
    return;
  }

  auto refuse_count = [&](Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 name, "exactly", count, count == 1 ? "" : "s", given);
    throw_set_error();
  };
  // Too many positional arguments are refused before any keyword is looked at.
  if (nargs > count) refuse_count(nargs);

  for (Py_ssize_t i = 0; i < nargs; ++i)
    bound[i] = args[i];
  Py_ssize_t taken = 0;
  for (Py_ssize_t i = nargs; i < count; ++i) {
    PyObject* value = nullptr;
    for (Py_ssize_t k = 0; k < nkw && !value; ++k) {
      if (names_parameter(PyTuple_GET_ITEM(kwnames, k), parameters[i])) value = args[nargs + k];
    }
    // A parameter with no value is reported as a count error giving i, the number supplied before
    // it: for f(a, b, c) called as f(1, c=3), i is 1, so the text says 1 given.
    if (!value) refuse_count(i);
    bound[i] = value;
    ++taken;
  }
  // For f(a, b) called as f(1, b=2, a=3), only b takes a keyword, so taken is 1 against 2, and 'a'
  // is reported as given twice.
  if (taken != nkw) refuse_keywords(name, parameters, nargs, kwnames);
}

}  // namespace korvantis

#include "console/row_formula.hpp"

#include <limits>

#include "runtime/binding.hpp"
#include "runtime/namespace.hpp"
#include "runtime/numbers.hpp"

namespace korvantis {
namespace {

#if PY_VERSION_HEX < 0x03090000
#define Py_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#endif

// round(row["price"] * (1 +/- row["floating"]), 2), with the interpreter's
// own arithmetic: an int price with an int floating stays an int. A row whose
// price or floating is not a real number (text such as "10,5", a boolean, a
// date) gets an empty band end, the same as an empty cell, so that one bad
// cell costs its row and not the cycle: the pass refuses the empty band.
py::object apply_formula(py::handle module, py::handle row, bool upper) {
  py::object price = row[py::str("price")];
  py::object floating = row[py::str("floating")];
  if (!is_real_number(price) || !is_real_number(floating)) {
    return py::float_(std::numeric_limits<double>::quiet_NaN());
  }
  py::int_ one(1);
  py::object factor = checked(upper ? PyNumber_Add(one.ptr(), floating.ptr())
                                    : PyNumber_Subtract(one.ptr(), floating.ptr()));
  py::object product = checked(PyNumber_Multiply(price.ptr(), factor.ptr()));
  return global(module, "round")(product, 2);
}

py::object upper_bound(py::handle module, const Bound<1>& args, Trace&) {
  const auto& [row] = args;
  return apply_formula(module, row, true);
}

py::object lower_bound(py::handle module, const Bound<1>& args, Trace&) {
  const auto& [row] = args;
  return apply_formula(module, row, false);
}

const Function<1> upper_formula{"<lambda>", "korvantis.main1.lambda", {"x"}, upper_bound};
const Function<1> lower_formula{"<lambda>", "korvantis.main1.lambda1", {"x"}, lower_bound};

struct RowFormula {
  PyObject ob_base;
  vectorcallfunc vectorcall;
  PyObject* module;
  const Function<1>* function;
};

PyObject* call_row_formula(PyObject* self, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) noexcept {
  auto* formula = reinterpret_cast<RowFormula*>(self);
  return call_function(*formula->function, formula->module, args, PyVectorcall_NARGS(nargsf),
                       kwnames);
}

int traverse_row_formula(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(reinterpret_cast<RowFormula*>(self)->module);
  return 0;
}

int clear_row_formula(PyObject* self) noexcept {
  Py_CLEAR(reinterpret_cast<RowFormula*>(self)->module);
  return 0;
}

void dealloc_row_formula(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  clear_row_formula(self);
  PyObject_GC_Del(self);
}

PyObject* get_name(PyObject*, void*) noexcept {
  return PyUnicode_FromString("<lambda>");
}
PyObject* get_qualname(PyObject*, void*) noexcept {
  return PyUnicode_FromString("main1.<locals>.<lambda>");
}

PyGetSetDef row_formula_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A static type: the module is made once per process and keeps no state of
// its own (what lasts is in runtime/lasting_state), and the formulas never
// outlive the cycle that made them.
PyTypeObject row_formula_type = [] {
  PyTypeObject type{};
  type.ob_base.ob_base.ob_refcnt = 1;  // static: never deallocated
  type.tp_name = "korvantis.row_formula";
  type.tp_basicsize = sizeof(RowFormula);
  type.tp_dealloc = dealloc_row_formula;
  type.tp_vectorcall_offset = offsetof(RowFormula, vectorcall);
  type.tp_call = PyVectorcall_Call;
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
  type.tp_traverse = traverse_row_formula;
  type.tp_clear = clear_row_formula;
  type.tp_getset = row_formula_getset;
  return type;
}();

}  // namespace

py::object make_row_formula(py::handle module, BandEnd end) {
  if (PyType_Ready(&row_formula_type) < 0) throw py::error_already_set();
  auto* formula = PyObject_GC_New(RowFormula, &row_formula_type);
  if (!formula) throw py::error_already_set();
  formula->vectorcall = call_row_formula;
  formula->module = module.inc_ref().ptr();
  formula->function = end == BandEnd::upper ? &upper_formula : &lower_formula;
  PyObject_GC_Track(formula);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(formula));
}

}  // namespace korvantis

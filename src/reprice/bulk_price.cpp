// The bulk price change: one random price inside the row's band for every
// listing ticked on the current page, through the change-price dialog; and
// the draw alone, for a dry run.
#include <cmath>

#include "reprice/page_contract.hpp"
#include "reprice/steps.hpp"

namespace korvantis {
namespace {

bool is_positive_real(py::handle end) {
  if (PyBool_Check(end.ptr())) return false;
  const int real =
      PyObject_IsInstance(end.ptr(), py::module_::import("numbers").attr("Real").ptr());
  if (real < 0) throw py::error_already_set();
  if (!real) return false;
  const double value = PyFloat_AsDouble(end.ptr());
  if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return std::isfinite(value) && value > 0;
}

}  // namespace

Band band_for(const Row& row) {
  if (row.sign.equal(py::str("-"))) return {row.price2, row.price};
  if (row.sign.equal(py::str("+"))) return {row.price, row.price1};
  return {row.price2, row.price1};
}

bool is_valid(const Band& band) {
  return is_positive_real(band.low) && is_positive_real(band.top);
}

py::object draw_price(py::handle module, const Band& band) {
  py::object drawn = global(module, "random").attr("uniform")(band.low, band.top);
  py::object rounded = global(module, "round")(drawn, 2);
  return global(module, "format")(rounded, "0.2f");
}

py::object submit_price(const Session& session, const Band& band) {
  session.click(session.find(page::kBulkChangeButton));
  session.pause(page::kPauseAfterOpeningDialog);
  session.press_space(session.find(page::kNewPriceOption));
  session.pause(page::kPauseAfterChoosingOption);

  py::object new_price = draw_price(session.module(), band);

  session.find(page::kPriceField).attr("send_keys")(new_price);
  session.pause(page::kPauseAfterTypingPrice);
  session.click(session.find(page::kConfirmButton));
  return new_price;
}

void wait_until_dialog_closed(const Session& session) {
  session.pause(page::kPauseAfterConfirming);
  for (int looks = 0; !session.is_hidden(page::kDialog);) {
    if (++looks >= page::kDialogLookLimit) {
      raise(PyExc_TimeoutError, "the change-price dialog did not close");
    }
    session.pause(page::kPauseWhileDialogOpen);
  }
}

}  // namespace korvantis

// The bulk price change: one random price inside the row's band for every
// listing ticked on the current page, through the change-price dialog; and
// the draw alone, for a dry run.
#include <cmath>
#include <optional>

#include "reprice/page_contract.hpp"
#include "reprice/steps.hpp"
#include "runtime/numbers.hpp"

namespace korvantis {
namespace {

// A band end the dialog may be given: finite and at least a cent, so that
// the typed price never rounds to "0.00".
bool is_band_end(const std::optional<double>& end) {
  return end && std::isfinite(*end) && *end >= page::kLeastPrice;
}

}  // namespace

Band band_for(const Row& row) {
  if (row.sign.equal(py::str("-"))) return {row.price2, row.price};
  if (row.sign.equal(py::str("+"))) return {row.price, row.price1};
  return {row.price2, row.price1};
}

bool is_valid(const Row& row, const Band& band) {
  const auto base = real_value(row.price);
  const auto low = real_value(band.low);
  const auto top = real_value(band.top);
  if (!base || !std::isfinite(*base) || *base <= 0) return false;
  if (!is_band_end(low) || !is_band_end(top)) return false;
  // An inverted band (a negative floating) would move the price against its sign.
  return *low <= *top;
}

py::object draw_price(py::handle module, const Band& band) {
  py::object drawn = global(module, "random").attr("uniform")(band.low, band.top);
  py::object rounded = global(module, "round")(drawn, 2);
  return global(module, "format")(rounded, "0.2f");
}

py::object type_price(const Session& session, const Band& band) {
  session.click(session.find(page::kBulkChangeButton));
  session.pause(page::kPauseAfterOpeningDialog);
  session.press_space(session.find(page::kNewPriceOption));
  session.pause(page::kPauseAfterChoosingOption);

  py::object new_price = draw_price(session.module(), band);

  session.find(page::kPriceField).attr("send_keys")(new_price);
  session.pause(page::kPauseAfterTypingPrice);
  return new_price;
}

void wait_until_dialog_closed(const Session& session, py::handle dialog) {
  session.pause(page::kPauseAfterConfirming);
  for (int looks = 0; !session.is_hidden(dialog);) {
    if (++looks >= page::kDialogLookLimit) {
      raise(PyExc_TimeoutError, "the change-price dialog did not close");
    }
    session.pause(page::kPauseWhileDialogOpen);
  }
}

}  // namespace korvantis

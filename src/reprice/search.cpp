// Searching the listings page for an item and ticking its exact-title listings.
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

#include "reprice/page_contract.hpp"
#include "reprice/steps.hpp"

namespace korvantis {
namespace {

bool is_digit(char character) { return std::isdigit(static_cast<unsigned char>(character)); }

// The first number of a shown price ("¥1,234.50" gives 1234.5): a comma
// between digits separates thousands, a point before a digit starts the
// decimals. None when the text holds no digit.
std::optional<double> first_number(const std::string& text) {
  std::string number;
  bool decimals = false;
  for (std::size_t at = text.find_first_of("0123456789"); at < text.size(); ++at) {
    const char character = text[at];
    const bool digit_follows = at + 1 < text.size() && is_digit(text[at + 1]);
    if (is_digit(character)) {
      number += character;
    } else if (character == ',' && !decimals && digit_follows) {
      continue;
    } else if (character == '.' && !decimals && digit_follows) {
      decimals = true;
      number += character;
    } else {
      break;
    }
  }
  if (number.empty()) return std::nullopt;
  return std::strtod(number.c_str(), nullptr);
}

// The price the listing `entry` shows; none where it shows none.
std::optional<double> shown_price(const Session& session, py::handle entry) {
  py::list found(session.find_all(entry, page::kListingPrice));
  if (found.empty()) return std::nullopt;
  return first_number(py::str(found[0].attr("text")));
}

}  // namespace

Searched search(const Session& session, py::handle listings_url, const Row& row, PagesSeen& seen) {
  session.driver().attr("get")(listings_url);
  if (auto ended = check_on_listings_page(session, listings_url, seen)) {
    return {.found = false, .ended = ended};
  }
  session.pause(page::kPauseAfterOpeningPage);
  session.print(row.name);
  if (!seen.checked) {
    if (auto ended = check_search_box(session)) return {.found = false, .ended = ended};
  }
  session.find(page::kSearchBox).attr("clear")();
  // The newline submits the search.
  py::object typed = row.name + py::str("\n");
  session.find(page::kSearchBox).attr("send_keys")(typed);
  session.pause(page::kPauseAfterTyping);
  wait_until_ready(session);

  return {.found = session.page_contains(page::kResultMarker), .ended = std::nullopt};
}

Scan scan_page(const Session& session, const Row& row, Mode mode) {
  Scan scan;
  py::object children = session.find_all(page::kItemListChildren);
  py::object entries = checked(
      PySequence_GetSlice(children.ptr(), page::kLeadingChildren, -page::kTrailingChildren));
  for (py::handle entry : entries) {
    py::object search_name = session.find(entry, page::kListingTitle).attr("text").attr("strip")();
    // The item name is compared as the operator wrote it, untrimmed.
    if (!row.name.equal(search_name)) continue;
    // A dry run looks the checkbox up as a live pass does, so that a listing
    // a live pass could not tick ends the attempt alike, but never ticks it.
    py::object checkbox = session.find(entry, page::kListingCheckbox);
    if (const auto price = shown_price(session, entry)) scan.prices.push_back(*price);
    if (mode == Mode::live) {
      session.press_space(checkbox);
      session.pause(page::kPauseAfterTick);
    }
    ++scan.listings;
  }
  session.pause(page::kPauseAfterScan);
  return scan;
}

}  // namespace korvantis

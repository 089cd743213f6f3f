// Searching the listings page for an item and ticking its exact-title listings.
#include "reprice/page_contract.hpp"
#include "reprice/steps.hpp"

namespace korvantis {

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

int scan_page(const Session& session, const Row& row, Mode mode) {
  int selected_num = 0;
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
    if (mode == Mode::live) {
      session.press_space(checkbox);
      session.pause(page::kPauseAfterTick);
    }
    ++selected_num;
  }
  session.pause(page::kPauseAfterScan);
  return selected_num;
}

}  // namespace korvantis

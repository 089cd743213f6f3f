// Searching the listings page for an item and ticking its exact-title listings.
#include "reprice/page_contract.hpp"
#include "reprice/steps.hpp"

namespace korvantis {

bool search(const Session& session, const WorkTable& table, py::handle listings_url,
            const Row& row) {
  session.driver().attr("get")(listings_url);
  session.pause(page::kPauseAfterOpeningPage);
  session.print(row.name);
  session.find(page::kSearchBox).attr("clear")();
  // The newline submits the search. A name that is not text cannot be joined
  // with it, which ends the attempt.
  py::object typed = checked(PyNumber_Add(row.name.ptr(), py::str("\n").ptr()));
  session.find(page::kSearchBox).attr("send_keys")(typed);
  session.pause(page::kPauseAfterTyping);
  wait_until_ready(session);

  if (session.page_contains(page::kResultMarker)) return true;
  session.print(py::make_tuple(page::kNotFoundText, row.name));
  table.set(row.index, "sign2", kNotFound);
  session.pause(page::kPauseAfterNotFound);
  table.write();
  return false;
}

int scan_page(const Session& session, const Row& row) {
  int selected_num = 0;
  py::object children = session.find_all(page::kItemListChildren);
  py::object entries = checked(
      PySequence_GetSlice(children.ptr(), page::kLeadingChildren, -page::kTrailingChildren));
  for (py::handle entry : entries) {
    py::object search_name = session.find(entry, page::kListingTitle).attr("text").attr("strip")();
    // The item name is compared as the operator wrote it, untrimmed.
    if (!row.name.equal(search_name)) continue;
    session.press_space(session.find(entry, page::kListingCheckbox));
    session.pause(page::kPauseAfterTick);
    ++selected_num;
  }
  session.pause(page::kPauseAfterScan);
  return selected_num;
}

}  // namespace korvantis

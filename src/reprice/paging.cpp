// Waiting for a result page to be ready, and turning to the next one.
#include "reprice/page_contract.hpp"
#include "reprice/steps.hpp"

namespace korvantis {

// A reload starts the page's loading afresh. The first load gets its polls,
// the reload comes at the poll after them, and every later load gets twice
// the polls of the one before: a load stuck for good is replaced, and a page
// that needs longer than the first load's polls to get ready still finds a
// load long enough for it within the bound.
void wait_until_ready(const Session& session) {
  int polls_of_this_load = 0;
  int polls_before_reload = page::kPollsBeforeReload + 1;
  for (int wait_times = 0;;) {
    if (session.is_hidden(page::kReadyMarker)) return;
    if (++wait_times >= page::kReadyPollLimit) {
      raise(PyExc_TimeoutError, "the listings page did not become ready");
    }
    if (++polls_of_this_load == polls_before_reload) {
      session.driver().attr("refresh")();
      polls_of_this_load = 0;
      polls_before_reload *= 2;
    }
    session.pause(page::kPauseWhileNotReady);
  }
}

bool turn_page(const Session& session) {
  session.pause(page::kPauseBeforePageEnd);
  wait_until_ready(session);
  if (!session.page_contains(page::kPageWord)) return false;
  // The page word may stand in a listing's title on a page without a pager
  // (活页夹, a ring binder): no next-page item means this is the last page.
  py::object next_items = session.find_all(page::kNextPageItem);
  if (py::len(next_items) == 0) return false;
  py::object next_item = next_items[py::int_(0)].attr("get_attribute")("innerHTML");
  if (!contains(next_item, page::kLinkEnd)) return false;
  session.click(session.find(page::kNextPageLink));
  session.pause(page::kPauseAfterNextPage);
  session.print(py::str(page::kNextPageText));
  return true;
}

}  // namespace korvantis

// Waiting for a result page to be ready, and turning to the next one.
#include "reprice/page_contract.hpp"
#include "reprice/steps.hpp"

namespace korvantis {

void wait_until_ready(const Session& session) {
  for (int wait_times = 0;;) {
    if (session.is_hidden(page::kReadyMarker)) return;
    if (++wait_times >= page::kReadyPollLimit) {
      raise(PyExc_TimeoutError, "the listings page did not become ready");
    }
    // A page that stays busy this long is reloaded at every further poll.
    if (wait_times > page::kPollsBeforeReload) session.driver().attr("refresh")();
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

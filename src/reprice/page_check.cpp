// Whether the pass is on the listings page it works on, judged by what the
// page holds rather than by its address. A browser whose session expired
// shows a sign-in page instead, and a page whose layout changed has no search
// box: either way every row would fail in turn, so the pass ends at once and
// says why.
#include "reprice/page_contract.hpp"
#include "reprice/steps.hpp"

namespace korvantis {
namespace {

// Host, port and path: what names the page, whatever its query or fragment.
py::tuple page_of(py::handle address) {
  py::object parts = import_module("urllib.parse").attr("urlsplit")(address);
  py::object path = parts.attr("path").attr("rstrip")("/");
  return py::make_tuple(parts.attr("hostname"), parts.attr("port"), path);
}

bool shows(const Session& session, const char* xpath) {
  return py::len(session.find_all(xpath)) > 0;
}

bool has_search_box(const Session& session) { return shows(session, page::kSearchBox); }

}  // namespace

std::optional<PassEnded> check_on_listings_page(const Session& session, py::handle listings_url,
                                                bool first) {
  py::object shown = session.driver().attr("current_url");
  const bool at_address = page_of(shown).equal(page_of(listings_url));
  // The listings and their search box, wherever the marketplace now serves
  // them: a redirect to another host name or a longer path ends no pass.
  if (has_search_box(session) && (at_address || shows(session, page::kItemListChildren))) {
    if (!at_address && first) {
      session.print(py::str(page::kListingsElsewhereText).format(shown, listings_url));
    }
    return std::nullopt;
  }
  // A sign-in form is a signed-out browser, even at the listings address; any
  // other page there may still be building, which the first search waits for.
  if (at_address && !shows(session, page::kPasswordField)) return std::nullopt;
  py::object title = session.driver().attr("title");
  return PassEnded{py::str(page::kNotOnListingsPageText).format(shown, title)};
}

std::optional<PassEnded> check_search_box(const Session& session) {
  // A page still being built may lack the box for a moment; only a ready
  // page without it has changed.
  if (has_search_box(session)) return std::nullopt;
  wait_until_ready(session);
  if (has_search_box(session)) return std::nullopt;
  return PassEnded{page::kNoSearchBoxText};
}

}  // namespace korvantis

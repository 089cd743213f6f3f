// Whether the pass is on the listings page it works on, judged by what the
// page holds and by the site it is on. A browser whose session expired shows
// a sign-in page instead, and a page whose layout changed has no search box:
// either way every row would fail in turn, so the pass ends at once and says
// why. A listings page on another site is never worked: a price typed there
// changes nothing on the seller's marketplace.
#include <string>

#include "reprice/page_contract.hpp"
#include "reprice/steps.hpp"

namespace korvantis {
namespace {

py::object url_parts(py::handle address) {
  return import_module("urllib.parse").attr("urlsplit")(address);
}

// Host, port and path: what names the page, whatever its query or fragment.
py::tuple page_of(py::handle address) {
  py::object parts = url_parts(address);
  py::object path = parts.attr("path").attr("rstrip")("/");
  return py::make_tuple(parts.attr("hostname"), parts.attr("port"), path);
}

// The host name of an address, lower case; empty when it has none.
std::string host_of(py::handle address) {
  py::object host = url_parts(address).attr("hostname");
  return host.is_none() ? std::string() : host.cast<std::string>();
}

// The seller's site: the host set, less a leading "www.".
std::string site_of(const std::string& host) {
  const std::string www = "www.";
  return host.rfind(www, 0) == 0 ? host.substr(www.size()) : host;
}

// The site itself or a subdomain of it, such as its "www.".
bool on_site(const std::string& host, const std::string& site) {
  if (host == site) return true;
  const std::string suffix = "." + site;
  return host.size() > suffix.size() &&
         host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool shows(const Session& session, const char* xpath) {
  return py::len(session.find_all(xpath)) > 0;
}

bool has_search_box(const Session& session) { return shows(session, page::kSearchBox); }

PassEnded not_on_listings_page(const Session& session, py::handle shown) {
  py::object title = session.driver().attr("title");
  return PassEnded{py::str(page::kNotOnListingsPageText).format(shown, title)};
}

// The pass ends on a page off the seller's site; a page of the site at
// another address than the one set is said the first time the pass meets it.
std::optional<PassEnded> check_site(const Session& session, py::handle shown,
                                    py::handle listings_url, PagesSeen& seen) {
  const std::string site = site_of(host_of(listings_url));
  if (!on_site(host_of(shown), site)) {
    return PassEnded{py::str(page::kListingsOffSiteText).format(shown, listings_url)};
  }
  py::tuple page = page_of(shown);
  if (!page.equal(page_of(listings_url)) && !seen.said.contains(page)) {
    seen.said.add(page);
    session.print(py::str(page::kListingsElsewhereText).format(shown, listings_url));
  }
  return std::nullopt;
}

}  // namespace

std::optional<PassEnded> check_on_listings_page(const Session& session, py::handle listings_url,
                                                PagesSeen& seen) {
  py::object shown = session.driver().attr("current_url");
  // A sign-in form is a signed-out browser, whatever else the page carries:
  // the site's search form, or the listings address.
  if (shows(session, page::kPasswordField)) return not_on_listings_page(session, shown);
  const bool at_address = page_of(shown).equal(page_of(listings_url));
  // Any other page at the listings address may still be building, which the
  // first search waits for. Elsewhere on the site the page must show the
  // listings and their search box: a redirect to a longer path or to the
  // site's "www." ends no pass.
  if (!at_address && !(has_search_box(session) && shows(session, page::kItemListChildren))) {
    return not_on_listings_page(session, shown);
  }
  return check_site(session, shown, listings_url, seen);
}

std::optional<PassEnded> check_still_on_site(const Session& session, py::handle listings_url,
                                             PagesSeen& seen) {
  return check_site(session, session.driver().attr("current_url"), listings_url, seen);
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

// The steps of work on one row of the work table, shared by the files of the
// repricing engine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "reprice/session.hpp"

namespace korvantis {

// Values of the status column `sign2`.
enum Status : int {
  kNoExactTitle = 1,
  kNotFound = 2,
  kBadSign = 3,
  kBadPrice = 4,
  kGivenUp = 5,
  // A bulk change was confirmed but its dialog was not seen to close: the
  // row's listings get no further price in this pass.
  kUnconfirmed = 6,
};

// The fields of one row record, all read before anything else is done.
// `name` is the text the item is searched for, or None when the cell is empty.
struct Row {
  py::object index, name, price, sign, floating, price1, price2, sign2, modified;
};

Row read_row(py::handle record);

// A name cell as the seller sees it in Excel: text as it stands; a whole
// number without a decimal point (2077, which pandas reads as 2077.0 in a
// column with gaps); any other number in its shortest form (3.5); TRUE and
// FALSE as Excel shows them. None for an empty cell (each cell of a merged
// range but the first reads as one) and for blank text, which no title can
// equal.
py::object name_text(py::handle cell);

// The pass's work table and its result workbook.
class WorkTable {
 public:
  WorkTable(py::handle module, py::handle df, py::handle res_path)
      : module_(module), df_(df), res_path_(res_path) {}

  // Rows whose `sign2` and `modified` are both 0.
  py::object rows_to_do() const;
  // Sets one status cell in memory; a write must follow.
  void set(py::handle index, const char* column, int value) const;
  // Removes the drafts that a process killed while it wrote a result
  // workbook left beside it or in the temporary folder: no later write
  // replaces them, since each cycle writes a workbook of its own name. A
  // draft younger than a minute may be another process's write under way
  // (another browser, the same folder) and is left for a later pass.
  void remove_stale_drafts() const;
  // Replaces the result workbook with the whole table, never leaving half a
  // file. A write that fails says on the console which file and why, then
  // throws; the statuses stay in memory for the next write.
  void write() const;
  // The pass's last write: when it fails, the table is also saved in the
  // temporary folder and the console names that file; then it throws.
  void write_last() const;
  // The last write, after Ctrl+C or an exit: its failure is said on the
  // console but not thrown, so that the interrupt is what goes on.
  void write_after_interrupt() const;
  py::handle path() const { return res_path_; }

 private:
  void save_temporary_copy() const;

  py::handle module_;
  py::handle df_;
  py::handle res_path_;
};

// The band a row's new price is drawn from, chosen by its direction sign.
struct Band {
  py::object low, top;
};

// The band the row's direction sign selects.
Band band_for(const Row& row);
// False when the row's prices cannot give a price: a base price that is not a
// real number (booleans included), not finite or not above 0; a band end that
// is not a real number, not finite or below the least price; or a lower end
// above the upper one.
bool is_valid(const Row& row, const Band& band);

// A live pass ticks listings and changes their price; a dry run searches and
// pages alike but only counts the listings and draws the price.
enum class Mode { live, dry_run };

// Ends the whole pass rather than the row's attempt: no row can succeed on
// a browser that was signed out, nor on a page whose layout changed.
struct PassEnded {
  std::string reason;
  // The browser closed: the reason is the line that says how to start it.
  bool browser_gone = false;
};

// What the pass has met of the listings page so far.
struct PagesSeen {
  // A search found the listings page with its search box.
  bool checked = false;
  // The pages of the seller's site, other than the one set, that the pass
  // worked on and said so: (host, port, path).
  py::set said;
};

// Why the pass ends when the browser, just sent to the listings page, shows
// another page: a sign-in page (wherever it is, whatever else it carries),
// an error page, a page on another site than the one set. The page at the
// listings address (same host and path, whatever the query or fragment)
// passes unless it asks to sign in; a page at another address of the site
// (the host set or a subdomain of its site, such as "www.") passes when it
// shows the listings and their search box, and a line says where it is the
// first time the pass meets it.
std::optional<PassEnded> check_on_listings_page(const Session& session, py::handle listings_url,
                                                PagesSeen& seen);
// Why the pass ends when the page about to be worked (ticked, given a price)
// is on another site than the one set; as above, a page of the site at
// another address is said the first time the pass meets it.
std::optional<PassEnded> check_still_on_site(const Session& session, py::handle listings_url,
                                             PagesSeen& seen);
// Why the pass ends when the listings page has no search box once it is
// ready; nothing when it has one.
std::optional<PassEnded> check_search_box(const Session& session);

// What a search showed: whether any listing, or a page that ends the pass.
struct Searched {
  bool found = false;
  std::optional<PassEnded> ended;
};

// Opens the listings page and searches it for the row's item. Until a search
// of the pass has found it (`seen.checked`), the page is also checked for its
// search box.
Searched search(const Session& session, py::handle listings_url, const Row& row, PagesSeen& seen);

// Counts the rows of `df` per outcome into the cycle's record.
void report_outcomes(py::handle df, Mode mode, py::handle res_path);
// What the scan of a result page found: how many listings it ticked (in a
// dry run: counted), and the prices those listings showed before any change.
struct Scan {
  int listings = 0;
  std::vector<double> prices;
};
// Ticks (in a dry run: only counts) the current page's listings titled
// exactly like the item, reading the price each one shows.
Scan scan_page(const Session& session, const Row& row, Mode mode);
// A new price from `band`, as the price field gets it: two decimals.
py::object draw_price(py::handle module, const Band& band);
// Opens the change-price dialog for the ticked listings of the current page
// and types one new price from `band`, short of the confirm; returns it.
py::object type_price(const Session& session, const Band& band);
// After the confirm: waits until `dialog`, the change-price dialog found
// before the confirm, has closed. A page loaded meanwhile (the site reloaded
// it after refusing the change) leaves that element stale, and the error of
// reading it ends the wait: the closed dialog of a new page says nothing
// about the change.
void wait_until_dialog_closed(const Session& session, py::handle dialog);
// Polls the page's ready marker, reloading the page when it takes long.
void wait_until_ready(const Session& session);
// The end-of-page steps: true when the next result page is shown.
bool turn_page(const Session& session);

}  // namespace korvantis

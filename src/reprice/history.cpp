#include "reprice/history.hpp"

#include <cmath>
#include <cstddef>
#include <optional>
#include <string_view>

#include "reprice/page_contract.hpp"
#include "runtime/files.hpp"
#include "runtime/history_contract.hpp"
#include "runtime/lasting_state.hpp"
#include "runtime/numbers.hpp"
#include "runtime/settings.hpp"

namespace korvantis {
namespace {

namespace contract = history_contract;

// A byte-order mark first, so that Excel reads the file as UTF-8 and shows
// item names in any script, then the header line.
constexpr std::string_view kHeader = contract::kHeaderLine;

// A text that Excel would read as a formula (=HYPERLINK(...) included) is
// stored behind one apostrophe, so that Excel shows it as text; so is a text
// whose leading apostrophes stand before such a character. A reader gets the
// exact text back by one rule: it strips one leading apostrophe when
// apostrophes and then one of those characters start the field.
py::object as_text_field(py::handle value) {
  if (!py::isinstance<py::str>(value)) return py::reinterpret_borrow<py::object>(value);
  // What a spreadsheet takes for the start of a formula in a CSV field.
  py::tuple formula_starts(std::size(contract::kFormulaStarts));
  for (std::size_t index = 0; index < std::size(contract::kFormulaStarts); ++index) {
    formula_starts[index] = py::str(contract::kFormulaStarts[index]);
  }
  py::str guard(contract::kFormulaGuard);
  if (!value.attr("lstrip")(guard).attr("startswith")(formula_starts).cast<bool>()) {
    return py::reinterpret_borrow<py::object>(value);
  }
  return checked(PyNumber_Add(guard.ptr(), value.ptr()));
}

// A band end with two decimals, as prices are typed; empty where the row has
// no number there (an empty cell, a text, a boolean, an infinite value).
py::object as_band_end(py::handle value) {
  const std::optional<double> number = real_value(value);
  if (!number || !std::isfinite(*number)) return py::str("");
  return py::float_(*number).attr("__format__")(".2f");
}

// Bytes not yet in their file, by the file's absolute path.
std::string& waiting_for(const std::string& key) {
  return lasting_state().waiting_history_lines[key];
}

enum class Appended { all, not_a_history };

// Writes some of `bytes` to the unbuffered file; how many went out.
std::size_t write_some(py::handle file, std::string_view bytes) {
  py::object count = file.attr("write")(py::bytes(bytes.data(), bytes.size()));
  const std::size_t written = count.is_none() ? 0 : count.cast<std::size_t>();
  if (written == 0) raise(PyExc_OSError, "the price history took no more bytes");
  return written;
}

// Appends `lines` to the open file, after whatever part of the header it
// lacks, and drops from `lines` every byte that reached the file: a write
// cut short by a full disk or an interrupt neither loses nor doubles a byte.
Appended append_to(py::handle file, std::string& lines) {
  file.attr("seek")(0);
  const std::string head = py::bytes(file.attr("read")(kHeader.size()));
  if (kHeader.substr(0, head.size()) != head) return Appended::not_a_history;
  // A file cut short while its header was written is finished, not replaced.
  std::string bytes(kHeader.substr(head.size()));
  const std::size_t header_bytes = bytes.size();
  bytes += lines;
  std::size_t written = 0;
  const auto settle = [&] { lines.erase(0, written > header_bytes ? written - header_bytes : 0); };
  try {
    while (written < bytes.size()) {
      written += write_some(file, std::string_view(bytes).substr(written));
    }
  } catch (...) {
    settle();
    throw;
  }
  settle();
  return Appended::all;
}

// Writes the whole of `bytes` to a new file at `path`, or to the file
// already there.
void write_file(py::handle open, py::handle path, const char* mode, std::string_view bytes) {
  py::object file = open(path, mode, py::arg("buffering") = 0);
  try {
    for (std::size_t written = 0; written < bytes.size();) {
      written += write_some(file, bytes.substr(written));
    }
    file.attr("close")();
  } catch (...) {
    close_quietly(file);
    throw;
  }
}

// The file with its header in one write, unless another process made it first.
void create_exclusively(py::handle open, py::handle path) {
  try {
    write_file(open, path, "xb", kHeader);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_FileExistsError)) throw;
  }
}

// A new history appears whole, header and all, so that two processes that
// find no file at the same moment never both write a header. The header goes
// into a draft of this process's own beside it, which is then linked into
// place: the link fails when the file is there already. Where the file system
// has no links, the file is created exclusively with the header in one write.
void create_whole(py::handle open, py::handle path) {
  py::object os = import_module("os");
  if (os.attr("path").attr("lexists")(path).cast<bool>()) return;
  py::object draft = py::str("{}.{}.new").format(path, os.attr("getpid")());
  write_file(open, draft, "wb", kHeader);
  try {
    os.attr("link")(draft, path);
  } catch (py::error_already_set& error) {
    remove_quietly(draft);
    if (error.matches(PyExc_FileExistsError)) return;
    if (!error.matches(PyExc_OSError)) throw;
    create_exclusively(open, path);
    return;
  }
  os.attr("remove")(draft);
}

// Windows appends in two steps, a move to the end and a write there, and
// another process may write at that same end in between: one of the two
// lines is lost. So on Windows every append holds a lock on one byte far
// beyond any history's end. A lock there keeps no other program from the
// lines, since a lock on Windows bars others from the bytes it covers; the
// C library locks from the file position and within the first 2 GiB. A lock
// still held after its retries raises, and the lines wait for the next append.
constexpr long long kAppendLockByte = 0x7FFFFFFE;

void lock_appends(py::handle file, const char* mode) {
  file.attr("seek")(kAppendLockByte);
  lock_byte(file.attr("fileno")(), mode);
}

// Appends the waiting lines to the file, creating it whole where there is
// none. Each append is one write in append mode (on Windows under the lock
// above), so that lines of two processes never mix or overwrite each other.
// The file is closed at once on every way out: an open handle would keep it
// locked for the seller's own programs on Windows, and closing it frees the
// append lock too.
Appended append(py::handle open, py::handle path, std::string& lines) {
  create_whole(open, path);
  py::object file = open(path, "a+b", py::arg("buffering") = 0);
  try {
    const bool locked = on_windows();
    if (locked) lock_appends(file, "LK_LOCK");
    const Appended appended = append_to(file, lines);
    if (locked) lock_appends(file, "LK_UNLCK");
    file.attr("close")();
    return appended;
  } catch (...) {
    close_quietly(file);
    throw;
  }
}

}  // namespace

History::History(py::handle module, py::handle res_path, const CycleSettings& settings)
    : module_(module) {
  py::object os = import_module("os");
  py::object os_path = os.attr("path");
  // Without the result workbook's path the history has no place of its own.
  py::object beside = py::none();
  if (py::isinstance<py::str>(res_path)) {
    beside = os_path.attr("join")(os_path.attr("dirname")(res_path), contract::kFileName);
    cycle_ = os_path.attr("basename")(res_path);
  }
  if (settings.history_off) return;
  path_ = settings.history_path.is_none() ? beside : settings.history_path;
  if (path_.is_none()) return;
  path_ = os_path.attr("abspath")(path_);
  key_ = py::bytes(os.attr("fsencode")(path_));
}

void History::add(const HistoryLine& line) {
  if (path_.is_none()) return;
  try {
    std::string& lines = waiting_for(key_);
    lines += std::string(py::bytes(format(line)));
    if (append(global(module_, "open"), path_, lines) == Appended::not_a_history) {
      tell(told_foreign_, py::make_tuple(page::kHistoryForeignText, path_));
    }
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    tell(told_unwritable_,
         py::make_tuple(page::kHistoryUnwritableText, path_, py::str(error.value())));
  }
}

py::object History::format(const HistoryLine& line) const {
  py::tuple fields = py::make_tuple(
      now(module_).attr("strftime")(contract::kTimeFormat), as_text_field(cycle_),
      as_text_field(line.item), outcome_name(line.outcome), line.page, line.listings,
      as_band_end(line.low), as_band_end(line.high), line.price, as_text_field(line.detail));
  py::object text = import_module("io").attr("StringIO")();
  import_module("csv")
      .attr("writer")(text, py::arg("lineterminator") = contract::kLineEnd)
      .attr("writerow")(fields);
  // Any text the console can hold goes into the file, odd characters escaped.
  return text.attr("getvalue")().attr("encode")("utf-8", "backslashreplace");
}

void History::tell(bool& told, py::handle what) {
  if (told) return;
  told = true;
  print_line(module_, what);
}

}  // namespace korvantis

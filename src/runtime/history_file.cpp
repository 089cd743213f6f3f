#include "runtime/history_file.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/files.hpp"
#include "runtime/history_contract.hpp"
#include "runtime/lasting_state.hpp"
#include "runtime/namespace.hpp"

namespace korvantis {
namespace {

// A byte-order mark first, so that Excel reads the file as UTF-8 and shows
// item names in any script, then the header line.
constexpr std::string_view kHeader = history_contract::kHeaderLine;

// Writes some of `bytes` to the unbuffered file; how many went out.
std::size_t write_some(py::handle file, std::string_view bytes) {
  py::object count = file.attr("write")(py::bytes(bytes.data(), bytes.size()));
  const std::size_t written = count.is_none() ? 0 : count.cast<std::size_t>();
  if (written == 0) raise(PyExc_OSError, "the price history took no more bytes");
  return written;
}

constexpr std::string_view kLineEnd = history_contract::kLineEnd;

// How a history file begins: the number of fields its lines have, and the
// part of the current header it still lacks.
struct Layout {
  int columns;
  std::string_view missing_header;
};

// The layout of the history whose first bytes (as many as the current
// header has) are `head`; none for a file that is no history. A file cut
// short while its header was written gets the current header; a file begun
// with an earlier header keeps its columns for good.
std::optional<Layout> layout_of(std::string_view head) {
  if (kHeader.substr(0, head.size()) == head) {
    return Layout{history_contract::kColumns, kHeader.substr(head.size())};
  }
  for (std::string_view earlier : history_contract::kEarlierHeaderLines) {
    if (head.substr(0, earlier.size()) == earlier) {
      const auto commas = std::count(earlier.begin(), earlier.end(), ',');
      return Layout{static_cast<int>(commas) + 1, {}};
    }
  }
  return std::nullopt;
}

// A line end when the file's last line is torn (a kill or a power cut in the
// middle of an append): the new lines then start on a line of their own, and
// only the torn line is lost.
std::string_view break_after_torn_line(py::handle file) {
  file.attr("seek")(-static_cast<long>(kLineEnd.size()), 2);
  const std::string tail = py::bytes(file.attr("read")(kLineEnd.size()));
  return tail == kLineEnd ? std::string_view() : kLineEnd;
}

// The last `size` bytes of the file; fewer where it is shorter.
std::string file_end(py::handle file, std::size_t size) {
  const auto end = file.attr("seek")(0, 2).cast<std::size_t>();
  file.attr("seek")(end > size ? end - size : 0);
  return py::bytes(file.attr("read")(size));
}

// Each line of `lines` with `columns` fields: a field left empty where the
// file has a column more, the last fields dropped where it has fewer.
std::vector<std::string> fitted(const std::string& lines, int columns) {
  py::object io = import_module("io");
  py::object csv = import_module("csv");
  py::object text = py::bytes(lines).attr("decode")("utf-8", "surrogateescape");
  std::vector<std::string> fitted_lines;
  for (py::handle row : csv.attr("reader")(io.attr("StringIO")(text, py::arg("newline") = ""))) {
    py::list fields(py::reinterpret_borrow<py::object>(row));
    while (py::len(fields) < static_cast<std::size_t>(columns)) fields.append(py::str(""));
    py::object out = io.attr("StringIO")();
    csv.attr("writer")(out, py::arg("lineterminator") = kLineEnd.data())
        .attr("writerow")(fields[py::slice(0, columns, 1)]);
    fitted_lines.push_back(
        py::bytes(out.attr("getvalue")().attr("encode")("utf-8", "surrogateescape")));
  }
  return fitted_lines;
}

// Drops from `waiting` its lines wholly in the file once `done` bytes of
// them are there; a line partly there stays first, with how much of it is.
void keep_unwritten(WaitingHistory& waiting, const std::vector<std::string>& lines,
                    std::size_t done) {
  std::size_t dropped = 0;
  for (const std::string& line : lines) {
    if (dropped + line.size() > done) break;
    dropped += line.size();
  }
  waiting.lines.erase(0, dropped);
  waiting.written = done - dropped;
}

// How an append begins: the bytes it writes before the waiting lines, and
// how many bytes of the waiting lines the file has already.
struct Start {
  std::string_view before;
  std::size_t taken;
};

// With the part of the header the file lacks, or with a line end after a
// torn last line; or, where the file still ends with the part of the first
// waiting line that it took, with the rest of that line, which finishes it.
Start start_of_append(py::handle file, const Layout& layout, const WaitingHistory& waiting) {
  if (!layout.missing_header.empty()) return {layout.missing_header, 0};
  const std::string_view taken = std::string_view(waiting.lines).substr(0, waiting.written);
  if (!taken.empty() && file_end(file, taken.size()) == taken) return {{}, taken.size()};
  return {break_after_torn_line(file), 0};
}

// Appends the waiting lines to the open file, after whatever part of the
// header it lacks, in the file's own columns, and drops from `waiting` every
// line that reached the file: a write cut short by a full disk or an
// interrupt neither loses nor doubles a byte.
Appended append_to(py::handle file, WaitingHistory& waiting) {
  file.attr("seek")(0);
  const std::string head = py::bytes(file.attr("read")(kHeader.size()));
  const std::optional<Layout> layout = layout_of(head);
  if (!layout) return Appended::not_a_history;
  const std::vector<std::string> lines = fitted(waiting.lines, layout->columns);
  waiting.lines.clear();
  for (const std::string& line : lines) waiting.lines += line;
  const Start start = start_of_append(file, *layout, waiting);
  std::string bytes(start.before);
  bytes += std::string_view(waiting.lines).substr(start.taken);
  std::size_t written = 0;
  const auto settle = [&] {
    const std::size_t prefix = start.before.size();
    keep_unwritten(waiting, lines, start.taken + (written > prefix ? written - prefix : 0));
  };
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

// Writes the whole of `bytes` to the open unbuffered `file` and closes it,
// on every way out.
void write_and_close(py::handle file, std::string_view bytes) {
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

// Writes the whole of `bytes` to a new file at `path`, or to the file
// already there.
void write_file(py::handle open, py::handle path, const char* mode, std::string_view bytes) {
  write_and_close(open(path, mode, py::arg("buffering") = 0), bytes);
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
// into a draft of this process's own beside it, which then takes the
// history's name only where no file has it: on Windows by a rename, which
// refuses a name that is taken; elsewhere by a link, which does too, after
// which the draft's own name is removed. Not a link on Windows: once another
// process has opened the history to append, Windows refuses to remove any
// name of that file, and the draft would stay. Where the file system has no
// links, the file is created exclusively with the header in one write.
void create_whole(py::handle open, py::handle path) {
  py::object os = import_module("os");
  if (os.attr("path").attr("lexists")(path).cast<bool>()) return;
  py::object draft = py::str("{}.{}.new").format(path, os.attr("getpid")());
  write_file(open, draft, "wb", kHeader);
  const bool windows = on_windows();
  try {
    os.attr(windows ? "rename" : "link")(draft, path);
  } catch (py::error_already_set& error) {
    remove_quietly(draft);
    if (error.matches(PyExc_FileExistsError)) return;
    if (!error.matches(PyExc_OSError)) throw;
    create_exclusively(open, path);
    return;
  }
  if (!windows) os.attr("remove")(draft);
  sync_folder(path);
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

// How many lines of the history `lines` holds; a quoted field may hold a
// line break.
long count_lines(const std::string& lines) {
  py::object text = py::bytes(lines).attr("decode")("utf-8", "replace");
  py::object rows = import_module("csv").attr("reader")(
      import_module("io").attr("StringIO")(text, py::arg("newline") = ""));
  return static_cast<long>(py::len(py::list(rows)));
}

// A history of the waiting lines' own beside the history, named after the
// moment main ends: data-20261214-093041.csv beside data.csv.
py::object path_beside(py::handle module, py::handle path) {
  py::object parts = import_module("os").attr("path").attr("splitext")(path);
  py::object moment = now(module).attr("strftime")("%Y%m%d-%H%M%S");
  return py::str("{}-{}{}").format(parts[py::int_(0)], moment, parts[py::int_(1)]);
}

// Writes the header and `lines` into a new file at `path` that only the
// seller may read or write (the temporary folder is shared with other
// users). The exclusive creation never writes over a file there and never
// follows a link planted at the name.
void write_new_history(py::handle open, py::handle path, const std::string& lines) {
  py::object os = import_module("os");
  py::object flags = py::getattr(os, "O_BINARY", py::int_(0));
  for (const char* flag : {"O_WRONLY", "O_CREAT", "O_EXCL"}) {
    flags = checked(PyNumber_Or(flags.ptr(), os.attr(flag).ptr()));
  }
  py::object descriptor = os.attr("open")(path, flags, 0600);
  py::object file;
  try {
    file = open(descriptor, "wb", py::arg("buffering") = 0);
  } catch (...) {
    os.attr("close")(descriptor);
    remove_quietly(path);
    throw;
  }
  std::string bytes(kHeader);
  bytes += lines;
  try {
    write_and_close(file, bytes);
  } catch (...) {
    remove_quietly(path);
    throw;
  }
}

// One more append of the lines waiting for the history at `path`; whether
// every one of them is in the file now.
bool appended_at_last(py::handle module, py::handle path, WaitingHistory& waiting) {
  try {
    return append_history(global(module, "open"), path, waiting) == Appended::all;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return false;
  }
}

// The lines the history at `path` did not take, saved as a history of their
// own and named on the console with their count. Where no folder takes them
// they keep waiting, and the console says so.
void save_elsewhere(py::handle module, py::handle path, WaitingHistory& waiting) {
  const std::string& lines = waiting.lines;
  const py::int_ count(count_lines(lines));
  const py::object beside = path_beside(module, path);
  py::object why;
  // The temporary folder where the history's own folder takes no file.
  for (const py::object& copy : {beside, in_temporary_folder(beside)}) {
    try {
      write_new_history(global(module, "open"), copy, lines);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
      why = describe(error);
      continue;
    }
    waiting = WaitingHistory();
    print_line(module, py::make_tuple(kHistorySavedInsteadText, copy, count));
    return;
  }
  print_line(module, py::make_tuple(kHistoryNotSavedText, path, count, why));
}

}  // namespace

Appended append_history(py::handle open, py::handle path, WaitingHistory& waiting) {
  create_whole(open, path);
  py::object file = open(path, "a+b", py::arg("buffering") = 0);
  try {
    const bool locked = on_windows();
    if (locked) lock_appends(file, "LK_LOCK");
    const Appended appended = append_to(file, waiting);
    // Lines that reached the file are not lost at a power cut either.
    if (appended == Appended::all) sync_file(file.attr("fileno")());
    if (locked) lock_appends(file, "LK_UNLCK");
    file.attr("close")();
    return appended;
  } catch (...) {
    close_quietly(file);
    throw;
  }
}

void settle_waiting_history(py::handle module) {
  for (auto& [key, waiting] : lasting_state().waiting_history) {
    if (waiting.lines.empty()) continue;
    py::object path = import_module("os").attr("fsdecode")(py::bytes(key));
    if (!appended_at_last(module, path, waiting)) save_elsewhere(module, path, waiting);
  }
}

}  // namespace korvantis

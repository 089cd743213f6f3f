// The result workbook. Every write puts the whole work table into a file of
// its own beside the workbook and then moves that file over it, so that a
// reader, an interrupt or a failure never finds half a workbook there.
#include <initializer_list>

#include "reprice/page_contract.hpp"
#include "reprice/steps.hpp"
#include "runtime/files.hpp"

namespace korvantis {
namespace {

// What Windows says when a file that another program holds open is to be
// replaced: access denied or a sharing violation, depending on how it is held.
constexpr int kHeldFileErrors[] = {5, 32};

constexpr const char* kPartialSuffix = ".partial.xlsx";
// A draft this old is no write under way: a write lasts well under a second.
constexpr double kStaleDraftSeconds = 60;

py::object partial_path(py::handle path) {
  return checked(PyNumber_Add(path.ptr(), py::str(kPartialSuffix).ptr()));
}

// Removes the drafts of result workbooks in `folder` that no write has
// touched for a while. The age is read on the real clock, as the file system
// stamps it, not on the module's.
void remove_stale_drafts_in(py::handle folder) {
  py::object os_path = import_module("os").attr("path");
  py::object pattern = os_path.attr("join")(import_module("glob").attr("escape")(folder),
                                            py::str("*.xlsx") + py::str(kPartialSuffix));
  const double real_now = import_module("time").attr("time")().cast<double>();
  for (py::handle draft : import_module("glob").attr("glob")(pattern)) {
    double changed = 0;
    try {
      changed = os_path.attr("getmtime")(draft).cast<double>();
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_OSError)) throw;
      continue;  // gone meanwhile
    }
    if (real_now - changed >= kStaleDraftSeconds) remove_quietly(draft);
  }
}

// The engine pandas writes .xlsx files with: its option io.excel.xlsx.writer,
// in which "auto" stands for xlsxwriter when that is installed, else openpyxl.
py::object writer_engine(py::handle pd) {
  py::object engine = pd.attr("get_option")("io.excel.xlsx.writer");
  if (!engine.equal(py::str("auto"))) return engine;
  py::object found = import_module("importlib.util").attr("find_spec")("xlsxwriter");
  return py::str(found.is_none() ? "openpyxl" : "xlsxwriter");
}

// xlsxwriter writes a text that begins with "=" as a formula and one that
// looks like an address as a link, unless told to write text as text.
py::dict engine_options(py::handle engine) {
  py::dict options;
  if (!engine.equal(py::str("xlsxwriter"))) return options;
  py::dict workbook_options;
  workbook_options["strings_to_formulas"] = false;
  workbook_options["strings_to_urls"] = false;
  options["options"] = workbook_options;
  return options;
}

// openpyxl types a cell by its value: a text that begins with "=" becomes a
// formula and an error word such as "#N/A" an error. Every cell that holds
// text is typed as text again before the workbook is saved.
void type_text_as_text(py::handle book) {
  const py::str text_type("s");
  for (py::handle sheet : book.attr("worksheets")) {
    for (py::handle row : sheet.attr("iter_rows")()) {
      for (py::handle cell : row) {
        if (py::isinstance<py::str>(cell.attr("value"))) cell.attr("data_type") = text_type;
      }
    }
  }
}

void write_table(py::handle module, py::handle df, py::handle file) {
  py::object pd = global(module, "pd");
  py::object engine = writer_engine(pd);
  py::object writer = pd.attr("ExcelWriter")(file, py::arg("engine") = engine,
                                             py::arg("engine_kwargs") = engine_options(engine));
  try {
    df.attr("to_excel")(writer, py::arg("index") = false);
    if (engine.equal(py::str("openpyxl"))) type_text_as_text(writer.attr("book"));
  } catch (...) {
    // Only so that the file is no longer held: it is removed afterwards.
    close_quietly(writer);
    throw;
  }
  writer.attr("close")();
}

bool is_held_elsewhere(const py::error_already_set& error) {
  if (!error.matches(PyExc_PermissionError)) return false;
  py::object code = py::getattr(error.value(), "winerror", py::none());
  for (int held : kHeldFileErrors) {
    if (code.equal(py::int_(held))) return true;
  }
  return false;
}

// Readers and virus scanners on Windows hold a file for a moment: the move is
// tried again for a few seconds before it counts as failed.
void move_into_place(py::handle module, py::handle from, py::handle to) {
  py::object replace = import_module("os").attr("replace");
  for (int attempt = 1;; ++attempt) {
    try {
      replace(from, to);
      return;
    } catch (py::error_already_set& error) {
      if (attempt == page::kMovesWhileHeld || !is_held_elsewhere(error)) throw;
    }
    pause(module, page::kPauseWhileHeld);
  }
}

// Writes the table to `path`. Whatever the outcome, no partial file stays:
// one left by a process that was killed is replaced by this write or removed.
// The partial file reaches the disk before it takes the workbook's name, and
// the name after: a power cut leaves this workbook or the one before, whole.
void write_whole(py::handle module, py::handle df, py::handle path) {
  py::object partial = partial_path(path);
  try {
    write_table(module, df, partial);
    sync_written(partial);
    move_into_place(module, partial, path);
    sync_folder(path);
  } catch (...) {
    remove_quietly(partial);
    throw;
  }
}

// Makes an empty file at `path` that only its owner may read or write. The
// exclusive creation never follows a link planted at the name; a file of
// another user there makes it fail.
void create_private(py::handle path) {
  py::object os = import_module("os");
  remove_quietly(path);
  py::object flags = os.attr("O_WRONLY");
  for (const char* flag : {"O_CREAT", "O_EXCL"}) {
    flags = checked(PyNumber_Or(flags.ptr(), os.attr(flag).ptr()));
  }
  os.attr("close")(os.attr("open")(path, flags, 0600));
}

}  // namespace

void WorkTable::remove_stale_drafts() const {
  py::object os_path = import_module("os").attr("path");
  py::object folder = os_path.attr("dirname")(os_path.attr("abspath")(res_path_));
  remove_stale_drafts_in(folder);
  remove_stale_drafts_in(import_module("tempfile").attr("gettempdir")());
}

void WorkTable::write() const {
  try {
    write_whole(module_, df_, res_path_);
  } catch (py::error_already_set& error) {
    // An interrupt is no failure of the file: the pass writes once more for it.
    if (error.matches(PyExc_Exception)) {
      print_line(module_, py::make_tuple(page::kWriteFailedText, res_path_, describe(error)));
    }
    throw;
  }
}

void WorkTable::write_last() const {
  try {
    write();
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_Exception)) save_temporary_copy();
    throw;
  }
}

void WorkTable::write_after_interrupt() const {
  try {
    write_last();
  } catch (py::error_already_set& error) {
    // Said on the console already; the interrupt is what goes on.
    if (!error.matches(PyExc_Exception)) throw;
  }
}

void WorkTable::save_temporary_copy() const {
  // The pass's table saved under the result workbook's name, when the
  // result workbook itself cannot be written.
  py::object copy = in_temporary_folder(res_path_);
  try {
    // Other users share the temporary folder: the table is written into a
    // file that only the seller may read, which then takes the copy's name.
    create_private(partial_path(copy));
    write_whole(module_, df_, copy);
  } catch (py::error_already_set& error) {
    // The error of the result workbook itself is the one that goes on.
    if (!error.matches(PyExc_Exception)) throw;
    print_line(module_, py::make_tuple(page::kWriteFailedText, copy, describe(error)));
    return;
  }
  print_line(module_, py::make_tuple(page::kSavedInsteadText, copy));
}

}  // namespace korvantis

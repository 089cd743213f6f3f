#include "console/price_workbook.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/namespace.hpp"
#include "runtime/said.hpp"

namespace korvantis {
namespace {

constexpr std::array<const char*, 4> kRequiredColumns = {"name", "price", "sign", "floating"};

// Enough of a file's start to tell the formats below apart.
constexpr int kHeadLength = 512;
constexpr std::string_view kZipSignature = "PK\x03\x04";
constexpr std::string_view kEmptyZipSignature = "PK\x05\x06";
// Compound files: Excel 97-2003 workbooks, and .xlsx workbooks saved with a password.
constexpr std::string_view kCompoundSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// What a zip archive is, when it is no .xlsx workbook; nothing when it is one.
std::optional<std::string> describe_archive(py::handle file_path) {
  py::object archive = import_module("zipfile").attr("ZipFile")(file_path);
  py::object names = archive.attr("namelist")();
  archive.attr("close")();
  if (contains(names, "xl/workbook.xml")) return std::nullopt;
  if (contains(names, "xl/workbook.bin")) return "an Excel binary workbook (.xlsb)";
  if (contains(names, "content.xml")) return "an OpenDocument file, such as a .ods spreadsheet";
  if (contains(names, "word/document.xml")) return "a Word document";
  return "a zip archive that holds no workbook";
}

// The first bytes of the file, or nothing when it cannot be opened (its
// reader's error then says why).
std::optional<std::string> read_head(py::handle module, py::handle file_path) {
  try {
    py::object file = global(module, "open")(file_path, "rb");
    py::bytes head = file.attr("read")(kHeadLength);
    file.attr("close")();
    return std::string(head);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_OSError)) throw;
    return std::nullopt;
  }
}

// What the file at `file_path` is, when it is no .xlsx workbook; nothing when
// it looks like one (a damaged workbook: its reader's error says more) or
// cannot be opened.
std::optional<std::string> describe_non_workbook(py::handle module, py::handle file_path) {
  const std::optional<std::string> head = read_head(module, file_path);
  if (!head) return std::nullopt;
  if (head->empty()) return "an empty file";
  if (head->starts_with(kCompoundSignature)) {
    return "an Excel 97-2003 workbook (.xls) or a workbook saved with a password";
  }
  if (head->starts_with(kZipSignature) || head->starts_with(kEmptyZipSignature)) {
    try {
      return describe_archive(file_path);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
      return "a damaged zip archive";
    }
  }
  if (head->find('\0') == std::string::npos) {
    return "a text file, such as a CSV file renamed to .xlsx";
  }
  return "a file of another kind";
}

// Raises ValueError with `message`, caused by the error being handled: a
// file that is no workbook stays one until the seller saves it anew.
[[noreturn]] void raise_value_error(py::handle message, py::error_already_set& cause) {
  py::object error = py::handle(PyExc_ValueError)(message);
  mark_said(error, Recurrence::same_next_time);
  PyException_SetCause(error.ptr(), cause.value().inc_ref().ptr());
  PyException_SetContext(error.ptr(), cause.value().inc_ref().ptr());
  PyErr_SetObject(PyExc_ValueError, error.ptr());
  throw py::error_already_set();
}

void check_columns(py::handle df, py::handle file_path) {
  py::list present(df.attr("columns"));
  py::list missing;
  for (const char* column : kRequiredColumns) {
    if (!contains(present, column)) missing.append(column);
  }
  if (missing.empty()) return;
  py::str message = py::str(
                        "the price workbook \"{}\" has no column {} in the first row of its first "
                        "sheet; it needs the columns name, price, sign and floating, spelled "
                        "exactly so, and its first row holds {!r}")
                        .format(file_path, py::str(", ").attr("join")(missing), present);
  raise_said(PyExc_ValueError, message, Recurrence::same_next_time);
}

constexpr const char* kHeldText =
    "the price workbook \"{}\" cannot be read: permission denied; it may be open in Excel or "
    "held by a sync client, or your user may not read it: close it there, or give your user "
    "permission to read it";
constexpr const char* kMissingText =
    "there is no price workbook at \"{}\": put it back there, or give korvantis its new path";
constexpr const char* kUnreadableText =
    "the price workbook \"{}\" cannot be read: {}; check that it is a file korvantis may read";

// A workbook that cannot be opened, said in one line. Each may pass next
// time: the program holding it closes it, the sync client puts it back.
[[noreturn]] void raise_unreadable(py::error_already_set& error, py::handle file_path) {
  if (error.matches(PyExc_PermissionError)) {
    raise_said(PyExc_PermissionError, py::str(kHeldText).format(file_path));
  }
  if (error.matches(PyExc_FileNotFoundError)) {
    raise_said(PyExc_FileNotFoundError, py::str(kMissingText).format(file_path));
  }
  py::object reason = error.value().attr("strerror");
  raise_said(error.type().ptr(),
             py::str(kUnreadableText).format(file_path, reason.is_none() ? error.value() : reason));
}

// The numeric columns, read as the values their cells hold and only then
// given a column type. In a column of numbers the reader itself would turn a
// TRUE cell into 1.0, which no later check could tell from a price of 1;
// pandas' inference afterwards gives a column of numbers alone the type the
// reader would have given it, and keeps a column with a boolean as objects.
constexpr std::array<const char*, 2> kNumberColumns = {"price", "floating"};

py::dict cells_as_held() {
  const py::handle any_value(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  py::dict types;
  for (const char* column : kNumberColumns)
    types[column] = any_value;
  return types;
}

void infer_number_columns(py::handle df) {
  for (const char* column : kNumberColumns) {
    set_column(df, column, df[column].attr("infer_objects")());
  }
}

}  // namespace

py::object read_price_workbook(py::handle module, py::handle file_path) {
  py::object df;
  try {
    df = global(module, "pd").attr("read_excel")(file_path, py::arg("dtype") = cells_as_held());
  } catch (py::error_already_set& read_error) {
    if (read_error.matches(PyExc_OSError)) raise_unreadable(read_error, file_path);
    if (!read_error.matches(PyExc_Exception)) throw;
    const std::optional<std::string> what = describe_non_workbook(module, file_path);
    if (!what) throw;
    py::str message =
        py::str(
            "the price workbook \"{}\" is not an .xlsx workbook: it is {}; open it in "
            "Excel or LibreOffice and save it as an Excel workbook (.xlsx)")
            .format(file_path, *what);
    raise_value_error(message, read_error);
  }
  check_columns(df, file_path);
  infer_number_columns(df);
  return df;
}

}  // namespace korvantis

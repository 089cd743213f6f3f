// Evidence of a failure: the page as the browser showed it, kept beside the
// result workbook so that a seller can see what korvantis saw.
#include <string>
#include <string_view>

#include "runtime/namespace.hpp"
#include "told/evidence.hpp"

namespace korvantis {
namespace {

// The folder beside the result workbook that keeps the evidence, and how many
// of its newest files it keeps (a screenshot and an HTML file per page).
constexpr const char* kEvidenceFolder = "korvantis-evidence";
constexpr long kEvidenceFilesKept = 60;
// The page kept as evidence: the screenshot and the HTML; or why it was not.
constexpr const char* kEvidenceText = "页面已保存:";
constexpr const char* kEvidenceFailedText = "页面保存失败:";

// Characters no file name may hold on Windows, and control characters.
constexpr std::u32string_view kUnsafeCharacters = U"<>:\"/\\|?*";
// The item's part of a file name shows at most this many characters, so that
// the whole path stays well inside the 260 characters Windows allows by default.
constexpr std::size_t kLongestItemLength = 80;
// A whole evidence file name takes at most this many bytes of UTF-8, safely
// under the 255 bytes of Linux file systems. A text never takes more UTF-16
// units than UTF-8 bytes, so the name stays under Windows's 255 units too.
constexpr std::size_t kLongestFileName = 200;
constexpr std::size_t kLongestExtension = std::char_traits<char>::length(".html");
// Hex digits of the tag that tells apart items whose names are shown alike.
constexpr std::size_t kTagDigits = 8;

std::size_t utf8_bytes(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  return c < 0x10000 ? 3 : 4;
}

std::size_t utf8_bytes(const py::str& text) {
  return py::len(text.attr("encode")("utf-8", "surrogateescape"));
}

// The item's name as part of a file name, in at most `room` bytes: unsafe
// characters become "_", and trailing dots and blanks go.
py::str shown_name(const py::str& name, std::size_t room) {
  std::u32string kept;
  std::size_t bytes = 0;
  for (char32_t c : name.cast<std::u32string>()) {
    if (c < 32 || kUnsafeCharacters.find(c) != std::u32string_view::npos) c = U'_';
    bytes += utf8_bytes(c);
    if (bytes > room || kept.size() == kLongestItemLength) break;
    kept.push_back(c);
  }
  py::object shown = py::cast(kept).attr("rstrip")(". ");
  return py::len(shown) > 0 ? py::str(shown) : py::str("_");
}

// The start of the SHA-256 of the exact name: names shown alike ("a/b" and
// "a_b", names cut short, names alike but for case, as Windows compares file
// names) get files of their own.
py::str tag(const py::str& name) {
  py::object digest = import_module("hashlib").attr("sha256")(name.attr("encode")("utf-8"));
  return digest.attr("hexdigest")()[py::slice(0, static_cast<py::ssize_t>(kTagDigits), 1)];
}

// "<cycle> <item as shown> <tag>": one pair of files per item and cycle.
py::str evidence_stem(const py::str& cycle, py::handle item) {
  py::str name(item);
  const std::size_t taken = utf8_bytes(cycle) + 2 + kTagDigits + kLongestExtension;
  const std::size_t room = taken < kLongestFileName ? kLongestFileName - taken : 0;
  return py::str("{} {} {}").format(cycle, shown_name(name, room), tag(name));
}

// Removes one file, or says it could not: one that cannot go now (held open
// by a viewer on Windows, or removed already) is left for a later save.
bool remove_if_possible(py::handle os, py::handle file) {
  try {
    os.attr("remove")(file);
    return true;
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_OSError)) throw;
    return false;
  }
}

// Deletes files of earlier cycles, the oldest first, while the folder holds
// more files than it keeps. The running cycle's files always stay, whatever
// their times say (a file copied in from another computer may carry a later
// time): the console has named them, and the cycle's alert may carry one.
// Folders inside are the seller's and are left alone.
void keep_newest(py::handle os, py::handle folder, const py::str& cycle) {
  py::str running = cycle + py::str(" ");
  py::list earlier;
  long files = 0;
  for (py::handle entry : os.attr("scandir")(folder)) {
    if (!entry.attr("is_file")().cast<bool>()) continue;
    ++files;
    if (entry.attr("name").attr("startswith")(running).cast<bool>()) continue;
    earlier.append(py::make_tuple(entry.attr("stat")().attr("st_mtime"), entry.attr("path")));
  }
  earlier.attr("sort")();
  long surplus = files - kEvidenceFilesKept;
  for (py::handle file : earlier) {
    if (surplus <= 0) break;
    if (remove_if_possible(os, file[py::int_(1)])) --surplus;
  }
}

py::tuple save(py::handle driver, py::handle res_path, py::handle item) {
  py::object os = import_module("os");
  py::object path = os.attr("path");
  py::object folder = path.attr("join")(path.attr("dirname")(path.attr("abspath")(res_path)),
                                        kEvidenceFolder);
  os.attr("makedirs")(folder, py::arg("exist_ok") = true);
  // The cycle is the result workbook's name without its extension.
  py::str cycle = path.attr("splitext")(path.attr("basename")(res_path))[py::int_(0)];
  py::str stem = evidence_stem(cycle, item);
  py::object screenshot = path.attr("join")(folder, stem + py::str(".png"));
  py::object markup = path.attr("join")(folder, stem + py::str(".html"));
  if (!driver.attr("save_screenshot")(screenshot).cast<bool>()) {
    raise(PyExc_OSError, "the browser's screenshot could not be written");
  }
  import_module("pathlib").attr("Path")(markup).attr("write_text")(
      driver.attr("page_source"), py::arg("encoding") = "utf-8");
  keep_newest(os, folder, cycle);
  return py::make_tuple(screenshot, markup);
}

}  // namespace

py::object save_evidence(py::handle module, py::handle driver, py::handle res_path,
                         py::handle item) {
  try {
    py::tuple files = save(driver, res_path, item);
    print_line(module, py::make_tuple(kEvidenceText, files[0], files[1]));
    return files[0];
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    print_line(module, py::make_tuple(kEvidenceFailedText, describe(error)));
    return py::none();
  }
}

}  // namespace korvantis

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
constexpr std::size_t kLongestItemLength = 80;

// The item's name as part of a file name: unsafe characters become "_", and
// Windows's trailing dots and blanks go.
py::str safe_name(py::handle item) {
  std::u32string kept;
  for (char32_t c : py::str(item).cast<std::u32string>()) {
    if (c < 32 || kUnsafeCharacters.find(c) != std::u32string_view::npos) c = U'_';
    kept.push_back(c);
    if (kept.size() == kLongestItemLength) break;
  }
  py::object name = py::cast(kept).attr("rstrip")(". ");
  return py::len(name) > 0 ? py::str(name) : py::str("_");
}

// Deletes the oldest files of the folder beyond those kept.
void keep_newest(py::handle os, py::handle folder) {
  py::object path = os.attr("path");
  py::list files;
  for (py::handle name : os.attr("listdir")(folder))
    files.append(path.attr("join")(folder, name));
  files.attr("sort")(py::arg("key") = path.attr("getmtime"));
  const auto surplus = static_cast<long>(py::len(files)) - kEvidenceFilesKept;
  for (long n = 0; n < surplus; ++n)
    os.attr("remove")(files[py::int_(n)]);
}

py::tuple save(py::handle driver, py::handle res_path, py::handle item) {
  py::object os = import_module("os");
  py::object path = os.attr("path");
  py::object folder = path.attr("join")(path.attr("dirname")(path.attr("abspath")(res_path)),
                                        kEvidenceFolder);
  os.attr("makedirs")(folder, py::arg("exist_ok") = true);
  // The cycle is the result workbook's name without its extension.
  py::object cycle = path.attr("splitext")(path.attr("basename")(res_path))[py::int_(0)];
  py::str stem = py::str("{} {}").format(cycle, safe_name(item));
  py::object screenshot = path.attr("join")(folder, stem + py::str(".png"));
  py::object markup = path.attr("join")(folder, stem + py::str(".html"));
  if (!driver.attr("save_screenshot")(screenshot).cast<bool>()) {
    raise(PyExc_OSError, "the browser's screenshot could not be written");
  }
  import_module("pathlib").attr("Path")(markup).attr("write_text")(
      driver.attr("page_source"), py::arg("encoding") = "utf-8");
  keep_newest(os, folder);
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

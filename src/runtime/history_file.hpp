// The price history's file: its header, its console texts, and lines
// appended to it whole. The pass appends each line as its outcome is known;
// main, as it ends, tries once more the lines that could not be written.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace korvantis {

namespace py = pybind11;

// Console texts of the history's file, once per pass each: the file and, for
// an unwritable one, why.
inline constexpr const char* kHistoryForeignText = "该文件不是价格历史，记录暂存内存:";
inline constexpr const char* kHistoryUnwritableText = "价格历史暂时无法写入，记录暂存内存:";

enum class Appended { all, not_a_history };

// Appends `lines` (whole CSV lines, as bytes) to the history at `path`,
// opened with `open`, creating it whole where there is none, and drops from
// `lines` every byte that reached the file. A file that does not start with
// the header is left alone. Each append is one write in append mode (on
// Windows under a lock), so that lines of two processes never mix or
// overwrite each other. The file is closed at once on every way out: an open
// handle would keep it locked for the seller's own programs on Windows.
Appended append_history(py::handle open, py::handle path, std::string& lines);

}  // namespace korvantis

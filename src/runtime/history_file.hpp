// The price history's file: its header, its console texts, and lines
// appended to it whole. The pass appends each line as its outcome is known;
// main, as it ends, tries once more the lines that could not be written.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "runtime/lasting_state.hpp"

namespace korvantis {

namespace py = pybind11;

// Console texts of the history's file, once per pass each: the file and, for
// an unwritable one, why.
inline constexpr const char* kHistoryForeignText = "该文件不是价格历史，记录暂存内存:";
inline constexpr const char* kHistoryUnwritableText = "价格历史暂时无法写入，记录暂存内存:";
// As main ends, for lines the history still does not take: the file they
// were saved in instead and how many; or, where no folder took them, the
// history, how many keep waiting in memory, and why.
inline constexpr const char* kHistorySavedInsteadText = "价格历史无法写入，暂存的记录已另存为:";
inline constexpr const char* kHistoryNotSavedText = "价格历史无法写入，暂存的记录另存失败:";

enum class Appended { all, not_a_history };

// Appends the waiting lines (whole CSV lines, as bytes) to the history at
// `path`, opened with `open`, creating it whole where there is none, in the
// columns of the file's own header, and drops from `waiting` every line that
// reached the file. A file that does not start with a header is left alone.
// A last line left torn, by a kill or a power cut, is closed first with a
// line end, so that only that line is lost; one this process left cut short
// is finished instead. Each append is one write in append mode (on Windows
// under a lock), so that lines of two processes never mix or overwrite each
// other, and reaches the disk before it returns. The file is closed at once
// on every way out: an open handle would keep it locked for the seller's own
// programs on Windows.
Appended append_history(py::handle open, py::handle path, WaitingHistory& waiting);

// For main as it ends, however it ends: the lines still waiting for any
// history are appended once more. Those a history still does not take are
// saved beside it as a history of their own (header and all), or else in the
// temporary folder, and named on the console with their count. Only an
// interrupt passes through.
void settle_waiting_history(py::handle module);

}  // namespace korvantis

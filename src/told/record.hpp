// The record of one cycle, inside the room that tells the seller.
#pragma once

#include <optional>
#include <string>

#include "told/told.hpp"

namespace korvantis {

// Plain C++ values, so that it may outlive the cycle's Python objects.
struct CycleRecord {
  // The result workbook's file name; empty until the pass counts its rows.
  std::string cycle;
  // Nothing until the pass counts its rows: it did not end.
  std::optional<RowCounts> rows;
  // Why the pass ended before every row was done; empty when it ran to its end.
  std::string ended_early;
  // The screenshot of the last page kept as evidence; empty when none was.
  std::string screenshot;
};

}  // namespace korvantis

// The operator's entry point and one repricing cycle.
#pragma once

#include "runtime/binding.hpp"

namespace korvantis {

// main(): asks for the price workbook, the interval and Chrome's port, runs a
// cycle at once and then one every interval, for as long as the process lives.
extern const Function<0> main_function;

// main1(file_path, chrome_port): one repricing cycle over the price workbook.
extern const Function<2> main1_function;

}  // namespace korvantis

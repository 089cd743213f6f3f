// The repricing engine.
#pragma once

#include "runtime/binding.hpp"

namespace korvantis {

// get_res(pic_wait, start_url, s_date, e_date, df, key_words, res_path,
// a_list_num, domain, driver, handles): one repricing pass over the work
// table `df` through the WebDriver session `driver`, writing the table to
// `res_path` after every change of a row's status and once at the end.
extern const Function<11> get_res_function;

}  // namespace korvantis

// Attaching to the operator's Chrome, and running one repricing pass on it.
#pragma once

#include "runtime/binding.hpp"

namespace korvantis {

// init(start_url, domain, chromedriver_path, chrome_port): a new WebDriver
// session attached to the Chrome listening at 127.0.0.1:<chrome_port>, showing
// start_url, with a 1-second implicit wait.
extern const Function<4> init_function;

// start(pic_wait, s_date, e_date, df, key_words, res_path, a_list_num, domain,
// chromedriver_path, chrome_port): one pass, between a begin and a finish line.
extern const Function<10> start_function;

}  // namespace korvantis

// What became of a row in a pass, by one name wherever the seller reads it:
// the summary line, the alerts and the price history.
#pragma once

#include <cstddef>

#include "runtime/history_contract.hpp"

namespace korvantis {

enum class Outcome {
  repriced,
  dry_run,
  no_exact_title,
  not_found,
  invalid_sign,
  invalid_band,
  given_up,
  invalid_name,
  unconfirmed,
};

// How many outcomes there are.
inline constexpr std::size_t kOutcomes = static_cast<std::size_t>(Outcome::unconfirmed) + 1;

// The outcome's name, as the seller reads it.
inline const char* outcome_name(Outcome outcome) {
  namespace words = history_contract::outcome;
  // In the order of Outcome.
  constexpr const char* kNames[kOutcomes] = {
      words::repriced,     words::dry_run,  words::no_exact_title, words::not_found,
      words::invalid_sign, words::invalid_band, words::given_up,   words::invalid_name,
      words::unconfirmed,
  };
  return kNames[static_cast<std::size_t>(outcome)];
}

}  // namespace korvantis

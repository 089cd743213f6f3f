// What became of a row in a pass, by one name wherever the seller reads it:
// the summary line, the alerts and the price history.
#pragma once

#include <cstddef>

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
  // In the order of Outcome.
  constexpr const char* kNames[kOutcomes] = {
      "repriced",     "dry run",      "no exact title", "not found",
      "invalid sign", "invalid band", "given up",       "invalid name",
      "unconfirmed",
  };
  return kNames[static_cast<std::size_t>(outcome)];
}

}  // namespace korvantis

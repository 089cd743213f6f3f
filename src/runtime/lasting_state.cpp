/*
 * Gives every caller the same LastingState, made on first use.
 */
#include "runtime/lasting_state.hpp"

namespace korvantis {

LastingState& lasting_state() {
  static LastingState state;
  return state;
}

}  // namespace korvantis

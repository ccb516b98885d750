/*
 * Setting the slot overwrites a list nobody took, and taking one resets the slot, so each morsel
 * is consumed at most once.
 */
#include "cypher/operators/morsel_input.h"

#include <utility>

namespace cypher::operators {

namespace {
thread_local std::optional<std::vector<core::NodeId>> morsel_input;
}  // namespace

void set_morsel_input(std::vector<core::NodeId> ids) { morsel_input = std::move(ids); }

std::optional<std::vector<core::NodeId>> take_morsel_input() {
  // Moving the vector out alone would leave the optional engaged; the exchange makes the next take
  // answer none.
  return std::exchange(morsel_input, std::nullopt);
}

}  // namespace cypher::operators

/*
 * Passes a list of node ids from a setter to a later taker on the same thread.
 */
#include "cypher/operators/pipeline_par/morsel_input.h"

namespace cypher::operators::pipeline_par {

namespace {

thread_local std::optional<std::vector<core::NodeId>> morsel_input;

}  // namespace

void set_morsel_input(std::vector<core::NodeId> ids) { morsel_input = std::move(ids); }

std::optional<std::vector<core::NodeId>> take_morsel_input() {
  std::optional<std::vector<core::NodeId>> taken = std::move(morsel_input);
  // A moved-from optional still counts as holding a value, so the reset makes a second take return
  // nullopt.
  morsel_input.reset();
  return taken;
}

}  // namespace cypher::operators::pipeline_par

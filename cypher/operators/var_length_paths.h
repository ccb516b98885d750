#pragma once

// The paths of a variable-length relationship pattern from one node: every
// path whose length lies within the bounds and that uses no relationship
// twice (nodes may repeat), found depth first with an explicit stack, so a
// path of any length costs no C++ stack.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/operators/expand_support.h"
#include "cypher/planner/hop_defaults.h"
#include "cypher/query_error.h"

namespace cypher::operators {

struct VarLengthMatch {
  core::NodeId end;
  std::vector<NeighborEntry> relationships;  // in path order
};

// The paths from `start` of `lower` to `upper` relationships (inclusive) in
// `direction`, of one of `types` (any type when empty). Order: depth first,
// the empty path first when `lower` is 0; a path is listed before its
// extensions, and the extensions of a node are explored last found first
// (its relationships per type name in list order, each relationship once).
// Checks the query deadline every kDeadlineInterval steps and charges what
// the search holds to the query's memory budget (the Memory-kind error past
// it). Graph errors (NodeNotFound for a missing start) are returned.
[[nodiscard]] QueryExpected<std::vector<VarLengthMatch>> var_length_paths(
    const core::graph::GraphAccess& graph, core::NodeId start, core::graph::Direction direction,
    std::span<const std::string> types, uint64_t lower, uint64_t upper);

// The relationships of `node` in `direction` of one of `types` (every type
// when empty), per type name in list order, each relationship once.
[[nodiscard]] QueryExpected<std::vector<NeighborEntry>> neighbor_entries(
    const core::graph::GraphAccess& graph, core::NodeId node, core::graph::Direction direction,
    std::span<const std::string> types);

// The default bounds of a hop range, shared with every other road.
using planner::kDefaultMaxHops;
using planner::kDefaultMinHops;

}  // namespace cypher::operators

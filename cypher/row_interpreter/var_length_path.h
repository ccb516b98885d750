#pragma once

// Variable-length path enumeration: every path of `min` to `max`
// relationships that leaves a start node in one direction along
// relationships of the given types, using each relationship at most once
// per path (nodes may repeat). The row interpreter and the operator
// engine's variable-length expands both call it, once per start node.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/query_error.h"

namespace cypher::row_interpreter {

// One path: its steps from the start node in path order (each as the graph
// reports it for the node it leaves) and the node it ends at. A path of
// length 0 has no steps and ends at the start node.
struct VarLengthPath {
  core::NodeId end;
  std::vector<core::graph::AdjacentEdge> steps;
};

// Every path with min <= length <= max, in depth-first pre-order: a path
// comes before its extensions, and the extensions of a path are explored
// last relationship first (the last one reported for the last type name).
// With `types` empty every type is followed; otherwise one adjacency read
// per type name, in list order, and a name the graph does not know adds
// nothing. The graph is not read for a path of length `max`, so max = 0
// never reads it. A graph error (such as a start node the graph does not
// hold) ends the walk with that error.
//
// The walk keeps one current path and its relationship set, backtracking
// with an explicit stack, so its stack use does not grow with the path
// length. It checks the query deadline every few thousand steps.
[[nodiscard]] QueryExpected<std::vector<VarLengthPath>> expand_var_length(
    const core::graph::GraphAccess& graph, core::NodeId start, core::graph::Direction direction,
    std::span<const std::string> types, uint64_t min, uint64_t max);

}  // namespace cypher::row_interpreter

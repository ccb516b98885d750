#pragma once

// One relationship hop of the fast aggregation, listed exactly as the
// Expand operator lists it for an input row: the start node's
// relationships of the hop's types in type order (all types without any),
// or only those to the end node when the row already binds it; a loop seen
// from both sides or a type named twice once; none that another
// relationship variable of the pattern holds.

#include <optional>
#include <string>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/ast/ast.h"
#include "cypher/executor/expand_support.h"
#include "cypher/executor/operator.h"
#include "cypher/operators/expand/expand_chain.h"

namespace cypher::operators::aggregate {

struct ExpandHop {
  expand::ExpandView view;
  size_t from = 0;  // slots
  size_t rel = 0;
  size_t to = 0;
  std::vector<size_t> others;
  std::optional<std::vector<uint32_t>> type_ids;  // filled by resolve_types
  bool repeated_types = false;
};

// The hop of an Expand node without a hop range whose variables all have
// slots; none for anything else.
[[nodiscard]] std::optional<ExpandHop> expand_hop(const planner::LogicalPlan& node,
                                                  const executor::ExecContext& ctx);

// Appends the labels of `e` when it is a conjunction of label tests of
// `variable` (x:A:B, x:A AND x:B); false otherwise, with `labels` then
// holding part of them.
[[nodiscard]] bool label_tests(const ast::Expr& e, const std::string& variable,
                               std::vector<std::string>& labels);

// Looks the hop's type names up, as the Expand operator does when it runs.
void resolve_types(ExpandHop& hop, const core::graph::GraphAccess& graph);

// The relationships of the hop from `row`, in the Expand operator's order;
// none when the row's start is null (it expands to nothing). A start that
// is not a node is the Expand operator's error. `seen` is scratch space.
[[nodiscard]] QueryExpected<std::optional<std::vector<executor::NeighborEntry>>> hop_entries(
    const ExpandHop& hop, const frame::Frame& row, const core::graph::GraphAccess& graph,
    executor::IdSet& seen);

}  // namespace cypher::operators::aggregate

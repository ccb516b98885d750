#pragma once

// Reading Expand plan nodes: the three Expand kinds differ only in their
// direction, so operators and rewrites read them through one view; and a
// chain of single-hop Expands over a base node, listed hop by hop.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/graph/adjacency.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::expand {

// The fields of an Expand node (kinds 2, 3, 4), borrowed from it.
struct ExpandView {
  const std::string& from;
  const std::string& rel;
  const std::string& to;
  const std::vector<std::string>& types;
  const std::vector<std::string>& other_rel_variables;
  const std::optional<ast::HopRange>& hop_range;
  const planner::LogicalPlan& input;
  core::graph::Direction direction;  // the kind minus 2
};

// The view of `node` when it is an Expand, else none.
[[nodiscard]] std::optional<ExpandView> expand_view(const planner::LogicalPlan& node);

// One hop of an expand chain, borrowed from its plan node.
struct ExpandHop {
  std::string_view from;
  std::string_view rel;
  std::string_view to;
  std::span<const std::string> types;
  std::span<const std::string> other_rel_variables;
  core::graph::Direction direction;
};

// When `node` starts a chain of at least two single-hop Expands, each the
// input of the one above: the first node below the chain (the base) and the
// hops in running order, the hop nearest the base first. An Expand with a
// hop range ends the chain and is the base. None for a shorter chain.
[[nodiscard]] std::optional<std::pair<const planner::LogicalPlan*, std::vector<ExpandHop>>>
collect_expand_chain(const planner::LogicalPlan& node);

}  // namespace cypher::operators::expand

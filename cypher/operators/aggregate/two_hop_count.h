#pragma once

// The two-hop count of the fast aggregation: count(*) (and counts of
// pattern variables, the same number) over two stacked expansions, in total
// or grouped by one property of the end node, with at most label tests on
// the end node as filters. Instead of walking every path it counts, per
// middle node, how many first hops reach it (c) and, per first-hop
// relationship, how many of those used it (k); each second-hop relationship
// r from a middle m then stands for c(m) paths, less k(r, m) when the
// pattern forbids reusing the first hop's relationship. Exact for every
// pair of directions, loops included. Groups come out in the order of
// their first path, as the general path lists them.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/ast/ast.h"
#include "cypher/operators/aggregate/expand_hop.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::aggregate {

struct TwoHopShape {
  std::vector<std::string> labels;            // the end node must carry all
  const std::string* key_property = nullptr;  // none: one total
  bool unique_relationships = false;          // the second hop may not reuse the first's
};

// The shape, when the aggregation counts only (`counts_only`), groups by
// nothing or by one property of the outer hop's end node, and filters with
// label tests of that node only.
[[nodiscard]] std::optional<TwoHopShape> match_two_hop_count(
    const planner::LogicalPlan::EagerAggregation& node, bool counts_only,
    std::span<const ast::Expr* const> predicates, const ExpandHop& inner, const ExpandHop& outer);

// The result rows over the source rows; none when a row binds the middle or
// end node already, or a key cannot be read (the expanding loop then
// answers). Errors are the Expand operators' own, met in their order.
[[nodiscard]] QueryExpected<std::optional<std::vector<frame::Frame>>> two_hop_count(
    const TwoHopShape& shape, const std::vector<frame::Frame>& rows, const ExpandHop& inner,
    const ExpandHop& outer, const planner::LogicalPlan::EagerAggregation& node,
    const core::graph::GraphAccess& graph, const operators::ExecContext& ctx);

}  // namespace cypher::operators::aggregate

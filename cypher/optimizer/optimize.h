#pragma once

// The optimizer: the plan that planning built, rewritten by a fixed sequence
// of passes into the plan the executor runs. Each pass offers every node of
// the plan to one rewrite rule, bottom-up; join ordering runs once between
// the two rounds of filter rules. Nothing fails: a rule that does not match
// hands its node back unchanged. Plans that change the graph or the schema
// are returned as they are.
//
// The graph handle and the catalog are only read, and only during the call;
// the same plan, catalog and statistics always give the same result.

#include "core/graph/graph_access.h"
#include "core/util/function_ref.h"
#include "cypher/planner/index_catalog.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::optimizer {

// A rewrite rule: takes one node, whose children have already been
// rewritten, and returns its replacement (the node itself when the rule does
// not match). Called during apply_rule only.
using RewriteRule = core::util::FunctionRef<planner::LogicalPlan(planner::LogicalPlan)>;

// The rewritten plan. `plan` is taken over; `graph` (statistics and counts)
// and `catalog` (the index snapshot of this query) are only read.
[[nodiscard]] planner::LogicalPlan optimize(planner::LogicalPlan plan, const core::graph::GraphAccess& graph,
                                            const planner::IndexCatalog& catalog);

// Offers every node to `rule` once, children before parents (`left` before
// `right`, `input` before `optional`), each after its children have been
// replaced by what the rule returned for them. What the rule returns is not
// offered again. Walks with its own stack, so any depth of plan is fine.
[[nodiscard]] planner::LogicalPlan apply_rule(planner::LogicalPlan plan, RewriteRule rule);

// Whether the plan changes the graph or the schema anywhere (the update
// kinds, the index and constraint commands and ANALYZE). SHOW commands and
// procedure calls do not count.
[[nodiscard]] bool has_updates(const planner::LogicalPlan& plan);
// Whether a CartesianProduct is anywhere in the plan.
[[nodiscard]] bool has_cartesian_product(const planner::LogicalPlan& plan);

}  // namespace cypher::optimizer

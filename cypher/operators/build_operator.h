#pragma once

// The operator builder: one plan node to the operator that runs it.

#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators {

// The operator for `node`, borrowing the node (and its subtree): the plan
// must outlive the operator. Children that stream are built now, the
// children of materialising operators when they are first pulled. Never
// fails: every one of the 41 kinds has an operator, though the operator of a
// kind the engine cannot run yet fails its first pull with a runtime error.
[[nodiscard]] OperatorPtr build_operator(const planner::LogicalPlan& node);

// Every row of `node`: its operator built, drained (drain_rows, with its
// deadline checks) and released here. What materialising operators do with
// their inputs.
[[nodiscard]] QueryExpected<std::vector<frame::Frame>> drain_plan(const planner::LogicalPlan& node,
                                                                  core::graph::GraphAccess& graph,
                                                                  const ExecContext& ctx);

}  // namespace cypher::operators

#pragma once

// The operator builder: one plan node to the operator that runs it.

#include "cypher/executor/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::executor {

// The operator for `node`, borrowing the node (and its subtree): the plan
// must outlive the operator. Children that stream are built now, the
// children of materialising operators when they are first pulled. Never
// fails: every one of the 41 kinds has an operator, though the operator of a
// kind the engine cannot run yet fails its first pull with a runtime error.
[[nodiscard]] OperatorPtr build_operator(const planner::LogicalPlan& node);

}  // namespace cypher::executor

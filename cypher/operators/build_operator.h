#pragma once

// The operator builder: one plan node to the operator that runs it.

#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators {

// The operator for `node`, borrowing the node (and its subtree): the plan
// must outlive the operator. The whole tree is chosen here: a child that
// streams is built now and handed to its parent; a child its parent builds
// only when its turn comes (the input of a materialising operator at its
// first pull, the right part of a UNION) or more than once is handed over
// as a ChildFactory that builds it here when called. No operator builds a
// child by itself. Never fails: every one of the 41 kinds has an operator,
// though the operator of a kind the engine cannot run yet fails its first
// pull with a runtime error. The pattern of an OPTIONAL MATCH is built once
// per input row, over that row.
[[nodiscard]] OperatorPtr build_operator(const planner::LogicalPlan& node);

}  // namespace cypher::operators

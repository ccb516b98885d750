#pragma once

// Plan descriptions: what EXPLAIN and PROFILE answer. A description is a map
// value with three entries: "operatorType" (the operator's name), "args" (a
// map of the node's arguments: strings, integers and booleans) and
// "children" (the descriptions of the node's inputs, in order).

#include "cypher/cypher_value.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::executor {

// The description of `plan` and its inputs. Reads only the plan (nothing of
// the graph, no expression evaluated) and never fails. Plans nest without
// bound; the walk keeps its own stack.
[[nodiscard]] CypherValue describe_plan(const planner::LogicalPlan& plan);

}  // namespace cypher::executor

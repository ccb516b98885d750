#pragma once

// A plan as text, one line per node: the operator's name and its fields in
// query-like form, each child on the lines below its parent, indented by two
// more spaces (first child first: `input`, `left` before `right`, `input`
// before `optional`). Expressions and patterns print through
// ast::query_text, so the text shows the plan's structure exactly. The same
// plan always prints the same text; tests compare plans by it and EXPLAIN
// may show it.
//
//   Projection n.name AS name
//     Limit 2
//       Filter n:Person
//         AllNodesScan n

#include <string>

#include "cypher/planner/logical_plan.h"

namespace cypher::planner {

// The plan's text, lines ended by "\n". Plans nest without bound; the walk
// keeps its own stack.
[[nodiscard]] std::string print_plan(const LogicalPlan& plan);

// The first line alone: the node without its children, no newline.
[[nodiscard]] std::string describe_node(const LogicalPlan& plan);

}  // namespace cypher::planner

#pragma once

// Merge: MERGE of a node, or of one relationship with its two end nodes,
// for every input row in input order (a row sees what earlier rows merged).
//
// - Nodes match when they carry every label of the pattern and every
//   property of its map (a map literal or a parameter map) equals the
//   pattern's value under the query language's equality (30 = 30.0; stored
//   temporal texts compare as the values they hold). A node variable the row
//   binds already is taken as it is. Every matching node gives a row; with
//   none, the node is created.
// - A relationship pattern matches as a whole: every existing path of the
//   type in the pattern's direction (either, when undirected) whose
//   relationship and unbound ends fit their patterns, from the bound ends,
//   gives a row; with none, every part the row does not bind (ends and the
//   relationship) is created.
// - A node name that earlier clauses bound must hold a node: a null there
//   (from OPTIONAL MATCH) is refused with CREATE's type error "expected node
//   for variable '{}', got Null", and nothing is matched or created for it.
// - ON MATCH items apply to rows that matched, ON CREATE items to rows that
//   created; both through set_items.h.
//
// A null in a pattern's property map is refused with the semantic error
// "MERGE does not support null property values": a literal null before
// anything is merged (once a row reaches the MERGE: without input rows it
// merges nothing and answers no rows), a null that a parameter or
// expression gives when its row is merged (a null never equals anything,
// so the pattern would be created again on every run). An expression of
// the pattern that fails to evaluate fails the query.

#include "cypher/operators/buffered_rows.h"
#include "cypher/operators/child_factory.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::write {

class Merge final : public BufferedRows {
 public:
  // `plan` must outlive the operator; `input` builds its input.
  Merge(const planner::LogicalPlan::Merge& plan, ChildFactory input)
      : BufferedRows(std::move(input)), plan_(plan) {}

 private:
  [[nodiscard]] QueryExpected<std::vector<frame::Frame>> compute(core::graph::GraphAccess& graph,
                                                                 const operators::ExecContext& ctx) override;

  const planner::LogicalPlan::Merge& plan_;
};

}  // namespace cypher::operators::write

#pragma once

// FilterExpand: a Filter directly over an Expand, run as one step. It
// returns exactly the rows of the Filter over the Expand (in the same order
// for an unbound end node), computing them all at its first pull.
//
// For a single hop it takes the predicate apart first and tests the parts
// it recognises per relationship, before building a row:
// - label tests on the end node, with label ids resolved once;
// - v.k IN [strings], v.k = s OR v.k = t ..., NOT v.k IN [strings] on the
//   relationship variable, from string sets, or from a bitmap of the
//   relationship property index of each type when every type has one;
// - e.k <> value on the end node, from the node property index of a label
//   required before it.
// What remains is evaluated on the built row as a Filter evaluates it. With
// a bound end node every row is tested with the whole predicate. A ranged
// Expand is expanded in full and its rows filtered.

#include <optional>
#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/operators/child_factory.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::expand {

class FilterExpand final : public operators::Operator {
 public:
  // Both are borrowed from the plan; `expand` is an Expand node. `source`
  // builds the operator of the Expand itself when it has a hop range (its
  // rows are filtered), else of the Expand's input.
  FilterExpand(const planner::LogicalPlan& expand, const ast::Expr& predicate, ChildFactory source)
      : expand_(expand), predicate_(predicate), source_(std::move(source)) {}

  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  // Every row of a single hop: drains the Expand's input and expands it.
  [[nodiscard]] QueryExpected<std::vector<frame::Frame>> expand_filtered(
      core::graph::GraphAccess& graph, const operators::ExecContext& ctx) const;

  std::optional<std::vector<frame::Frame>> rows_;
  const planner::LogicalPlan& expand_;
  const ast::Expr& predicate_;
  ChildFactory source_;
  size_t cursor_ = 0;
};

}  // namespace cypher::operators::expand

#pragma once

// ProcedureCall: CALL name(arguments) [YIELD ...]. A procedure is a table
// (procedure::ProcedureSignature): for every input row the arguments are
// evaluated (without an argument list, taken from the query parameters of
// the declared names), the result rows whose argument columns equal them
// are selected, and one copy of the input row per selected result row comes
// out with the YIELD variables (or every output, under its own name) bound.
// A procedure without outputs passes each input row once. An unregistered
// name fails with "ProcedureNotFound: procedure {} not found". Eager.

#include <optional>
#include <vector>

#include "cypher/operators/child_factory.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::call {

class ProcedureCall final : public operators::Operator {
 public:
  // Borrows the plan node.
  ProcedureCall(const planner::LogicalPlan::ProcedureCall& node, ChildFactory input)
      : node_(node), input_(std::move(input)) {}
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  std::optional<std::vector<frame::Frame>> rows_;
  const planner::LogicalPlan::ProcedureCall& node_;
  ChildFactory input_;
  size_t position_ = 0;
};

// Whether an argument value selects a result row's value: null matches
// only null; for a float argument an integer on either side counts as the
// equal float; numbers compare numerically (NaN matches nothing).
[[nodiscard]] bool argument_matches(const CypherValue& argument, const CypherValue& stored,
                                    bool float_argument);

}  // namespace cypher::operators::call

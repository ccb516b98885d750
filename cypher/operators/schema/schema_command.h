#pragma once

// The schema commands (CREATE/DROP INDEX, CREATE/DROP CONSTRAINT, CREATE/DROP
// EDGE INDEX, ANALYZE GRAPH): one store operation on the first pull, counted
// in the query's update counters when it succeeds; never a row. The store
// decides everything about the command (a read-only handle refuses it, and
// ANALYZE GRAPH, which the store cannot refuse, is refused on such a handle
// here). A command runs at most once: later pulls, after a failure too, give
// the end.

#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::schema {

class SchemaCommand final : public operators::Operator {
 public:
  // `node` (one of the seven command kinds) must outlive the operator.
  explicit SchemaCommand(const planner::LogicalPlan& node) : node_(node) {}

  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  const planner::LogicalPlan& node_;
  bool done_ = false;
};

}  // namespace cypher::operators::schema

#pragma once

// What the aggregation tests share: the aggregation of a planned query.

#include "cypher/planner/logical_plan.h"

namespace cypher::operators::aggregate {

// The first EagerAggregation from the plan's root down its single inputs;
// null when there is none.
inline const planner::LogicalPlan::EagerAggregation* aggregation_of(const planner::LogicalPlan& plan) {
  for (const planner::LogicalPlan* node = &plan; node != nullptr;) {
    if (const auto* a = node->get_if<planner::LogicalPlan::EagerAggregation>()) return a;
    const auto children = node->children();
    node = children.count == 1 ? &**children.items[0] : nullptr;
  }
  return nullptr;
}

}  // namespace cypher::operators::aggregate

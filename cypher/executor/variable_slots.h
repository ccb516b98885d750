#pragma once

// The slots of a plan's rows: every variable a plan node binds and every
// result column gets one, with the kind of value it holds.

#include <cstdint>

#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::executor {

// Slot kinds: what a slot holds.
enum class SlotKind : uint8_t {
  Node = 0,
  Relationship = 1,
  CreatedNode = 2,
  CreatedRelationship = 3,
  Path = 4,
  TotalCost = 6,
  RelationshipList = 7,
  Value = 8,
};

// Declares the slots of `plan` in `ctx`: each node's inputs first (left
// before right), then the names the node itself binds, so a plan's sources
// get the first slots and its result columns the last. A name already
// declared keeps its slot and its first kind. Plans nest without bound; the
// walk keeps its own stack.
void collect_variable_slots(const planner::LogicalPlan& plan, operators::ExecContext& ctx);

}  // namespace cypher::executor

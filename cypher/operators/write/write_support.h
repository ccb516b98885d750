#pragma once

// What the write operators share: counting updates, finding the node or
// relationship a row binds, binding an entity as stored, and the constraint
// checks as query errors.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/graph/graph_access.h"
#include "cypher/frame/frame.h"
#include "cypher/frame/update_counters.h"
#include "cypher/operators/operator.h"

namespace cypher::operators::write {

using Counter = frame::UpdateCounters::Counter;

// Adds to a counter of the query bound to the calling thread (nothing
// outside a query).
void count_update(Counter counter, uint64_t n = 1);

// A node or relationship a row binds, by id.
struct EntityTarget {
  enum class Kind : uint8_t { Node, Relationship };
  Kind kind = Kind::Node;
  uint64_t id = 0;
};

// The entity a cell holds (a reference or a full value); none for anything
// else, null included.
[[nodiscard]] std::optional<EntityTarget> entity_of(const frame::FrameValue& cell);
// The node a cell holds; none for anything else.
[[nodiscard]] std::optional<core::NodeId> node_of(const frame::FrameValue& cell);

// The slot of a variable and the entity the row binds to it.
struct BoundEntity {
  size_t slot = 0;
  EntityTarget target;
};
// None when the layout has no slot for the name or the row binds no entity
// to it.
[[nodiscard]] std::optional<BoundEntity> bound_entity(const frame::Frame& row,
                                                      const frame::FrameLayout& layout,
                                                      std::string_view variable);

// Changes the entity's stored property list in place (see
// GraphAccess::node_for_update).
[[nodiscard]] QueryExpected<void> update_properties(core::graph::GraphAccess& graph, EntityTarget target,
                                                    core::graph::GraphAccess::PropsChange change);

// The row's binding becomes the entity as now stored, a full Node or Edge;
// the read's error when it cannot be read.
[[nodiscard]] QueryExpected<void> rebind_as_stored(frame::Frame& row, const BoundEntity& bound,
                                                   const core::graph::GraphAccess& graph);

// The entity read back as stored now, as a full value: a full Node or Edge,
// or the read's error.
[[nodiscard]] QueryExpected<CypherValue> read_entity(const core::graph::GraphAccess& graph,
                                                     EntityTarget target);

// Whether a variable is one the planner made up: nothing shows it, so the
// operators bind a reference rather than read the entity back.
[[nodiscard]] bool is_generated_name(std::string_view name);

// The constraint checks of core/graph/constraint_checks.h, their failures
// as query errors.
[[nodiscard]] QueryExpected<void> check_node_constraints(const core::graph::GraphAccess& graph,
                                                         core::NodeId id);
[[nodiscard]] QueryExpected<void> check_property_constraints(const core::graph::GraphAccess& graph,
                                                             core::NodeId id, std::string_view key);

// The deadline check of a write loop: every kWriteDeadlineInterval rows the
// query's deadline is read, and past it the timeout error returned.
inline constexpr uint64_t kWriteDeadlineInterval = 64;
[[nodiscard]] QueryExpected<void> check_deadline_every(uint64_t row);

}  // namespace cypher::operators::write

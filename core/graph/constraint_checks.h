#pragma once

// The constraint checks of writes. The store checks the existing data when a
// constraint is created; afterwards each write that creates a node or changes
// its labels or properties is followed by one of these checks, made through
// the same handle right after the write. A failure is the write's error
// (ConstraintViolation); the write itself stays applied, and undoing it is the
// caller's (its transaction's) business.
//
// A graph without constraints costs one call and no read. The unique check
// is a lookup in the entries the graph keeps for each unique constraint
// (GraphAccess::node_index_lookup); a handle that answers no lookup is
// scanned instead.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/graph/graph_access.h"

namespace core::graph {

// Every constraint on every label of the node, in the node's label order and
// then the constraint list's order (unique before exists for each label).
// The read's error when the node cannot be read.
[[nodiscard]] StorageResult<void> check_node_constraints(const GraphAccess& graph, NodeId id);

// The constraints on one property key of the node (after that key was stored
// or removed). A key name never interned has none.
[[nodiscard]] StorageResult<void> check_property_constraints(const GraphAccess& graph, NodeId id,
                                                             std::string_view key);

// Whether another node of the label holds a value equal to `value` under
// the IndexKey order (Int 1 equals Float 1.0). Values without an IndexKey
// (absent, Null, lists, ...) never collide. The error names the other node.
[[nodiscard]] StorageResult<void> check_unique_constraint(const GraphAccess& graph, NodeId id, uint32_t label,
                                                          uint32_t key,
                                                          const std::optional<PropertyValue>& value);

}  // namespace core::graph

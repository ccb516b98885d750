#pragma once

// The definitions of a store's property indexes without their entries, in
// creation order: what the planner's index catalog, SHOW INDEXES and the
// database file need. The store replaces a list whole when an index is
// created or dropped and never changes one it has handed out, so a reader may
// keep one while the writer changes the indexes (the entries change with
// every write; read them through the lookup operations).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core::graph {

struct NodeIndexDef {
  std::string name;
  uint32_t label = 0;
  uint32_t key = 0;
  friend bool operator==(const NodeIndexDef&, const NodeIndexDef&) = default;
};

struct EdgeIndexDef {
  std::string name;
  uint32_t rel_type = 0;
  // None for a type-only index.
  std::optional<uint32_t> key;
  friend bool operator==(const EdgeIndexDef&, const EdgeIndexDef&) = default;
};

using NodeIndexDefs = std::vector<NodeIndexDef>;
using EdgeIndexDefs = std::vector<EdgeIndexDef>;

}  // namespace core::graph

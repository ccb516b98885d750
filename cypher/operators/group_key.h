#pragma once

// GroupKey: a runtime value in a hashable form, so that rows can be grouped
// and de-duplicated with one hash probe instead of pairwise comparisons.
// Two values get equal keys when grouping and DISTINCT treat them as the same
// value: an integral Float equals the Integer of that number, 0.0 equals
// -0.0, and an entity is its identity whatever form it takes (a reference or
// the full value). Nodes, relationships and integers never share a key.
// Lists, maps, paths and temporal values are keyed by their debug text, so
// inside them the written form decides ([1] and [1.0] differ).

#include <cstdint>
#include <string>
#include <vector>

#include "cypher/cypher_value.h"
#include "cypher/frame/frame.h"

namespace cypher::operators {

struct GroupKey {
  enum class Kind : uint8_t { Null, Bool, Integer, Float, String, Text, Node, Relationship };

  Kind kind = Kind::Null;
  uint64_t bits = 0;  // Bool (0 or 1), Integer, Float (its bit pattern), Node and Relationship (the id)
  std::string text;   // String and Text

  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

// The key of `value`. Never fails.
[[nodiscard]] GroupKey group_key_of(const CypherValue& value);

// A hash consistent with GroupKey equality, keyed per process for texts
// (they come from clients).
[[nodiscard]] uint64_t hash_group_key(const GroupKey& key);

// The hashes of a key and of a list of keys (one per grouping item), for
// hash tables of groups.
struct GroupKeyHash {
  [[nodiscard]] size_t operator()(const GroupKey& key) const { return hash_group_key(key); }
};
struct GroupKeyListHash {
  [[nodiscard]] size_t operator()(const std::vector<GroupKey>& keys) const;
};

// The identity of a row: one (slot, key) pair per cell that is not null, in
// slot order. A null cell adds nothing, so an unbound slot and a slot that
// holds null are the same.
struct RowKey {
  std::vector<std::pair<uint32_t, GroupKey>> cells;
  friend bool operator==(const RowKey&, const RowKey&) = default;
};

// The key of one row cell: inline cells as the value they stand for; a
// one-hop path by its whole tuple, as the path value it is.
[[nodiscard]] GroupKey cell_group_key(const frame::FrameValue& cell);
[[nodiscard]] RowKey row_key_of(const frame::Frame& row);

struct RowKeyHash {
  [[nodiscard]] size_t operator()(const RowKey& key) const;
};

}  // namespace cypher::operators

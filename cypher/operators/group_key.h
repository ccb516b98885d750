#pragma once

// GroupKey: a runtime value in a hashable form, so that rows can be grouped
// and de-duplicated with one hash probe instead of pairwise comparisons.
// Two values get equal keys when grouping and DISTINCT treat them as the same
// value: an integral Float equals the Integer of that number, 0.0 equals
// -0.0, and an entity is its identity whatever form it takes (a reference or
// the full value). Nodes, relationships and integers never share a key.
// Lists, maps, paths and temporal values are keyed by their debug text, so
// inside them the written form decides ([1] and [1.0] differ).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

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
// slot order (keys of one ShortKeys). A null cell adds nothing, so an
// unbound slot and a slot that holds null are the same.
struct RowKey {
  std::vector<std::pair<uint32_t, GroupKey>> cells;
  friend bool operator==(const RowKey&, const RowKey&) = default;
};

// The key of one row cell: inline cells as the value they stand for; a
// one-hop path by its whole tuple, as the path value it is.
[[nodiscard]] GroupKey cell_group_key(const frame::FrameValue& cell);

struct RowKeyHash {
  [[nodiscard]] size_t operator()(const RowKey& key) const;
};

// The keys of one grouping or de-duplication, made so that a row costs what
// its cells cost to tell apart, not what a long value in them costs to
// render. A key with a long text (a list, a map, a path, a long string)
// stands as a number given to that text when it was first met: equal texts,
// equal numbers, so two keys are equal exactly when those of group_key_of
// are. A boxed cell met lately is known by its box (boxes never change), so
// a list that every row shares is rendered once, not once per row. Keys of
// different ShortKeys are not comparable.
class ShortKeys {
 public:
  // The key of `cell` (as cell_group_key) or of `value` (as group_key_of).
  // `new_bytes` grows by the bytes of a text kept for the first time.
  [[nodiscard]] GroupKey of_cell(const frame::FrameValue& cell, uint64_t& new_bytes);
  [[nodiscard]] GroupKey of_value(const CypherValue& value, uint64_t& new_bytes);

 private:
  // Texts this long and longer are numbered.
  static constexpr size_t kNumberedBytes = 64;
  static constexpr size_t kRecentBoxes = 8;

  [[nodiscard]] GroupKey shortened(GroupKey key, uint64_t& new_bytes);

  struct Recent {
    frame::FrameValue cell;  // holds the box, so that its address names it alone
    GroupKey key;
  };
  std::array<Recent, kRecentBoxes> recent_;
  boost::unordered_flat_map<GroupKey, uint64_t, GroupKeyHash> numbers_;
};

}  // namespace cypher::operators

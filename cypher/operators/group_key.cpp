/*
 * Turns values and row cells into GroupKey records and hashes them for group tables.
 * cell_group_key passes boxed cells and one-hop paths on to group_key_of, and both build keys with
 * the same helpers, so a value gets one key whichever way it comes in. ShortKeys wraps both and
 * swaps long texts for numbers from its own table.
 */
#include "cypher/operators/group_key.h"

#include <bit>
#include <cmath>

#include "core/str_hash.h"

namespace cypher::operators {

namespace {

using Kind = GroupKey::Kind;

// Leaves the text empty, as textual leaves the bits 0: equality compares every field, so the
// unused one must keep its default.
GroupKey scalar(Kind kind, uint64_t bits) {
  GroupKey key;
  key.kind = kind;
  key.bits = bits;
  return key;
}

GroupKey textual(Kind kind, std::string text) {
  GroupKey key;
  key.kind = kind;
  key.text = std::move(text);
  return key;
}

// An integral float in the range of 64-bit integers is that integer, so
// that 1 and 1.0 group together; every other float (fractions, NaN, the
// infinities, and 2^63 and beyond, which no integer equals) keeps its bits.
GroupKey float_key(double f) {
  constexpr double kTwo63 = 9223372036854775808.0;
  // The range test must come before the cast, which is undefined for a double outside int64_t; NaN
  // fails it too. 2.0 becomes Integer 2 and -0.0 becomes Integer 0, while 2.5 stays a Float.
  if (f >= -kTwo63 && f < kTwo63 && std::trunc(f) == f)
    return scalar(Kind::Integer, static_cast<uint64_t>(static_cast<int64_t>(f)));
  return scalar(Kind::Float, std::bit_cast<uint64_t>(f));
}

// Depends on order, so the same keys in another order usually hash differently.
uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

}  // namespace

GroupKey group_key_of(const CypherValue& value) {
  using K = CypherValue::Kind;
  switch (value.kind()) {
    case K::Null:
      return GroupKey{};
    case K::Bool:
      return scalar(Kind::Bool, value.as_bool() ? 1 : 0);
    case K::Integer:
      return scalar(Kind::Integer, static_cast<uint64_t>(value.as_int()));
    case K::Float:
      return float_key(value.as_float());
    case K::String:
      return textual(Kind::String, std::string(value.as_string()));
    case K::Node:
      return scalar(Kind::Node, value.as_node().id.value);
    case K::NodeRef:
      return scalar(Kind::Node, value.as_node_ref().value);
    case K::Edge:
      return scalar(Kind::Relationship, value.as_edge().id.value);
    case K::EdgeRef:
      return scalar(Kind::Relationship, value.as_edge_ref().id.value);
    case K::List:
    case K::Map:
    case K::Path:
    case K::Date:
    case K::LocalTime:
    case K::Time:
    case K::LocalDateTime:
    case K::DateTime:
    case K::Duration:
      return textual(Kind::Text, value.fmt_debug());
  }
  VERIFY_NOT_REACHED();
}

uint64_t hash_group_key(const GroupKey& key) {
  uint64_t h = mix(static_cast<uint64_t>(key.kind), key.bits);
  if (key.kind == Kind::String || key.kind == Kind::Text)
    h = mix(h, core::seeded_str_hash(key.text, core::process_hash_seed()));
  return h;
}

size_t GroupKeyListHash::operator()(const std::vector<GroupKey>& keys) const {
  uint64_t h = keys.size();
  for (const GroupKey& key : keys) h = mix(h, hash_group_key(key));
  return static_cast<size_t>(h);
}

GroupKey cell_group_key(const frame::FrameValue& cell) {
  using FK = frame::FrameValue::Kind;
  switch (cell.kind()) {
    case FK::Null:
      return GroupKey{};
    case FK::Bool:
      return scalar(Kind::Bool, cell.as_bool() ? 1 : 0);
    case FK::Integer:
      return scalar(Kind::Integer, static_cast<uint64_t>(cell.as_int()));
    case FK::Float:
      return float_key(cell.as_float());
    case FK::NodeRef:
      return scalar(Kind::Node, cell.as_node_ref().value);
    case FK::EdgeRef:
      return scalar(Kind::Relationship, cell.as_edge_ref().id.value);
    case FK::OneHopPath:
      return group_key_of(cell.to_value());
    case FK::Boxed:
      return group_key_of(cell.boxed());
  }
  VERIFY_NOT_REACHED();
}

GroupKey ShortKeys::shortened(GroupKey key, uint64_t& new_bytes) {
  if (key.text.size() < kNumberedBytes) return key;
  // From 1: a text key of its own always has the bits 0.
  const auto [it, added] = numbers_.try_emplace(std::move(key), numbers_.size() + 1);
  // Reads the text through the table entry, because the key was moved into it.
  if (added) new_bytes += sizeof(GroupKey) + sizeof(uint64_t) + it->first.text.size();
  // The second long text met gets bits 2 and no text. A real empty string has bits 0, so the two
  // stay apart.
  return scalar(it->first.kind, it->second);
}

GroupKey ShortKeys::of_value(const CypherValue& value, uint64_t& new_bytes) {
  return shortened(group_key_of(value), new_bytes);
}

GroupKey ShortKeys::of_cell(const frame::FrameValue& cell, uint64_t& new_bytes) {
  if (cell.kind() != frame::FrameValue::Kind::Boxed) return shortened(cell_group_key(cell), new_bytes);
  const CypherValue* box = &cell.boxed();
  // The address picks one of 8 places: 0x1230 shifted by 4 is 291, and 291 % 8 is 3. A box that
  // lands on a taken place replaces the older one, whose text still finds its old number in
  // numbers_ if it is met again.
  Recent& recent = recent_[(std::bit_cast<uintptr_t>(box) >> 4) % kRecentBoxes];
  // A hit adds nothing to new_bytes, since the text was counted when it was numbered.
  if (recent.cell.kind() == frame::FrameValue::Kind::Boxed && &recent.cell.boxed() == box) return recent.key;
  recent.key = shortened(group_key_of(*box), new_bytes);
  recent.cell = cell;
  return recent.key;
}

size_t RowKeyHash::operator()(const RowKey& key) const {
  uint64_t h = key.cells.size();
  // The slot is mixed in, so one value in slot 0 and in slot 1 makes different rows.
  for (const auto& [slot, cell] : key.cells) h = mix(mix(h, slot), hash_group_key(cell));
  return static_cast<size_t>(h);
}

}  // namespace cypher::operators

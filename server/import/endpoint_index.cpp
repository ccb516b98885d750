/*
 * Maps the key values of one label's nodes to node ids, so that a textual endpoint key can be
 * resolved to a node. Keys whose text is a canonical integer are held as numbers, either in a hash
 * table or in a dense array indexed by distance from the lowest key; other keys are held as text.
 * Building scans the label's nodes, gathers the numbers and loads them in one go, refusing
 * duplicates. Insertion and lookup classify text by the same rule, which is what makes them meet.
 */
#include "server/import/endpoint_index.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/format/float_text.h"

namespace server::import {

namespace {

// Dense slots hold the id plus one, so zero can mark an empty slot while node id 0 remains
// storable.
constexpr uint64_t kNoNode = 0;

}  // namespace

size_t EndpointIndex::NumberHash::operator()(int64_t n) const {
  // A 64-bit mix (splitmix64's finaliser) over the number and the seed.
  uint64_t x = static_cast<uint64_t>(n) ^ core::process_hash_seed();
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return static_cast<size_t>(x ^ (x >> 31));
}

// Accepts only the spelling an integer would itself be printed with, so number and text convert
// back and forth without loss. "42" and "-7" pass; "007", "-0", "+5" and "" stay text and remain
// distinct keys.
std::optional<int64_t> EndpointIndex::integer_text(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.size() > 19 || (digits.front() == '0' && (digits.size() > 1 || negative)))
    return std::nullopt;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Nineteen digits can still exceed the range: "9999999999999999999" fails here and is kept as
  // text.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

bool EndpointIndex::insert(int64_t number, core::NodeId id) {
  // Looks in both layouts, since emplace alone would miss a key already moved to the dense array.
  if (find_number(number)) return false;
  numbers_.emplace(number, id);
  return true;
}

bool EndpointIndex::insert(std::string_view text, core::NodeId id) {
  if (const std::optional<int64_t> number = integer_text(text)) return insert(*number, id);
  return texts_.emplace(std::string(text), id).second;
}

void EndpointIndex::pack() {
  if (numbers_.empty() || dense_count_) return;
  int64_t low = numbers_.begin()->first;
  int64_t high = low;
  for (const auto& [n, id] : numbers_) {
    low = std::min(low, n);
    high = std::max(high, n);
  }
  // At most two slots per key (and a little for a few keys): a table that
  // would mostly hold nothing stays a hash table.
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  // With two keys the limit is 1028: keys 0 and 1027 are packed, 0 and 1028 stay hashed. Returning
  // here also keeps `span + 1` below from wrapping.
  if (span >= 2 * numbers_.size() + 1024) return;
  dense_.assign(span + 1, kNoNode);
  for (const auto& [n, id] : numbers_)
    dense_[static_cast<uint64_t>(n) - static_cast<uint64_t>(low)] = id.value + 1;
  dense_base_ = low;
  // A nonzero count is what tells lookups that the dense array is in use.
  dense_count_ = numbers_.size();
  numbers_ = {};
}

// Loads all numbers into an index that holds none yet, and returns the position of the first entry
// repeating an earlier key, or nothing. On a repeat it stops midway, leaving the index partly
// filled, so the caller must discard it.
std::optional<size_t> EndpointIndex::insert_numbers(
    std::span<const std::pair<int64_t, core::NodeId>> numbers) {
  if (numbers.empty()) return std::nullopt;
  int64_t low = numbers.front().first;
  int64_t high = low;
  for (const auto& [n, id] : numbers) {
    low = std::min(low, n);
    high = std::max(high, n);
  }
  // The layout pack would choose.
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  if (span >= 2 * numbers.size() + 1024) {
    numbers_.reserve(numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i)
      if (!numbers_.emplace(numbers[i].first, numbers[i].second).second) return i;
    return std::nullopt;
  }
  dense_.assign(span + 1, kNoNode);
  dense_base_ = low;
  dense_count_ = numbers.size();
  for (size_t i = 0; i < numbers.size(); ++i) {
    uint64_t& slot = dense_[static_cast<uint64_t>(numbers[i].first) - static_cast<uint64_t>(low)];
    // An occupied slot means the same key came earlier, because each slot stands for exactly one
    // number.
    if (slot != kNoNode) return i;
    slot = numbers[i].second.value + 1;
  }
  return std::nullopt;
}

std::optional<core::NodeId> EndpointIndex::find_number(int64_t number) const {
  if (dense_count_) {
    const uint64_t at = static_cast<uint64_t>(number) - static_cast<uint64_t>(dense_base_);
    // The signed comparison is needed as well as the bounds check: with a base of INT64_MAX,
    // looking up INT64_MIN wraps to offset 1, which could fall inside the array.
    if (number >= dense_base_ && at < dense_.size() && dense_[at] != kNoNode)
      return core::NodeId{dense_[at] - 1};
  }
  // Also reached after a dense miss, because keys inserted after packing go into the hash table.
  if (numbers_.empty()) return std::nullopt;
  const auto it = numbers_.find(number);
  if (it == numbers_.end()) return std::nullopt;
  return it->second;
}

std::optional<core::NodeId> EndpointIndex::find(std::string_view text) const {
  if (const std::optional<int64_t> number = integer_text(text)) return find_number(*number);
  const auto it = texts_.find(text);
  if (it == texts_.end()) return std::nullopt;
  return it->second;
}

// Gives values of different types one common spelling, so integer 3, float 3.0 and string "3" are
// the same key and count as duplicates of each other. Value types not handled here yield nothing.
std::optional<std::string> endpoint_key_text(const core::PropertyValue& value) {
  if (const bool* b = value.get_if<bool>()) return std::string(*b ? "true" : "false");
  if (const int64_t* i = value.get_if<int64_t>()) return std::to_string(*i);
  if (const std::string* s = value.get_if<std::string>()) return *s;
  if (const double* d = value.get_if<double>()) {
    if (std::isnan(*d)) return std::string("NaN");
    if (std::isinf(*d)) return std::string(*d > 0 ? "inf" : "-inf");
    if (*d == 0) return std::string(std::signbit(*d) ? "-0" : "0");
    std::string text = core::format::layout_plain(core::format::shortest_decimal(*d));
    if (text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
  }
  return std::nullopt;
}

std::expected<EndpointIndex, std::string> build_endpoint_index(const core::tx::ReadTx& tx,
                                                               std::string_view label, uint32_t key) {
  const std::vector<core::NodeId> ids = tx.nodes_by_label(label);
  EndpointIndex index;
  // Numbers go in together at the end: only numbers come before a refused
  // text, so a repeated number is the first refusal whenever there is one.
  std::vector<std::pair<int64_t, core::NodeId>,
              core::platform::LargeAllocator<std::pair<int64_t, core::NodeId>>>
      numbers;
  numbers.reserve(ids.size());
  std::optional<std::string> refused;
  for (const core::NodeId id : ids) {
    auto value = tx.node_property_by_key_id(id, key);
    if (!value) return std::unexpected(value.error().message());
    // Nodes without the property are left out of the index rather than refused.
    if (!*value) continue;
    // An integer is held by its number without writing its text.
    if (const int64_t* i = (*value)->get_if<int64_t>()) {
      numbers.emplace_back(*i, id);
      continue;
    }
    std::optional<std::string> text = endpoint_key_text(**value);
    if (!text) continue;
    // Floats and strings that spell an integer join the numbers, so they are checked against real
    // integers for duplicates.
    if (const std::optional<int64_t> n = EndpointIndex::integer_text(*text)) {
      numbers.emplace_back(*n, id);
    } else if (!index.insert(*text, id)) {
      refused = std::move(*text);
      break;
    }
  }
  // Runs even after a refused text and overrides it: values 5, 5, "a", "a" report 5, the repeat
  // met first in the scan.
  if (const std::optional<size_t> repeated = index.insert_numbers(numbers))
    refused = std::to_string(numbers[*repeated].first);
  if (refused)
    return std::unexpected(
        fmt::format("duplicate value '{}' for {}.{}", *refused, label, tx.interner().name_of(key)));
  return index;
}

}  // namespace server::import

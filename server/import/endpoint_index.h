#pragma once

// Finding the ends of imported relationships: the nodes of one label by
// the key text of one of their properties. Key texts that an integer
// writes (decimal digits, a leading "-" for a negative number, no leading
// zero, in the 64-bit range) are held by their number, in a dense table
// where the numbers lie close together, so that a lookup neither hashes
// nor compares text; every other key text is held as text. Which side a
// text belongs to depends on the text alone, so a lookup finds exactly
// what a table of texts would.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ids.h"
#include "core/platform/large_allocator.h"
#include "core/property_value.h"
#include "core/str_hash.h"
#include "core/tx/read_tx.h"

namespace server::import {

class EndpointIndex {
 public:
  // Adds a node under a key text; false (and nothing added) when a node
  // holds that text already.
  bool insert(std::string_view text, core::NodeId id);
  // The same for a key text that is an integer's.
  bool insert(int64_t number, core::NodeId id);
  // On an index that holds no numbers yet: adds `numbers` as insert would
  // one after another and then packs, the numbers going straight into the
  // dense table when it will hold them. Answers the position of the first
  // number insert would refuse (the index is then of no use), or none.
  [[nodiscard]] std::optional<size_t> insert_numbers(
      std::span<const std::pair<int64_t, core::NodeId>> numbers);
  // Moves the numbers into a dense table when they lie close together
  // (once; later numbers stay hashed). Lookups give the same answers
  // before and after.
  void pack();

  [[nodiscard]] std::optional<core::NodeId> find(std::string_view text) const;
  [[nodiscard]] size_t size() const { return numbers_.size() + dense_count_ + texts_.size(); }

  // The number an integer writes as exactly `text`; none for any other
  // text ("07", "+7", "-0", " 7", a number past 64 bits).
  [[nodiscard]] static std::optional<int64_t> integer_text(std::string_view text);

 private:
  [[nodiscard]] std::optional<core::NodeId> find_number(int64_t number) const;

  // Seeded, so that chosen keys cannot crowd one bucket.
  struct NumberHash {
    size_t operator()(int64_t n) const;
  };
  std::unordered_map<int64_t, core::NodeId, NumberHash> numbers_;
  // dense_[n - dense_base_]: the node's id plus one, 0 where none. Megabytes
  // for a large label, filled at once: on large pages.
  std::vector<uint64_t, core::platform::LargeAllocator<uint64_t>> dense_;
  int64_t dense_base_ = 0;
  size_t dense_count_ = 0;
  std::unordered_map<std::string, core::NodeId, core::SeededStrHash, std::equal_to<>> texts_;
};

// The key text of a stored value: booleans, integers, floats (shortest
// digits, positional, whole numbers without a fraction; NaN, inf, -inf) and
// strings; none for every other kind.
[[nodiscard]] std::optional<std::string> endpoint_key_text(const core::PropertyValue& value);

// The nodes labelled `label` by the key text of their property `key`, as
// `tx` sees them; nodes without a usable value are left out. Fails with
// "duplicate value '{}' for {}.{}" when two nodes share a key text, or with
// the store's error text.
[[nodiscard]] std::expected<EndpointIndex, std::string> build_endpoint_index(const core::tx::ReadTx& tx,
                                                                             std::string_view label,
                                                                             uint32_t key);

}  // namespace server::import

#pragma once

// Hash tables keyed by ids. Ids are dense counters, so one multiplication by
// an odd constant and a rotation spread them well enough; a keyed hash would
// cost more on every lookup of the store's hottest tables. The tables are flat
// open addressing (elements move when a table grows: a reference into one is
// valid only until the next insertion).

#include <cstdint>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/ids.h"
#include "core/platform/large_allocator.h"
#include "core/util/checked.h"

namespace core::graph {

inline constexpr uint64_t kIdHashMultiplier = 0xf1357aea2e62a9c5ull;

[[nodiscard]] constexpr uint64_t id_hash(uint64_t id) {
  return util::rotate_left(util::wrapping_mul(id, kIdHashMultiplier), 26);
}

[[nodiscard]] constexpr uint64_t id_pair_hash(uint32_t a, uint32_t b) {
  const uint64_t k = kIdHashMultiplier;
  return util::rotate_left(
      util::wrapping_mul(util::wrapping_add(util::wrapping_mul(uint64_t{a}, k), uint64_t{b}), k), 26);
}

// A pair of 32-bit ids: (label, key) or (type, key) of a property index.
struct IdPair {
  uint32_t first = 0;
  uint32_t second = 0;
  friend constexpr bool operator==(IdPair, IdPair) = default;
};

struct IdHash {
  // The rotation puts well-mixed product bits where the tables look (the top
  // bits pick the group, the low byte is the tag), so no second mixing step.
  using is_avalanching = void;

  constexpr size_t operator()(uint64_t id) const { return id_hash(id); }
  constexpr size_t operator()(uint32_t id) const { return id_hash(id); }
  constexpr size_t operator()(NodeId id) const { return id_hash(id.value); }
  constexpr size_t operator()(EdgeId id) const { return id_hash(id.value); }
  constexpr size_t operator()(IdPair p) const { return id_pair_hash(p.first, p.second); }
};

// Tables of a large graph take large pages (platform/large_allocator.h).
template <typename K, typename V>
using IdMap = boost::unordered_flat_map<K, V, IdHash, std::equal_to<K>,
                                        platform::LargeAllocator<std::pair<const K, V>>>;

template <typename K>
using IdSet = boost::unordered_flat_set<K, IdHash, std::equal_to<K>, platform::LargeAllocator<K>>;

}  // namespace core::graph

#pragma once

// ValueMap: a row keyed by variable name, the row form of the row
// interpreter and the form in which query parameters arrive. Each map hashes
// with keys of its own, so its iteration order is unspecified and differs
// from map to map: never rely on it.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/unordered/unordered_flat_map.hpp>

#include "cypher/cypher_value.h"

namespace cypher {

// A string hash keyed per instance: names come from clients, and a fresh key
// per map keeps collisions from being planned.
struct NameHash {
  using is_transparent = void;
  using is_avalanching = std::true_type;

  NameHash();
  [[nodiscard]] size_t operator()(std::string_view name) const;

  uint64_t seed;
};

template <typename V>
using NameMap = boost::unordered_flat_map<std::string, V, NameHash, std::equal_to<>>;

using ValueMap = NameMap<CypherValue>;

}  // namespace cypher

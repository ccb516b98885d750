#pragma once

// What an absent bound of a variable-length hop range means. Every road
// that expands a range (the operators, the distinct traversal the optimizer
// makes, the row interpreter that runs subqueries) reads these, so a
// pattern without an upper bound matches the same paths in a MATCH and in
// EXISTS { ... }.

#include <cstdint>

namespace cypher::planner {

inline constexpr uint64_t kDefaultMinHops = 1;
inline constexpr uint64_t kDefaultMaxHops = 30;

}  // namespace cypher::planner

#pragma once

// NameSet: a set of variable names, compared byte for byte (case-sensitive).
// The planner compares the names an expression mentions with the names a
// plan binds; the semantic checks collect column names and grouping keys.
// Names come from clients, so each set hashes with keys of its own, drawn
// when it is created; a copy keeps the keys of its source.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_set.hpp>

#include "cypher/value_map.h"

namespace cypher {

class NameSet {
 public:
  NameSet() = default;

  // Adds the name; answers true when an equal name was already present (the
  // set is then unchanged).
  bool insert(std::string name);
  [[nodiscard]] bool contains(std::string_view name) const;
  // Whether every name of this set is in `other`; an empty set is a subset
  // of every set.
  [[nodiscard]] bool is_subset(const NameSet& other) const;

  [[nodiscard]] size_t size() const { return names_.size(); }
  [[nodiscard]] bool empty() const { return names_.empty(); }
  // Iteration order is unspecified and differs from set to set.
  [[nodiscard]] auto begin() const { return names_.begin(); }
  [[nodiscard]] auto end() const { return names_.end(); }

 private:
  boost::unordered_flat_set<std::string, NameHash, std::equal_to<>> names_;
};

}  // namespace cypher

#pragma once

// RelValueBitmap: the relationships whose indexed string property holds
// one of a set of values, as one bit per relationship id, built from the
// relationship property indexes so that an expansion tests a relationship
// with one bit probe instead of reading its property.
//
// A bitmap is built for one query step and never cached across queries: the
// graph offers no change counter that would tell a stale bitmap (a changed
// property value, another database) from a good one, and a build costs only
// one index lookup per type and value.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/graph/graph_access.h"

namespace cypher::operators::expand {

class RelValueBitmap {
 public:
  RelValueBitmap() = default;

  // Whether relationship id `id` is marked; ids past the end are not.
  [[nodiscard]] bool marked(uint64_t id) const {
    const uint64_t word = id / 64;
    return word < words_.size() && (words_[word] >> (id % 64) & 1u) != 0;
  }
  void mark(uint64_t id);

 private:
  std::vector<uint64_t> words_;
};

// The relationships of one of `types` whose property `key` is, in the
// type's index on the key, listed under one of `values`. None when no type
// is given, when the key or a type is unknown to the graph, or when a type
// has no relationship index on the key: the caller then tests each
// relationship's property itself. No values, or no relationships: nothing is
// marked. Reads the graph only.
[[nodiscard]] std::optional<RelValueBitmap> rel_value_bitmap(std::span<const std::string> types,
                                                             std::string_view key,
                                                             std::span<const std::string> values,
                                                             const core::graph::GraphAccess& graph);

}  // namespace cypher::operators::expand

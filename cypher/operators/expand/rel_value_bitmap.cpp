/*
 * Turns index lookups into a bit set over relationship ids, growing it only as far as the highest
 * id marked. The builder gives either a complete bitmap or none: one missing index discards the
 * marks made so far.
 */
#include "cypher/operators/expand/rel_value_bitmap.h"

namespace cypher::operators::expand {

// Id 130 goes to word 2, bit 2, and grows a shorter vector to three words.
void RelValueBitmap::mark(uint64_t id) {
  const uint64_t word = id / 64;
  if (word >= words_.size()) words_.resize(word + 1, 0);
  words_[word] |= uint64_t{1} << (id % 64);
}

std::optional<RelValueBitmap> rel_value_bitmap(std::span<const std::string> types, std::string_view key,
                                               std::span<const std::string> values,
                                               const core::graph::GraphAccess& graph) {
  if (types.empty()) return std::nullopt;
  RelValueBitmap bitmap;
  // Comes before the lookups because nothing can match here, whatever indexes exist.
  if (values.empty() || graph.edge_count() == 0) return bitmap;
  const core::Interner& interner = graph.interner();
  if (!interner.lookup(key)) return std::nullopt;
  for (const std::string& type : types) {
    if (!interner.lookup(type)) return std::nullopt;
    for (const std::string& value : values) {
      const std::optional<std::vector<core::EdgeId>> ids =
          graph.edge_index_lookup(type, key, core::graph::IndexKey(value));
      if (!ids) return std::nullopt;
      for (core::EdgeId id : *ids) bitmap.mark(id.value);
    }
  }
  return bitmap;
}

}  // namespace cypher::operators::expand

/*
 * Holds one block of node properties in flat buffers that are sized once for a full block and
 * overwritten by each read. A read sets the row count that bounds later cell access; cells beyond
 * it may still hold an earlier block's data.
 */
#include "cypher/operators/aggregate/batch_types.h"

#include <algorithm>

#include "core/util/assert.h"

namespace cypher::operators::aggregate {

// The parameter has been moved from by the time cells_ is sized, so the size comes from the
// member, which must stay declared before cells_.
PropertyBatch::PropertyBatch(std::vector<uint32_t> key_ids)
    : key_ids_(std::move(key_ids)), cells_(key_ids_.size() * AGG_BATCH_ROWS) {}

void PropertyBatch::read(const core::graph::GraphAccess& graph, std::span<const core::NodeId> ids) {
  VERIFY(ids.size() <= AGG_BATCH_ROWS);
  // Set before the early return, so a batch without columns still reports its rows.
  rows_ = ids.size();
  if (key_ids_.empty() || ids.empty()) return;
  graph.node_properties_batch(ids, key_ids_, std::span(cells_).first(ids.size() * width()));
}

const PropertyBatch::Cell& PropertyBatch::cell(size_t row, size_t column) const {
  ASSERT(row < rows_ && column < width());
  return cells_[row * width() + column];
}

std::span<const PropertyBatch::Cell> PropertyBatch::row(size_t row) const {
  ASSERT(row < rows_);
  return std::span(cells_).subspan(row * width(), width());
}

IntBatch::IntBatch(std::vector<uint32_t> key_ids)
    : key_ids_(std::move(key_ids)),
      values_(key_ids_.size() * AGG_BATCH_ROWS),
      present_(key_ids_.size() * AGG_BATCH_ROWS) {}

bool IntBatch::read(const core::graph::GraphAccess& graph, std::span<const core::NodeId> ids) {
  VERIFY(ids.size() <= AGG_BATCH_ROWS);
  rows_ = ids.size();
  const size_t n = ids.size() * width();
  if (n == 0) return true;
  graph.node_int_properties_batch(ids, key_ids_, std::span(values_).first(n), std::span(present_).first(n));
  // Looks at the first n flags only, as later ones may be left from a longer block: 10 ids and 2
  // columns check 20 flags.
  return std::all_of(present_.begin(), present_.begin() + static_cast<ptrdiff_t>(n),
                     [](uint8_t p) { return p != 0; });
}

// Does not consult present_, so the value counts only after a read that returned true.
int64_t IntBatch::cell(size_t row, size_t column) const {
  ASSERT(row < rows_ && column < width());
  return values_[row * width() + column];
}

}  // namespace cypher::operators::aggregate

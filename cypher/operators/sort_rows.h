#pragma once

// The one comparison rule of ORDER BY, shared by every place that sorts
// rows: items in order, each comparing its two keys with
// sort_cmp (reversed for DESC); the first item that tells the
// rows apart decides, and rows equal on every item keep their input order.
// A key whose evaluation fails counts as null. sort_cmp is a strict weak
// order, so this is one too: a stable sort's first k rows are the k least
// by (keys, input position), whichever way they are picked.

#include <cstdint>
#include <span>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/ast/ast.h"
#include "cypher/cypher_value.h"
#include "cypher/frame/frame.h"
#include "cypher/frame/frame_layout.h"

namespace cypher::operators {

// Whether the row with keys `a` sorts before the row with keys `b` (one key
// per item, in item order).
[[nodiscard]] bool keys_before(std::span<const ast::SortItem> items, std::span<const CypherValue> a,
                               std::span<const CypherValue> b);

// Sorts `positions` (rows numbered from 0) stably on a row-major value key
// matrix: the key of row r for item k is keys[r * items.size() + k]. The
// sorts finish and leave a permutation whatever the keys are, even where
// the order of values is not transitive.
void sort_rows(std::vector<uint64_t>& positions, std::span<const ast::SortItem> items,
               std::span<const CypherValue> keys);
void sort_rows(std::vector<uint32_t>& positions, std::span<const ast::SortItem> items,
               std::span<const CypherValue> keys);

// The key of one item for one row: its value, or null when it fails.
[[nodiscard]] CypherValue sort_key(const ast::SortItem& item, const frame::Frame& row,
                                   const core::graph::GraphAccess& graph, const frame::FrameLayout& layout);

// Sorting whole rows with keys evaluated at every comparison (rows gathered
// from parallel chunks, with no key matrix).
struct RowSortContext {
  std::span<const ast::SortItem> items;
  const core::graph::GraphAccess& graph;
  const frame::FrameLayout& layout;
};
[[nodiscard]] bool compare_rows_by_sort_items(const RowSortContext& context, const frame::Frame& a,
                                              const frame::Frame& b);

}  // namespace cypher::operators

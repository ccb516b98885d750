#pragma once

// One SET item applied to one row: SET v.key = expr, SET v = expr,
// SET v += expr and SET v:L1:L2. Shared by SetProperty and by MERGE's
// ON CREATE and ON MATCH.
//
// The item's expression is evaluated against the row first; then the entity
// the row binds to the variable is written, the update counted, the row's
// binding replaced by the entity as now stored (a full Node or Edge), and a
// node's constraints checked. A variable bound to nothing that can take the
// item (null from OPTIONAL MATCH, a relationship for a label) makes the item
// do nothing.
//
// Counting: SET v.key = expr counts 1 (also for null, a removal); SET v = map
// counts the map's entries without its nulls; SET v += map counts every
// entry, nulls (removals) included; SET v:L counts every label named, also
// one the node had.
//
// On an error the writes made so far stay made; the caller's write
// transaction undoes them.

#include <span>

#include "core/graph/graph_access.h"
#include "cypher/ast/ast.h"
#include "cypher/frame/frame.h"
#include "cypher/frame/frame_layout.h"
#include "cypher/query_error.h"

namespace cypher::operators::write {

[[nodiscard]] QueryExpected<void> apply_set_item(const ast::SetItem& item, frame::Frame& row,
                                                 core::graph::GraphAccess& graph,
                                                 const frame::FrameLayout& layout);

// The items applied in order to one row, with the results of apply_set_item
// one by one (the same writes, counts, bindings and errors). A run of
// SET v.key = value items on one entity whose values read no entity is
// written in one pass, and the variable is read back once: a list of n
// items costs O(n) rather than O(n^2). Checks the query deadline every 64
// items.
[[nodiscard]] QueryExpected<void> apply_set_items(std::span<const ast::SetItem> items, frame::Frame& row,
                                                  core::graph::GraphAccess& graph,
                                                  const frame::FrameLayout& layout);

}  // namespace cypher::operators::write

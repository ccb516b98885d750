/*
 * Decides the order of rows for ORDER BY and sorts row positions by it. Both sort_rows overloads
 * go through one template that merges positions while the keys stay in place, and each comparison
 * slices two key rows out of the matrix for keys_before. compare_rows_by_sort_items gives the same
 * verdicts without a matrix, getting its keys from sort_key as it goes.
 */
#include "cypher/operators/sort_rows.h"

#include "core/util/assert.h"
#include "core/util/merge_sort.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/value_order.h"

namespace cypher::operators {

namespace {

// Whether an item's comparison of a with b decides, and which way.
enum class Verdict : uint8_t { Before, After, Tie };

Verdict item_verdict(const ast::SortItem& item, const CypherValue& a, const CypherValue& b) {
  const std::weak_ordering c = sort_cmp(a, b);
  if (c == std::weak_ordering::equivalent) return Verdict::Tie;
  const bool less = c == std::weak_ordering::less;
  // For a descending item the sides swap: with keys 1 and 2, less is true and ascending false, so
  // 1 gets After.
  return less == item.ascending ? Verdict::Before : Verdict::After;
}

template <typename Position>
void sort_positions(std::vector<Position>& positions, std::span<const ast::SortItem> items,
                    std::span<const CypherValue> keys) {
  const size_t n = items.size();
  // With 2 items, position 2 reads keys 4 and 5, so a position must also be below the row count.
  VERIFY(keys.size() == positions.size() * n);
  core::util::merge_sort(positions, [&](Position a, Position b) {
    return keys_before(items, keys.subspan(size_t{a} * n, n), keys.subspan(size_t{b} * n, n));
  });
}

}  // namespace

bool keys_before(std::span<const ast::SortItem> items, std::span<const CypherValue> a,
                 std::span<const CypherValue> b) {
  for (size_t k = 0; k < items.size(); ++k) {
    const Verdict v = item_verdict(items[k], a[k], b[k]);
    if (v != Verdict::Tie) return v == Verdict::Before;
  }
  // A full tie must answer false both ways, or the order would not be strict.
  return false;
}

void sort_rows(std::vector<uint64_t>& positions, std::span<const ast::SortItem> items,
               std::span<const CypherValue> keys) {
  sort_positions(positions, items, keys);
}

void sort_rows(std::vector<uint32_t>& positions, std::span<const ast::SortItem> items,
               std::span<const CypherValue> keys) {
  sort_positions(positions, items, keys);
}

CypherValue sort_key(const ast::SortItem& item, const frame::Frame& row,
                     const core::graph::GraphAccess& graph, const frame::FrameLayout& layout) {
  QueryExpected<CypherValue> value = eval::eval_expr(item.expr, row, graph, layout);
  return value ? std::move(*value) : CypherValue();
}

bool compare_rows_by_sort_items(const RowSortContext& context, const frame::Frame& a, const frame::Frame& b) {
  for (const ast::SortItem& item : context.items) {
    // Keys of later items are not evaluated once an earlier item has decided.
    const CypherValue x = sort_key(item, a, context.graph, context.layout);
    const CypherValue y = sort_key(item, b, context.graph, context.layout);
    const Verdict v = item_verdict(item, x, y);
    if (v != Verdict::Tie) return v == Verdict::Before;
  }
  return false;
}

}  // namespace cypher::operators

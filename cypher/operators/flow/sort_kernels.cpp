/*
 * Sorts row positions without touching the rows: each position leads through its key row to a
 * slice of one flat key array, and the first item whose keys differ decides.
 */
#include "cypher/operators/flow/sort_kernels.h"

#include "core/util/assert.h"
#include "core/util/merge_sort.h"

namespace cypher::operators::flow {

bool compare_sort_keys(const IntSortKeys& context, uint32_t a, uint32_t b) {
  const size_t n = context.items.size();
  const size_t row_a = size_t{context.key_rows[a]} * n;
  const size_t row_b = size_t{context.key_rows[b]} * n;
  for (size_t k = 0; k < n; ++k) {
    const int64_t x = context.keys[row_a + k];
    const int64_t y = context.keys[row_b + k];
    if (x == y) continue;
    return context.items[k].ascending ? x < y : x > y;
  }
  return false;
}

void sort_rows_by_int_keys(std::vector<uint32_t>& positions, const IntSortKeys& keys) {
  VERIFY(keys.key_rows.size() == positions.size());
  // The comparator indexes the keys unchecked, so each slice must end inside them: with 2 items
  // and 6 keys, key row 2 needs (2 + 1) * 2 = 6 and passes, key row 3 does not.
  for (uint32_t row : keys.key_rows) VERIFY((size_t{row} + 1) * keys.items.size() <= keys.keys.size());
  core::util::merge_sort(positions, [&](uint32_t a, uint32_t b) { return compare_sort_keys(keys, a, b); });
}

}  // namespace cypher::operators::flow

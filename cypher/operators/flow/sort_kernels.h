#pragma once

// The integer-key ORDER BY kernel of the Sort operator: a stable sort of
// 32-bit row positions over integer keys read beforehand. Rows that compare
// equal on every item keep their input order, under DESC items as under ASC
// ones; DESC reverses the order of its own item only. Value keys are sorted
// by operators::sort_rows, which gives the same order on integers.

#include <cstdint>
#include <span>
#include <vector>

#include "cypher/ast/ast.h"

namespace cypher::operators::flow {

// Integer keys shared by rows: the key of row r for item k is
// keys[key_rows[r] * items.size() + k]; rows on one key row compare equal.
struct IntSortKeys {
  std::span<const uint32_t> key_rows;
  std::span<const int64_t> keys;
  std::span<const ast::SortItem> items;
};

// Whether row `a` sorts before row `b` on integer keys, compared signed.
[[nodiscard]] bool compare_sort_keys(const IntSortKeys& context, uint32_t a, uint32_t b);

// Sorts `positions` (rows numbered from 0) on integer keys.
void sort_rows_by_int_keys(std::vector<uint32_t>& positions, const IntSortKeys& keys);

}  // namespace cypher::operators::flow

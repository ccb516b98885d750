#pragma once

// The ORDER BY kernels of the Sort operator: stable sorts of 32-bit row
// positions over keys computed beforehand. Rows that compare equal on every
// item keep their input order, under DESC items as under ASC ones; DESC
// reverses the value order of its own item only. The sorts finish and
// leave a permutation whatever the keys are (core::util::merge_sort), even
// where the total order of values is not transitive.

#include <cstdint>
#include <span>
#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/cypher_value.h"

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
void sort_rows_a(std::vector<uint32_t>& positions, const IntSortKeys& keys);

// Sorts `positions` on value keys: the key of row r for item k is
// keys[r * items.size() + k], compared with order_cmp (nulls
// last ascending, first descending). One kernel under the names of the
// Sort operator's three value-key paths (integer keys that did not fit,
// several node variables, evaluated keys).
void sort_rows_b(std::vector<uint32_t>& positions, std::span<const ast::SortItem> items,
                 std::span<const CypherValue> keys);
void sort_rows_c(std::vector<uint32_t>& positions, std::span<const ast::SortItem> items,
                 std::span<const CypherValue> keys);
void sort_rows_d(std::vector<uint32_t>& positions, std::span<const ast::SortItem> items,
                 std::span<const CypherValue> keys);

}  // namespace cypher::operators::flow

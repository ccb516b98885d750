// ORDER BY kernels over a million rows of pseudo-random keys (a quarter of
// them repeated, so ties occur): the stable sort of row positions on a
// value key matrix (the row interpreter's sort and the Sort operator's
// value-key path) by an integer and by a string key, and the Sort
// operator's integer key matrix. Items per second are rows per second on
// one thread; each iteration sorts a fresh list of positions over the same
// keys.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/cypher_value.h"
#include "cypher/operators/flow/sort_kernels.h"
#include "cypher/operators/sort_rows.h"

namespace {

using cypher::CypherValue;

constexpr size_t kRows = 1'000'000;

// The key of row i: pseudo-random, drawn from 750,000 distinct values.
int64_t key_of(size_t i) {
  uint64_t x = (i % 750'000) * 0x9E3779B97F4A7C15ULL;
  x ^= x >> 29;
  return static_cast<int64_t>(x % 1'000'000'007ULL) - 500'000'000;
}

const std::vector<cypher::ast::SortItem>& items() {
  static const std::vector<cypher::ast::SortItem> one{
      cypher::ast::SortItem{cypher::ast::Expr(cypher::ast::Expr::Variable{"k"}), true}};
  return one;
}

template <typename Position>
std::vector<Position> positions() {
  std::vector<Position> p(kRows);
  for (size_t i = 0; i < kRows; ++i) p[i] = static_cast<Position>(i);
  return p;
}

void sort_values(benchmark::State& state, const std::vector<CypherValue>& keys) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint64_t> p = positions<uint64_t>();
    state.ResumeTiming();
    cypher::operators::sort_rows(p, items(), keys);
    benchmark::DoNotOptimize(p.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

void BM_SortValueKeysInteger(benchmark::State& state) {
  std::vector<CypherValue> keys;
  keys.reserve(kRows);
  for (size_t i = 0; i < kRows; ++i) keys.emplace_back(key_of(i));
  sort_values(state, keys);
}
BENCHMARK(BM_SortValueKeysInteger)->Unit(benchmark::kMillisecond);

void BM_SortValueKeysString(benchmark::State& state) {
  std::vector<CypherValue> keys;
  keys.reserve(kRows);
  for (size_t i = 0; i < kRows; ++i) keys.emplace_back("name-" + std::to_string(key_of(i)));
  sort_values(state, keys);
}
BENCHMARK(BM_SortValueKeysString)->Unit(benchmark::kMillisecond);

void BM_SortIntegerKeyMatrix(benchmark::State& state) {
  std::vector<int64_t> keys(kRows);
  std::vector<uint32_t> key_rows(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    keys[i] = key_of(i);
    key_rows[i] = static_cast<uint32_t>(i);
  }
  const cypher::operators::flow::IntSortKeys matrix{key_rows, keys, items()};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint32_t> p = positions<uint32_t>();
    state.ResumeTiming();
    cypher::operators::flow::sort_rows_by_int_keys(p, matrix);
    benchmark::DoNotOptimize(p.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_SortIntegerKeyMatrix)->Unit(benchmark::kMillisecond);

}  // namespace

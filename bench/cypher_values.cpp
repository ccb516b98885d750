// Runtime values on the hot paths of queries: comparing two values (sorts,
// joins, filters), copying and releasing rows (every operator), and sorting
// by the total order (ORDER BY), mixed kinds against plain integers.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/util/merge_sort.h"
#include "cypher/cypher_value.h"
#include "cypher/frame/frame.h"
#include "cypher/value_order.h"

namespace {

using cypher::CalendarDate;
using cypher::CypherDate;
using cypher::CypherDateTime;
using cypher::CypherList;
using cypher::CypherMap;
using cypher::CypherValue;
using cypher::frame::Frame;
using cypher::frame::FrameValue;

// The conversion result is dereferenced unchecked, so `n` must be a day count that
// from_days_since_epoch accepts. The callers here stay between 0 and 999,999.
CalendarDate day(int64_t n) { return *CalendarDate::from_days_since_epoch(n); }

// Pairs of values of one kind, distinct enough that comparisons do real work.
std::vector<CypherValue> values_of_kind(int kind, size_t n) {
  // Seeding with the kind gives the same values on every run and to every benchmark that asks for
  // that kind.
  std::mt19937_64 rng(kind);
  std::vector<CypherValue> out;
  for (size_t i = 0; i < n; ++i) {
    const int64_t r = static_cast<int64_t>(rng() % 1'000'000);
    switch (kind) {
      case 0:
        out.emplace_back(r);
        break;
      case 1:
        out.emplace_back(static_cast<double>(r) / 7);
        break;
      case 2:
        // Odd positions hold integers and even ones floats. The comparison loops pair an even
        // index with the next odd one, so each pair is a float against an integer.
        out.emplace_back(i % 2 ? CypherValue(r) : CypherValue(static_cast<double>(r) / 7));
        break;
      case 3:
        out.emplace_back(fmt::format("name_{}", r));
        break;
      case 4:
        out.emplace_back(fmt::format("a rather longer text value, {}", r));
        break;
      case 5:
        out.emplace_back(CypherDate{day(r)});
        break;
      case 6:
        out.emplace_back(CypherDateTime(day(r), static_cast<uint64_t>(r) * 1000, 3600));
        break;
      case 7:
        // The first element has only three possible values and the second is the same in every
        // list, so about a third of the pairs are decided only by the third element.
        out.emplace_back(CypherList{CypherValue(r % 3), CypherValue("x"), CypherValue(r)});
        break;
      case 8:
        out.emplace_back(core::NodeId{static_cast<uint64_t>(r)});
        break;
      default:
        out.emplace_back(CypherValue());
        break;
    }
  }
  return out;
}

// Indexed by the same kind number as the switch in values_of_kind, so the order must match its
// cases. The nine names cover kinds 0 to 8, which is also the range the two comparison benchmarks
// register.
const char* const kKindNames[] = {"integer", "float",    "int_vs_float", "short_string", "long_string",
                                  "date",    "datetime", "list3",        "node_ref"};

void BM_OrderCmp(benchmark::State& state) {
  const auto values = values_of_kind(static_cast<int>(state.range(0)), 1024);
  state.SetLabel(kKindNames[state.range(0)]);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(order_cmp(values[i], values[i + 1]));
    // Steps to the next pair and wraps: after 1022, (1022 + 2) & 1023 is 0. `i` stays even and `i
    // + 1` never passes 1023; the mask works because the 1,024 values are a power of two.
    i = (i + 2) & 1023;
  }
}
BENCHMARK(BM_OrderCmp)->DenseRange(0, 8);

// Draws the same pairs as BM_OrderCmp for each kind, so the two timings can be set side by side.
void BM_CypherEquals(benchmark::State& state) {
  const auto values = values_of_kind(static_cast<int>(state.range(0)), 1024);
  state.SetLabel(kKindNames[state.range(0)]);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cypher_equals(values[i], values[i + 1]));
    i = (i + 2) & 1023;
  }
}
BENCHMARK(BM_CypherEquals)->DenseRange(0, 8);

// A row of 8 slots, copied and released; `boxed` of them hold a string.
void BM_FrameCopyRelease(benchmark::State& state) {
  const int64_t boxed = state.range(0);
  Frame row = cypher::frame::take_row_sized(8);
  // Strings fill the first slots and node ids the rest: with `boxed` at 2, slots 0 and 1 are
  // strings and slots 2 to 7 are nodes.
  for (int64_t i = 0; i < 8; ++i)
    row[static_cast<size_t>(i)] = i < boxed ? FrameValue::from_value(CypherValue(fmt::format("name_{}", i)))
                                            : FrameValue::from_value(core::NodeId{static_cast<uint64_t>(i)});
  for (auto _ : state) {
    // The copy goes out of scope at the end of each iteration, so its release is timed along with
    // the clone.
    Frame copy = row.clone();
    benchmark::DoNotOptimize(copy.cells().data());
  }
  state.SetLabel(std::to_string(boxed) + " boxed");
}
BENCHMARK(BM_FrameCopyRelease)->Arg(0)->Arg(2)->Arg(8);

constexpr size_t kSortSize = 1'000'000;

std::vector<CypherValue> mixed_values() {
  std::mt19937_64 rng(42);
  std::vector<CypherValue> out;
  out.reserve(kSortSize);
  for (size_t i = 0; i < kSortSize; ++i) {
    const int64_t r = static_cast<int64_t>(rng() % 10'000'000);
    // A second draw picks the kind, independently of the number in `r`.
    switch (rng() % 8) {
      case 0:
        out.emplace_back(r);
        break;
      case 1:
        out.emplace_back(static_cast<double>(r) / 3);
        break;
      case 2:
        out.emplace_back(fmt::format("s{}", r));
        break;
      case 3:
        out.emplace_back(r % 2 == 0);
        break;
      case 4:
        out.emplace_back(CypherValue());
        break;
      case 5:
        out.emplace_back(CypherDate{day(r % 100'000)});
        break;
      case 6:
        out.emplace_back(CypherList{CypherValue(r % 10), CypherValue(r)});
        break;
      default:
        // Multiples of 1,000, zero included, become NaN; other numbers are negated, so the
        // integers of this case sort below those of case 0.
        out.emplace_back(r % 1000 == 0 ? CypherValue(std::nan("")) : CypherValue(-r));
        break;
    }
  }
  return out;
}

// The fixed seed makes each call return the same sequence, which lets the raw int64 baseline sort
// the same numbers.
std::vector<CypherValue> integer_values() {
  std::mt19937_64 rng(42);
  std::vector<CypherValue> out;
  out.reserve(kSortSize);
  for (size_t i = 0; i < kSortSize; ++i) out.emplace_back(static_cast<int64_t>(rng() % 10'000'000));
  return out;
}

void sort_values(benchmark::State& state, const std::vector<CypherValue>& input) {
  for (auto _ : state) {
    state.PauseTiming();
    // The sort works in place, so each iteration needs a fresh unsorted copy; otherwise later
    // iterations would time already sorted input.
    std::vector<CypherValue> values = input;
    state.ResumeTiming();
    core::util::merge_sort(values,
                           [](const CypherValue& a, const CypherValue& b) { return order_cmp(a, b) < 0; });
    benchmark::DoNotOptimize(values.data());
    state.PauseTiming();
    // Destroys the million values while the clock is stopped, keeping their release out of the
    // sort time.
    values = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

void BM_SortMixed1M(benchmark::State& state) { sort_values(state, mixed_values()); }
BENCHMARK(BM_SortMixed1M)->Unit(benchmark::kMillisecond);

void BM_SortIntegers1M(benchmark::State& state) { sort_values(state, integer_values()); }
BENCHMARK(BM_SortIntegers1M)->Unit(benchmark::kMillisecond);

// Baseline: the same integers as raw int64 under std::stable_sort.
void BM_SortRawInt64With_std_stable_sort_1M(benchmark::State& state) {
  std::vector<int64_t> input;
  for (const auto& v : integer_values()) input.push_back(v.as_int());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<int64_t> values = input;
    state.ResumeTiming();
    std::stable_sort(values.begin(), values.end());
    benchmark::DoNotOptimize(values.data());
  }
}
BENCHMARK(BM_SortRawInt64With_std_stable_sort_1M)->Unit(benchmark::kMillisecond);

// Destroying a list nested a million levels deep: the work list at work.
void BM_DeepNestedCopyRelease(benchmark::State& state) {
  CypherValue v = CypherList{};
  for (int64_t i = 0; i < state.range(0); ++i) {
    CypherList outer;
    // Moving the list built so far into a new outer one adds a level without copying those below:
    // two rounds turn [] into [[[]]].
    outer.push_back(std::move(v));
    v = CypherValue(std::move(outer));
  }
  for (auto _ : state) {
    CypherValue copy = v;
    benchmark::DoNotOptimize(&copy);
  }
}
BENCHMARK(BM_DeepNestedCopyRelease)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

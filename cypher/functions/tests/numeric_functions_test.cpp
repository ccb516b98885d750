#include "cypher/functions/numeric_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "cypher/functions/tests/call_cases.h"

namespace cypher::functions::tests::numeric_functions_test {
namespace {

using namespace testing;

CypherValue F(double f) { return CypherValue(f); }
CypherValue I(int64_t i) { return CypherValue(i); }
CypherValue S(std::string_view s) { return CypherValue(s); }
const CypherValue kNull;
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(NumericFunctions, AbsCeilFloorRoundSign) {
  expect_calls({
      {"abs", {I(-5)}, V(I(5))},
      {"abs", {F(-5.5)}, V(F(5.5))},
      {"abs", {F(-0.0)}, V(F(0.0))},
      {"abs", {F(kNaN)}, V(F(kNaN))},
      {"abs", {I(kMin)}, V(I(kMin))},
      {"abs", {F(-kInf)}, V(F(kInf))},
      {"abs", {S("x")}, TypeErr("abs() requires a numeric value")},
      {"abs", {kNull}, V(kNull)},
      {"ceil", {F(1.2)}, V(F(2.0))},
      {"ceil", {I(3)}, V(I(3))},
      {"ceil", {F(-0.5)}, V(F(-0.0))},
      {"floor", {F(-1.2)}, V(F(-2.0))},
      {"floor", {I(-7)}, V(I(-7))},
      {"floor", {CypherValue(true)}, TypeErr("floor() requires a numeric value")},
      {"ceil", {S("1")}, TypeErr("ceil() requires a numeric value")},
      {"round", {F(2.5)}, V(F(3.0))},
      {"round", {F(-2.5)}, V(F(-3.0))},
      {"round", {F(0.49999999999999994)}, V(F(0.0))},
      {"round", {F(-0.4)}, V(F(-0.0))},
      {"round", {I(7)}, V(I(7))},
      {"round", {F(kInf)}, V(F(kInf))},
      {"round", {kNull}, V(kNull)},
      {"round", {S("2")}, TypeErr("round() requires a numeric value")},
      {"sign", {I(-3)}, V(I(-1))},
      {"sign", {I(kMin)}, V(I(-1))},
      {"sign", {F(0.0)}, V(I(0))},
      {"sign", {F(-0.0)}, V(I(0))},
      {"sign", {F(kNaN)}, V(I(0))},
      {"sign", {F(2.5)}, V(I(1))},
      {"sign", {kNull}, V(kNull)},
      {"sign", {S("1")}, TypeErr("sign() requires a numeric value")},
  });
}

TEST(NumericFunctions, FloatingPointFunctions) {
  expect_calls({
      {"sqrt", {I(4)}, V(F(2.0))},
      {"sqrt", {F(-1.0)}, V(F(kNaN))},
      {"sqrt", {I(-1)}, V(F(kNaN))},
      {"log", {I(0)}, V(F(-kInf))},
      {"log", {F(-1.0)}, V(F(kNaN))},
      {"log", {I(1)}, V(F(0.0))},
      {"log10", {I(1)}, V(F(0.0))},
      {"log10", {I(1000)}, V(F(3.0))},
      {"log10", {F(0.0)}, V(F(-kInf))},
      {"exp", {I(0)}, V(F(1.0))},
      {"exp", {I(1000)}, V(F(kInf))},
      {"sqrt", {kNull}, V(kNull)},
      {"exp", {kNull}, V(kNull)},
      {"sqrt", {CypherValue(true)}, TypeErr("sqrt() requires a numeric argument, got BOOLEAN")},
      {"sqrt", {S("4")}, TypeErr("sqrt() requires a numeric argument, got STRING")},
      {"exp", {S("4")}, TypeErr("exp() requires a numeric argument, got STRING")},
      {"log", {value_builders::L({})}, TypeErr("log() requires a numeric argument, got LIST")},
      {"log10", {S("")}, TypeErr("log10() requires a numeric argument, got STRING")},
      {"e", {}, V(F(2.718281828459045))},
      {"pi", {}, V(F(3.141592653589793))},
  });
}

TEST(NumericFunctions, RandIsTheCounterDrivenGenerator) {
  // The first three values after a start, pinned: the sequence is the same
  // at every start.
  EXPECT_EQ(rand_value(42), 0.65245678544224084);
  EXPECT_EQ(rand_value(43), 0.15627392617539393);
  EXPECT_EQ(rand_value(44), 0.28265372412819989);
  // The counter is process-wide and other tests may have drawn from it:
  // find the first draw among the counters, then the next follows it.
  const double first = call_builtin("rand", {})->as_float();
  uint64_t x = 42;
  while (rand_value(x) != first && x < 42 + 1'000'000) ++x;
  ASSERT_EQ(rand_value(x), first);
  EXPECT_EQ(call_builtin("rand", {})->as_float(), rand_value(x + 1));
}

// Draws are independent and uniform, judged over the fixed sequence from
// the first counter with bounds a fair generator passes by three standard
// deviations or more (a counter stepped by a constant fails the first two).
TEST(NumericFunctions, RandDrawsAreIndependentAndUniform) {
  constexpr uint64_t kStart = 42;
  // Two draws of one row: both below one half a quarter of the time.
  int both_low = 0;
  for (uint64_t i = 0; i < 10'000; ++i)
    if (rand_value(kStart + 2 * i) < 0.5 && rand_value(kStart + 2 * i + 1) < 0.5) ++both_low;
  EXPECT_GT(both_low, 2370);
  EXPECT_LT(both_low, 2630);
  // 1,000 draws over 500 values take about 432 of them.
  std::set<int64_t> taken;
  for (uint64_t i = 0; i < 1'000; ++i) taken.insert(static_cast<int64_t>(rand_value(kStart + i) * 500));
  EXPECT_GT(taken.size(), 410u);
  EXPECT_LT(taken.size(), 455u);
  // Uniform over 100 buckets (chi-square, 99 degrees of freedom), values in
  // [0, 1), and no correlation between neighbours.
  constexpr int kDraws = 100'000;
  std::vector<int> buckets(100, 0);
  double lag = 0;
  double square = 0;
  double previous = rand_value(kStart) - 0.5;
  for (int i = 0; i < kDraws; ++i) {
    const double r = rand_value(kStart + static_cast<uint64_t>(i));
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
    ++buckets[static_cast<size_t>(r * 100)];
    if (i > 0) lag += previous * (r - 0.5);
    square += (r - 0.5) * (r - 0.5);
    previous = r - 0.5;
  }
  double chi = 0;
  for (int count : buckets) chi += (count - kDraws / 100.0) * (count - kDraws / 100.0) / (kDraws / 100.0);
  EXPECT_LT(chi, 150.0);
  EXPECT_LT(std::fabs(lag / square), 0.015);
}

TEST(NumericFunctions, RandFromManyThreadsDrawsDistinctCounters) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 500;
  std::vector<std::vector<double>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(call_builtin("rand", {})->as_float());
    });
  for (auto& thread : threads) thread.join();
  std::set<double> all;
  for (auto& d : drawn) all.insert(d.begin(), d.end());
  // 53-bit values from 2000 consecutive counters: no two are equal.
  EXPECT_EQ(all.size(), size_t{kThreads * kDraws});
}

}  // namespace
}  // namespace cypher::functions::tests::numeric_functions_test

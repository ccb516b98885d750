#include "cypher/functions/numeric_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>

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
  // The counter is process-wide and other tests may have drawn from it:
  // check the step from any counter value instead of the first three.
  auto draw = [] { return call_builtin("rand", {})->as_float(); };
  const double first = draw();
  EXPECT_GE(first, 0.0);
  EXPECT_LT(first, 1.0);
  // The values for counters 42, 43 and 44.
  const uint64_t a = 6364136223846793005ULL;
  const uint64_t c = 1442695040888963407ULL;
  auto value_for = [&](uint64_t x) { return static_cast<double>((x * a + c) >> 33) * 0x1p-31; };
  EXPECT_EQ(value_for(42), 0.5682303262874484);
  EXPECT_EQ(value_for(43), 0.9132308424450457);
  EXPECT_EQ(value_for(44), 0.258231358602643);
  // The next draws follow the same counter.
  uint64_t x = 42;
  while (value_for(x) != first && x < 42 + 1'000'000) ++x;
  ASSERT_EQ(value_for(x), first);
  EXPECT_EQ(draw(), value_for(x + 1));
  EXPECT_EQ(draw(), value_for(x + 2));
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
  // 31-bit values from 2000 consecutive counters: no two are equal.
  EXPECT_EQ(all.size(), size_t{kThreads * kDraws});
}

}  // namespace
}  // namespace cypher::functions::tests::numeric_functions_test

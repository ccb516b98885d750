#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/graph/store.h"
#include "cypher/executor/query_scope.h"
#include "cypher/executor/run_query.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/frame/query_room.h"

namespace cypher::tests::query_limits_test {
namespace {

// Queries that grow one value inside one expression, or hold their input
// while they drain it, stop with the memory error under a budget far below
// what they would build, and give their answer under an ample one.
class QueryLimits : public ::testing::Test {
 protected:
  void TearDown() override {
    frame::set_query_memory_budget(0);
    executor::clear_query_deadline();
  }

  static QueryExpected<executor::QueryResult> run(std::string_view query) {
    core::graph::GraphStore graph;
    return executor::run_query(graph, query, {});
  }
};

std::string map_of_keys(int n) {
  std::string out = "RETURN size(keys({";
  for (int i = 0; i < n; ++i) out += fmt::format("{}k{}: {}", i == 0 ? "" : ", ", i, i);
  return out + "})) AS n";
}

TEST_F(QueryLimits, ValuesBuiltByEvaluationChargeTheBudget) {
  struct Case {
    std::string query;
    int64_t answer;  // under an ample budget
  };
  const Case cases[] = {
      {"RETURN size(reduce(s = 'x', i IN range(1, 23) | s + s)) AS n", int64_t{1} << 23},
      {"RETURN size(reduce(l = [1], i IN range(1, 18) | l + l)) AS n", int64_t{1} << 18},
      {"RETURN size([x IN range(1, 600) | [y IN range(1, 600) | y]]) AS n", 600},
      {"RETURN size(range(1, 400000)) AS n", 400000},
      {"WITH 'abcdefghijklmnopqrstuvwxyz' AS t RETURN size([i IN range(1, 60000) | t + toString(i)]) AS n",
       60000},
      {map_of_keys(40000), 40000},
      {"UNWIND range(1, 600) AS a UNWIND range(1, 600) AS b RETURN count(*) AS n", 360000},
      {"UNWIND range(1, 600) AS a UNWIND range(1, 600) AS b WITH a, b RETURN count(b) AS n", 360000},
  };
  for (const Case& c : cases) {
    frame::set_query_memory_budget(uint64_t{2} << 20);
    auto refused = run(c.query);
    ASSERT_FALSE(refused.has_value()) << c.query.substr(0, 80);
    EXPECT_EQ(refused.error().kind(), QueryError::Kind::Memory)
        << c.query.substr(0, 80) << ": " << refused.error().message().substr(0, 200);
    frame::set_query_memory_budget(uint64_t{256} << 20);
    auto ran = run(c.query);
    ASSERT_TRUE(ran.has_value()) << c.query.substr(0, 80) << ": " << ran.error().message().substr(0, 200);
    ASSERT_EQ(ran->rows.size(), 1u);
    ASSERT_EQ(ran->rows[0][0].kind(), CypherValue::Kind::Integer);
    EXPECT_EQ(ran->rows[0][0].as_int(), c.answer) << c.query.substr(0, 80);
  }
}

// One charge larger than the whole budget still says how much the query
// asked for, not the nothing it held before.
TEST_F(QueryLimits, TheMemoryErrorSaysWhatWasInUse) {
  frame::set_query_memory_budget(uint64_t{1} << 20);
  auto refused = run("RETURN size(range(1, 1000000)) AS n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QueryError::Kind::Memory);
  EXPECT_EQ(refused.error().message().find("using 0.0"), std::string::npos) << refused.error().message();
}

// Without a configured budget a query gets a share of the memory, never
// the whole of it.
TEST_F(QueryLimits, TheDefaultBudgetLeavesRoomForOthers) {
  frame::set_query_memory_budget(0);
  core::graph::GraphStore graph;
  executor::QueryScope scope(ValueMap{});
  const uint64_t budget = frame::current_query_context()->memory_budget().limit();
  EXPECT_GT(budget, uint64_t{0});
  EXPECT_LE(budget, frame::query_memory_budget());
  EXPECT_LE(budget * 2, frame::queries_memory());
}

// Loops inside one expression or one clause's item list look at the
// deadline as they go: each of these would run for many seconds.
TEST_F(QueryLimits, LoopsInsideOneExpressionStopAtTheDeadline) {
  const std::string queries[] = {
      "RETURN reduce(a = 0, i IN range(1, 2000000) | a + size([j IN range(1, 40) | j])) AS n",
      "RETURN size([x IN range(1, 2000000) WHERE x % 7 = 0 | [y IN range(1, 40) | y]]) AS n",
      "RETURN any(x IN range(1, 2000000) WHERE size([y IN range(1, 40) | y]) < 0) AS n",
      "RETURN size(reduce(acc = [], i IN range(1, 200000) | [acc])) AS n",
      "RETURN size(reduce(s = '', i IN range(1, 2000000) | s + 'x')) AS n",
      // Few steps that each build a huge value: looked at by the bytes
      // built, not only by the step count, they stop at the deadline
      // rather than running on to the budget.
      "RETURN size(reduce(s = 'x', i IN range(1, 40) | s + s)) AS n",
      "RETURN size(reduce(l = [1], i IN range(1, 40) | l + l)) AS n",
      "RETURN size(reduce(l = [1], i IN range(1, 40) | [x IN l | x] + l)) AS n",
  };
  frame::set_query_memory_budget(uint64_t{1} << 30);
  for (const std::string& query : queries) {
    executor::set_query_deadline(std::chrono::milliseconds(50));
    auto stopped = run(query);
    ASSERT_FALSE(stopped.has_value()) << query;
    EXPECT_EQ(stopped.error().kind(), QueryError::Kind::Timeout)
        << query << ": " << stopped.error().message();
  }
}

// One =~ cannot be interrupted: a match whose text and pattern are both
// large is refused with a clear error before it runs; either alone is
// matched.
TEST_F(QueryLimits, ARegexMatchTooCostlyToInterruptIsRefused) {
  struct Case {
    int doublings;  // the text is 'ab' doubled this many times
    std::string pattern;
    std::optional<bool> answer;  // none: refused
  };
  const std::string large = "(a|b)*a(a|b){60}c";
  const Case cases[] = {
      {21, large, std::nullopt},  // 4 MB against a pattern of over a hundred instructions
      {21, "(ab)+", true},
      {21, ".*c.*", false},
      {8, large, false},  // 512 bytes
  };
  for (const Case& c : cases) {
    const std::string query = fmt::format("RETURN reduce(s = 'ab', i IN range(1, {}) | s + s) =~ '{}' AS m",
                                          c.doublings, c.pattern);
    auto result = run(query);
    if (!c.answer) {
      ASSERT_FALSE(result.has_value()) << query;
      EXPECT_EQ(result.error().kind(), QueryError::Kind::Argument) << result.error().message();
      EXPECT_NE(result.error().message().find("too costly"), std::string::npos) << result.error().message();
      continue;
    }
    ASSERT_TRUE(result.has_value()) << query << ": " << result.error().message();
    ASSERT_EQ(result->rows[0][0].kind(), CypherValue::Kind::Bool) << query;
    EXPECT_EQ(result->rows[0][0].as_bool(), *c.answer) << query;
  }
}

}  // namespace
}  // namespace cypher::tests::query_limits_test

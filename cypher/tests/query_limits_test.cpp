#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "core/graph/store.h"
#include "cypher/executor/query_scope.h"
#include "cypher/executor/run_query.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/frame/query_room.h"

namespace cypher {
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

}  // namespace
}  // namespace cypher

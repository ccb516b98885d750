#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "core/graph/store.h"
#include "cypher/executor/query_scope.h"
#include "cypher/executor/run_query.h"
#include "cypher/executor/value_text.h"
#include "cypher/frame/deadline_meter.h"
#include "cypher/frame/memory_budget.h"

namespace cypher::tests::query_deadline_test {
namespace {

// Work that used to run long past its deadline: each case would run for
// many seconds (most for minutes) without the checks, and must end with the
// timeout error well before that. Each is scaled so that a slow machine
// gets there as surely as a fast one: the test waits for the error, it
// times nothing.
// Far shorter than any of the cases below takes without its checks (a few
// seconds to minutes in an optimised build).
constexpr std::chrono::milliseconds kShortDeadline{200};

class HostileQueries : public ::testing::Test {
 protected:
  void SetUp() override { frame::set_query_memory_budget(uint64_t{1} << 30); }
  void TearDown() override {
    frame::set_query_memory_budget(0);
    executor::clear_query_deadline();
  }

  static void expect_timeout(core::graph::GraphStore& graph, const std::string& query, const ValueMap& params,
                             std::chrono::milliseconds deadline) {
    executor::set_query_deadline(deadline);
    auto result = executor::run_query(graph, query, params);
    executor::clear_query_deadline();
    ASSERT_FALSE(result.has_value()) << query;
    EXPECT_EQ(result.error().kind(), QueryError::Kind::Timeout) << query << ": " << result.error().message();
  }

  static executor::QueryResult must_run(core::graph::GraphStore& graph, const std::string& query,
                                        const ValueMap& params = {}) {
    auto result = executor::run_query(graph, query, params);
    EXPECT_TRUE(result.has_value()) << query << ": " << result.error().message();
    return result ? std::move(*result) : executor::QueryResult{};
  }
};

ValueMap texts(std::initializer_list<std::pair<const char*, std::string>> entries) {
  ValueMap params;
  for (const auto& [name, text] : entries) params.insert_or_assign(name, CypherValue(text));
  return params;
}

// A search text that repeats what the text holds: a plain search compares
// almost all of it at every place of the text (minutes for these sizes);
// the answers come at once. The aggregation reads the clock at each row,
// so a search slower than the ample deadline fails the query.
TEST_F(HostileQueries, SubstringSearchIsLinearInTheText) {
  core::graph::GraphStore graph;
  const ValueMap params =
      texts({{"h", std::string(10'000'000, 'a')}, {"n", std::string(100'000, 'a') + "b"}});
  const std::pair<const char*, int64_t> cases[] = {
      {"UNWIND range(1, 3) AS i RETURN count(CASE WHEN $h CONTAINS $n THEN i END) AS c", 0},
      {"UNWIND range(1, 3) AS i RETURN sum(size(split($h, $n))) AS c", 3},
      {"UNWIND range(1, 3) AS i RETURN sum(size(replace($h, $n, ''))) AS c", 30'000'000},
      {"UNWIND range(1, 3) AS i RETURN count(CASE WHEN ($h + 'b') CONTAINS $n THEN i END) AS c", 3},
  };
  for (const auto& [query, answer] : cases) {
    executor::set_query_deadline(std::chrono::seconds(60));
    const executor::QueryResult result = must_run(graph, query, params);
    executor::clear_query_deadline();
    ASSERT_EQ(result.rows.size(), 1u) << query;
    EXPECT_EQ(result.rows[0][0].as_int(), answer) << query;
  }
}

// A split of a long text into millions of pieces stops at the deadline;
// and so does the filter of the row interpreter and of the operators, and
// a WITH ... WHERE, when the predicate drops every row (nothing reaches
// the loops that count the rows made), and a DISTINCT over costly keys.
TEST_F(HostileQueries, LoopsThatKeepNothingStopAtTheDeadline) {
  core::graph::GraphStore graph;
  const ValueMap params =
      texts({{"t", std::string(512 * 1024, 'a')}, {"long", std::string(20'000'000, 'a')}});
  must_run(graph, "UNWIND range(1, 200000) AS i CREATE (:N {i: i})");
  const std::string queries[] = {
      "RETURN size(split($long, 'a')) AS n",
      // The row interpreter: a pattern's WHERE, a WITH * WHERE, a WITH ...
      // WHERE.
      "RETURN EXISTS { MATCH (n:N) WHERE $t CONTAINS 'b' } AS e",
      "RETURN EXISTS { MATCH (n:N) WITH * WHERE $t CONTAINS 'b' RETURN n } AS e",
      "RETURN EXISTS { MATCH (n:N) WITH n AS m WHERE $t CONTAINS 'b' RETURN m } AS e",
      // A filter over a scan.
      "MATCH (n:N) WHERE ($t + toString(n.i)) CONTAINS 'b' RETURN n.i AS i",
      // Each row's list is costly to key; the rows would end by the memory
      // error long after the deadline.
      "UNWIND range(1, 2000) AS i WITH DISTINCT i, range(1, 200000) AS l RETURN count(*) AS n",
  };
  for (const std::string& query : queries) expect_timeout(graph, query, params, kShortDeadline);
}

// shortestPath between every node of one ring and every node of another:
// no pair is connected, so each search goes round its ring and yields
// nothing, each too short to reach the step count at which it read the
// clock; together they ran for many times the deadline.
TEST_F(HostileQueries, ShortestPathsOverManyPairsStopAtTheDeadline) {
  core::graph::GraphStore graph;
  must_run(graph,
           "UNWIND ['A', 'B'] AS side UNWIND range(0, 299) AS i "
           "CREATE (:Ring {side: side, i: i})");
  must_run(graph,
           "MATCH (a:Ring), (b:Ring) WHERE a.side = b.side AND b.i = (a.i + 1) % 300 "
           "CREATE (a)-[:R]->(b)");
  const std::string queries[] = {
      "MATCH (a:Ring {side: 'A'}), (b:Ring {side: 'B'}) MATCH p = shortestPath((a)-[:R*]-(b)) "
      "RETURN count(p) AS n",
      "MATCH (a:Ring {side: 'A'}), (b:Ring {side: 'B'}) MATCH p = allShortestPaths((a)-[:R*]-(b)) "
      "RETURN count(p) AS n",
  };
  for (const std::string& query : queries) expect_timeout(graph, query, {}, kShortDeadline);
}

// A hash join whose keys all hash alike but differ (integers past 2^53
// that convert to one double, as `=` compares them with floats) compares
// every pair and yields nothing: the probe reads the clock as it compares.
// Keys of lists, maps and temporal values hash by what they hold, so a join
// on them is as quick as one on numbers.
TEST_F(HostileQueries, HashJoinsReadTheClockAndSpreadEveryKind) {
  core::graph::GraphStore graph;
  must_run(graph,
           "UNWIND range(0, 19999) AS i "
           "CREATE (:L {k: 4611686018427387904 + 2 * (i % 256), i: i}), "
           "(:R {k: 4611686018427387905 + 2 * (i % 256), i: i})");
  const std::string join = "MATCH (a:L), (b:R) WHERE a.k = b.k RETURN count(*) AS n";
  const executor::QueryResult explained = must_run(graph, "EXPLAIN " + join);
  ASSERT_TRUE(explained.plan.has_value());
  ASSERT_NE(executor::value_text(*explained.plan).find("HashJoin"), std::string::npos);
  expect_timeout(graph, join, {}, kShortDeadline);

  const std::pair<const char*, int64_t> spread[] = {
      {"MATCH (a:L), (b:R) WHERE [a.i, 'x'] = [b.i, 'x'] RETURN count(*) AS n", 20000},
      {"MATCH (a:L), (b:R) WHERE {i: a.i} = {i: b.i * 1.0} RETURN count(*) AS n", 20000},
      {"MATCH (a:L), (b:R) WHERE date({year: 2000}) + duration({days: a.i}) = "
       "date({year: 2000}) + duration({days: b.i}) RETURN count(*) AS n",
       20000},
      {"MATCH (a:L), (b:R) WHERE duration({seconds: a.i}) = duration({seconds: b.i + 1}) "
       "RETURN count(*) AS n",
       19999},
  };
  for (const auto& [query, answer] : spread) {
    const executor::QueryResult plan = must_run(graph, fmt::format("EXPLAIN {}", query));
    ASSERT_TRUE(plan.plan.has_value());
    EXPECT_NE(executor::value_text(*plan.plan).find("HashJoin"), std::string::npos) << query;
    executor::set_query_deadline(std::chrono::seconds(60));
    const executor::QueryResult result = must_run(graph, query);
    executor::clear_query_deadline();
    ASSERT_EQ(result.rows.size(), 1u) << query;
    EXPECT_EQ(result.rows[0][0].as_int(), answer) << query;
  }
}

// The same loops, at a scale that ends: they look at the deadline as they
// go, by the work they do (every 4,096 steps at most), whether they keep
// anything or not. Counted, so that a loop that only looked at the end
// (where a query checks its deadline once more) is told apart from one
// that looked all along.
TEST_F(HostileQueries, LoopsLookAtTheDeadlineByTheirWork) {
  core::graph::GraphStore graph;
  must_run(graph, "UNWIND range(1, 100000) AS i CREATE (:N {i: i})");
  must_run(graph,
           "UNWIND ['A', 'B'] AS side UNWIND range(0, 99) AS i "
           "CREATE (:Ring {side: side, i: i})");
  must_run(graph,
           "MATCH (a:Ring), (b:Ring) WHERE a.side = b.side AND b.i = (a.i + 1) % 100 "
           "CREATE (a)-[:R]->(b)");
  must_run(
      graph,
      "UNWIND range(0, 1999) AS i "
      "CREATE (:L {k: 4611686018427387904 + 2 * (i % 256)}), (:R {k: 4611686018427387905 + 2 * (i % 256)})");
  const ValueMap params = texts({{"t", "aaa"}, {"long", std::string(1'000'000, 'a')}});
  struct Case {
    const char* query;
    uint64_t looks;  // at least: the loop's steps over 4,096, halved
  };
  const Case cases[] = {
      {"RETURN size(split($long, 'a')) AS n", 100},
      {"RETURN size(replace($long, 'a', '')) AS n", 100},
      {"RETURN EXISTS { MATCH (n:N) WHERE $t CONTAINS 'b' } AS e", 12},
      {"RETURN EXISTS { MATCH (n:N) WITH * WHERE $t CONTAINS 'b' RETURN n } AS e", 12},
      {"RETURN EXISTS { MATCH (n:N) WITH n AS m WHERE $t CONTAINS 'b' RETURN m } AS e", 12},
      {"MATCH (n:N) WITH n.i % 2 AS x WITH DISTINCT x RETURN count(*) AS n", 12},
      // 10,000 pairs, each search going round a ring of 100.
      {"MATCH (a:Ring {side: 'A'}), (b:Ring {side: 'B'}) MATCH p = shortestPath((a)-[:R*]-(b)) "
       "RETURN count(p) AS n",
       200},
      {"MATCH (a:Ring {side: 'A'}), (b:Ring {side: 'B'}) MATCH p = allShortestPaths((a)-[:R*]-(b)) "
       "RETURN count(p) AS n",
       100},
      // 2,000 by 2,000 keys that hash alike and differ.
      {"MATCH (a:L), (b:R) WHERE a.k = b.k RETURN count(*) AS n", 400},
      // An optional pattern run for each of 1,000 rows, testing 200 nodes
      // each time; and for 2 rows, testing 100,000 each time.
      {"UNWIND range(1, 1000) AS i OPTIONAL MATCH (r:Ring) WHERE r.side = 'C' RETURN count(r) AS n", 500},
      {"UNWIND range(1, 2) AS i OPTIONAL MATCH (n:N) WHERE $t CONTAINS 'b' RETURN count(n) AS n", 24},
  };
  for (const Case& c : cases) {
    const uint64_t before = frame::DeadlineMeter::looks();
    executor::set_query_deadline(std::chrono::hours(1));
    auto result = executor::run_query(graph, c.query, params);
    executor::clear_query_deadline();
    EXPECT_TRUE(result.has_value()) << c.query << ": " << result.error().message();
    EXPECT_GE(frame::DeadlineMeter::looks() - before, c.looks) << c.query;
  }
}

// One step that builds, copies or reads a long text or list (a
// concatenation, range(), a variable's value copied, a membership test, a
// case mapping) looks at the deadline as it goes, by the bytes or values
// it handles: writing hundreds of megabytes in one step ran seconds past a
// one-second deadline. Counted, as above; each answer is checked too.
TEST_F(HostileQueries, LongStepsLookAtTheDeadlineAsTheyGo) {
  core::graph::GraphStore graph;
  constexpr size_t kText = size_t{3} << 20;
  ValueMap params =
      texts({{"long", std::string(kText, 'a')}, {"spaced", " " + std::string(kText, 'a') + " "}});
  constexpr int64_t kList = 250'000;
  CypherList list;
  for (int64_t i = 0; i < kList; ++i) list.emplace_back(i);
  params.insert_or_assign("list", CypherValue(std::move(list)));
  struct Case {
    const char* query;
    int64_t answer;
    uint64_t looks;  // at least: a look per MiB or per 4,096 values, halved
  };
  const Case cases[] = {
      {"RETURN size(range(1, 1000000)) AS n", 1'000'000, 100},
      {"RETURN size($long + $long) AS n", 2 * kText, 3},
      {"RETURN size($list + $list) AS n", 2 * kList, 60},
      {"RETURN size($list + 1) AS n", kList + 1, 30},
      {"RETURN size(0 + $list) AS n", kList + 1, 30},
      {"RETURN CASE WHEN -1 IN $list THEN 1 ELSE 0 END AS n", 0, 30},
      {"RETURN size(reverse($list)) AS n", kList, 30},
      {"RETURN size(tail($list)) AS n", kList - 1, 30},
      {"RETURN size($list[1..]) AS n", kList - 1, 30},
      {"WITH $list AS l RETURN size(l[0..2]) AS n", 2, 30},
      {"WITH $long AS s RETURN size(left(s, 3)) AS n", 3, 1},
      {"RETURN size(right($long, 3)) AS n", 3, 300},
      {"RETURN size(substring($long, 1)) AS n", kText - 1, 1},
      {"RETURN size(reverse($long)) AS n", kText, 300},
      {"RETURN size(toUpper($long)) AS n", kText, 3},
      {"RETURN size(toLower($long)) AS n", kText, 3},
      {"RETURN size(trim($spaced)) AS n", kText, 300},
      {"RETURN size(lTrim($spaced)) AS n", kText + 1, 1},
      {"RETURN size(replace('xax', 'a', $long)) AS n", kText + 2, 1},
  };
  for (const Case& c : cases) {
    const uint64_t before = frame::DeadlineMeter::looks();
    executor::set_query_deadline(std::chrono::hours(1));
    const executor::QueryResult result = must_run(graph, c.query, params);
    executor::clear_query_deadline();
    EXPECT_GE(frame::DeadlineMeter::looks() - before, c.looks) << c.query;
    ASSERT_EQ(result.rows.size(), 1u) << c.query;
    EXPECT_EQ(result.rows[0][0].as_int(), c.answer) << c.query;
  }
}

}  // namespace
}  // namespace cypher::tests::query_deadline_test

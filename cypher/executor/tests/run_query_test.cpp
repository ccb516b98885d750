#include "cypher/executor/run_query.h"

#include <gtest/gtest.h>

#include "core/graph/store.h"
#include "cypher/executor/query_scope.h"
#include "cypher/frame/query_context.h"

namespace cypher::executor::tests::run_query_test {
namespace {

const CypherValue& entry(const CypherValue& map, std::string_view key) {
  const CypherValue* value = map.as_map().find(key);
  EXPECT_NE(value, nullptr) << key;
  static const CypherValue null;
  return value == nullptr ? null : *value;
}

QueryResult run_ok(core::graph::GraphAccess& graph, std::string_view text, const ValueMap& params = {}) {
  auto result = run_query(graph, text, params);
  EXPECT_TRUE(result.has_value()) << text << ": " << (result ? "" : result.error().message());
  return result ? std::move(*result) : QueryResult{};
}

// EXPLAIN runs nothing: no columns, no rows, zero counters, the type of
// the plan alone, and the description of the plan.
TEST(RunQuery, ExplainDescribesWithoutRunning) {
  struct Case {
    const char* text;
    QueryType type;
    const char* top;
  };
  const Case cases[] = {
      {"EXPLAIN CREATE (n:A)", QueryType::Write, "CreateNode"},
      {"EXPLAIN CREATE (n:A) RETURN n", QueryType::ReadWrite, "Projection"},
      {"EXPLAIN CREATE INDEX i FOR (n:Person) ON (n.name)", QueryType::Schema, "CreateIndex"},
      {"EXPLAIN MATCH (n) RETURN n", QueryType::Read, "Projection"},
      {"EXPLAIN RETURN 1 AS x", QueryType::Read, "Projection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    core::graph::GraphStore graph;
    QueryResult result = run_ok(graph, c.text);
    EXPECT_TRUE(result.columns.empty());
    EXPECT_TRUE(result.rows.empty());
    EXPECT_FALSE(result.stats.any());
    EXPECT_EQ(result.query_type, c.type);
    ASSERT_TRUE(result.plan.has_value());
    EXPECT_EQ(entry(*result.plan, "operatorType").as_string(), c.top);
    EXPECT_EQ(graph.node_count(), 0u);
  }
}

// An unaliased expression written twice names two columns alike, which
// read one slot of the row: each column gets the value, on a plain
// projection and on a fused scan.
TEST(RunQuery, AColumnWrittenTwiceGetsItsValueTwice) {
  core::graph::GraphStore graph;
  run_ok(graph, "UNWIND range(1, 60) AS i CREATE (:A {k: i, w: 7})");
  for (const char* text :
       {"MATCH (a:A) RETURN a.k, a.w, a.k", "MATCH (a:A) WHERE a.k < 4 RETURN a.k, a.w, a.k",
        "UNWIND range(1, 3) AS k RETURN k, 7, k", "MATCH (a:A) WITH a, a.k AS k RETURN k, a.w, k"}) {
    SCOPED_TRACE(text);
    const QueryResult result = run_ok(graph, text);
    ASSERT_GE(result.rows.size(), 3u);
    for (const Record& record : result.rows) {
      ASSERT_EQ(record.size(), 3u);
      for (const CypherValue& value : record) ASSERT_EQ(value.kind(), CypherValue::Kind::Integer);
      EXPECT_EQ(record[1].as_int(), 7);
      EXPECT_EQ(record[2].as_int(), record[0].as_int());
    }
  }
}

TEST(RunQuery, ErrorsOfEveryStageComeBackUnchanged) {
  core::graph::GraphStore graph;
  auto syntax = run_query(graph, "RETURN (", {});
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().kind(), QueryError::Kind::Syntax);
  auto semantic = run_query(graph, "RETURN x", {});
  ASSERT_FALSE(semantic.has_value());
  EXPECT_NE(semantic.error().message().find("x"), std::string::npos);
}

// The plan-depth limit is known from the plan: the statement is refused
// when planned, with a kind that leaves a transaction usable, and nothing
// of it runs, with the optimizer off or on.
TEST(RunQuery, TooDeepAPlanIsRefusedBeforeItRuns) {
  auto creates = [](int n) {
    std::string text = "CREATE (:A)";
    for (int i = 1; i < n; ++i) text += " CREATE (:A)";
    return text;
  };
  for (bool optimize : {false, true}) {
    SCOPED_TRACE(optimize);
    core::graph::GraphStore graph;
    const QueryOptions options{.optimize = optimize};
    auto deep = run_query(graph, creates(1200), {}, options);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().kind(), QueryError::Kind::Semantic);
    EXPECT_NE(deep.error().message().find("query too complex"), std::string::npos) << deep.error().message();
    EXPECT_EQ(graph.node_count(), 0u);
    QueryScope scope(ValueMap{});
    EXPECT_FALSE(plan_query(graph, creates(1200), options).has_value());
    ASSERT_TRUE(run_query(graph, creates(300), {}, options).has_value());
    EXPECT_EQ(graph.node_count(), 300u);
  }
}

// The query's context is bound for the call only, on every way out.
TEST(RunQuery, QueryContextIsGoneAfterEveryCall) {
  core::graph::GraphStore graph;
  ValueMap params;
  params.emplace("p", CypherValue(1));
  for (const char* text :
       {"RETURN (", "EXPLAIN RETURN $p AS p", "PROFILE MATCH (n) RETURN n", "RETURN $p AS p"}) {
    (void)run_query(graph, text, params);
    EXPECT_EQ(frame::current_query_context(), nullptr) << text;
  }
  // A query run from inside another leaves the outer binding in place.
  QueryScope outer(params);
  (void)run_query(graph, "RETURN (", {});
  EXPECT_EQ(frame::current_query_context(), outer.context().get());
}

TEST(RunQueryTimed, ExplainTimesTheDescriptionAsTheExecution) {
  core::graph::GraphStore graph;
  auto timed = run_query_timed(graph, "EXPLAIN MATCH (n) RETURN n", {});
  ASSERT_TRUE(timed.has_value());
  EXPECT_TRUE(timed->result.plan.has_value());
  EXPECT_GE(timed->parse_time.count(), 0);
  EXPECT_GE(timed->plan_time.count(), 0);
  EXPECT_GE(timed->exec_time.count(), 0);
  EXPECT_FALSE(run_query_timed(graph, "RETURN (", {}).has_value());
}

TEST(QueryDeadline, SaturatesAndReachesTheQuery) {
  core::graph::GraphStore graph;
  // A timeout past the clock's range is no practical limit, not an overflow.
  set_query_deadline(std::chrono::nanoseconds::max());
  ASSERT_TRUE(query_deadline().has_value());
  EXPECT_GE(*query_deadline(), uint64_t{INT64_MAX});
  {
    QueryScope scope(ValueMap{});
    ASSERT_NE(frame::current_query_context(), nullptr);
    EXPECT_EQ(frame::current_query_context()->deadline(), query_deadline());
    EXPECT_TRUE(frame::current_query_context()->check_deadline().has_value());
  }
  set_query_deadline(std::chrono::nanoseconds(0));
  {
    QueryScope scope(ValueMap{});
    EXPECT_FALSE(frame::current_query_context()->check_deadline().has_value());
  }
  clear_query_deadline();
  EXPECT_FALSE(query_deadline().has_value());
  QueryScope scope(ValueMap{});
  EXPECT_FALSE(frame::current_query_context()->deadline().has_value());
}

}  // namespace
}  // namespace cypher::executor::tests::run_query_test

#include "cypher/operators/schema/schema_command.h"

#include <gtest/gtest.h>

#include "core/graph/store.h"
#include "core/tx/tx_manager.h"
#include "cypher/executor/run_query.h"

namespace cypher::operators::schema::tests::schema_command_test {
namespace {

using executor::run_query;

// Each command counts its change once, and only when the store accepts it.
TEST(SchemaCommand, CountsWhatTheStoreAccepts) {
  core::graph::GraphStore graph;
  struct Case {
    const char* query;
    bool ok;
    frame::UpdateCounts counts;
  };
  const Case cases[] = {
      {"CREATE INDEX i1 FOR (n:Person) ON (n.name)", true, {.indexes_added = 1}},
      {"CREATE INDEX i2 FOR (n:Person) ON (n.name)", false, {}},
      {"CREATE EDGE INDEX ON :KNOWS", true, {.indexes_added = 1}},
      {"CREATE EDGE INDEX ON :KNOWS", false, {}},
      {"CREATE CONSTRAINT c1 FOR (p:Person) REQUIRE p.email IS UNIQUE", true, {.constraints_added = 1}},
      {"CREATE CONSTRAINT c2 FOR (p:Person) REQUIRE p.email IS NOT NULL", true, {.constraints_added = 1}},
      {"ANALYZE GRAPH", true, {}},
      {"DROP CONSTRAINT c1", true, {.constraints_removed = 1}},
      {"DROP CONSTRAINT c1", false, {}},
      {"DROP INDEX i1", true, {.indexes_removed = 1}},
      {"DROP EDGE INDEX eidx_KNOWS", true, {.indexes_removed = 1}},
      {"DROP INDEX nothing", false, {}},
  };
  for (const Case& c : cases) {
    auto result = run_query(graph, c.query, {});
    ASSERT_EQ(result.has_value(), c.ok) << c.query << ": " << (result ? "" : result.error().message());
    if (!result) continue;
    EXPECT_TRUE(result->rows.empty()) << c.query;
    EXPECT_EQ(result->stats, c.counts) << c.query;
  }
  // The kinds reached the store as written: one unique, one existence.
  const auto& constraints = graph.constraints()->list();
  ASSERT_EQ(constraints.size(), 1u);
  EXPECT_EQ(constraints[0].kind, core::graph::ConstraintKind::Exists);
}

// A read transaction refuses every change with an error, ANALYZE GRAPH
// included (it would be dropped without a word); nothing aborts.
TEST(SchemaCommand, ReadHandleRefusesWithAnError) {
  core::tx::TxManager manager{core::graph::GraphStore()};
  auto read = manager.begin_read();
  ASSERT_TRUE(read.has_value());
  for (const char* query : {"CREATE INDEX i1 FOR (n:Person) ON (n.name)", "DROP INDEX i1",
                            "CREATE CONSTRAINT c FOR (p:P) REQUIRE p.x IS UNIQUE", "CREATE EDGE INDEX ON :T",
                            "ANALYZE GRAPH", "DROP CONSTRAINT c", "DROP EDGE INDEX e"}) {
    auto result = run_query(*read, query, {});
    ASSERT_FALSE(result.has_value()) << query;
    EXPECT_EQ(result.error().kind(), QueryError::Kind::Storage) << query;
  }
  // Listing reads only.
  EXPECT_TRUE(run_query(*read, "SHOW INDEXES", {}).has_value());
  EXPECT_TRUE(run_query(*read, "SHOW CONSTRAINTS", {}).has_value());
}

// ANALYZE GRAPH refreshes the statistics on the store and in a write
// transaction (seen once it commits); the plan says it is a schema command.
TEST(SchemaCommand, AnalyzeGraphRefreshesTheStatistics) {
  core::graph::GraphStore graph;
  ASSERT_TRUE(run_query(graph, "CREATE (:A), (:A), (:B)", {}).has_value());
  EXPECT_EQ(graph.statistics(), nullptr);
  auto analyzed = run_query(graph, "ANALYZE GRAPH", {});
  ASSERT_TRUE(analyzed.has_value());
  EXPECT_EQ(analyzed->query_type, executor::QueryType::Schema);
  ASSERT_NE(graph.statistics(), nullptr);

  core::tx::TxManager manager{core::graph::GraphStore()};
  {
    core::tx::WriteTx write = manager.begin_write();
    ASSERT_TRUE(run_query(write, "CREATE (:A)", {}).has_value());
    ASSERT_TRUE(run_query(write, "ANALYZE GRAPH", {}).has_value());
    write.commit();
  }
  auto read = manager.begin_read();
  ASSERT_TRUE(read.has_value());
  EXPECT_NE(read->statistics(), nullptr);
}

// The command runs on the first pull only, also after a failure.
TEST(SchemaCommand, RunsOnceWhateverTheOutcome) {
  core::graph::GraphStore graph;
  ASSERT_TRUE(graph.create_index("i1", "A", "x").has_value());
  const planner::LogicalPlan node(planner::LogicalPlan::CreateIndex{"i1", "B", "y"});
  SchemaCommand op(node);
  const operators::ExecContext ctx;
  auto first = op.next(graph, ctx);
  ASSERT_FALSE(first.has_value());  // the name is taken
  ASSERT_TRUE(graph.drop_index("i1").has_value());
  auto second = op.next(graph, ctx);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  EXPECT_TRUE(graph.node_indexes()->empty());  // not tried again
}

}  // namespace
}  // namespace cypher::operators::schema::tests::schema_command_test

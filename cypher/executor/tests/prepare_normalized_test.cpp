/*
 * Checks that planning straight from a normalised query gives the same outcome as preparing its
 * normalised text from scratch. For each statement the literals taken out by `normalize_query`
 * become parameters, two identical graphs are built, and each road plans and runs on its own one.
 * The prepared forms are compared first, then the columns, rows and counters of the runs.
 */
#include "cypher/executor/prepare_normalized.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>

#include "core/graph/store.h"
#include "core/tx/tx_manager.h"
#include "cypher/executor/describe_plan.h"
#include "cypher/executor/value_text.h"

namespace cypher::executor::tests::prepare_normalized_test {
namespace {

// A small graph with an index, so that plans have choices to make.
std::unique_ptr<core::tx::TxManager> graph() {
  // Builds a new store on every call, so two calls give equal but independent graphs.
  auto manager = std::make_unique<core::tx::TxManager>(core::graph::GraphStore{});
  for (const char* text : {"CREATE INDEX by_name FOR (n:P) ON (n.name)",
                           "CREATE (:P {name: 'ann', age: 30})-[:K]->(:P {name: 'bob', age: 41})-[:K]->"
                           "(:P {name: 'cy', age: 52})"}) {
    // One committed transaction per statement, so the index already exists when the nodes are
    // created.
    core::tx::WriteTx tx = manager->begin_write();
    auto done = run_query(tx, text, {});
    EXPECT_TRUE(done) << text << ": " << done.error().message();
    (void)tx.commit();
  }
  return manager;
}

// Keeps the order of rows and values, so two results match only if their rows come in the same
// sequence. Two rows holding 1 and 2 give `1,;2,;`.
std::string rows_text(const QueryResult& result) {
  std::string out;
  for (const Record& record : result.rows) {
    for (const CypherValue& value : record) out += value_text(value) + ",";
    out += ";";
  }
  return out;
}

// The shortcut (the normaliser's own parse and checks planned) against the
// general road (the normalised text read, checked and planned anew): the
// same columns, mode, query type and plan, and the same answer and
// counters when each runs on its own copy of the graph.
TEST(PrepareNormalized, PlansAndAnswersAsTheNormalisedTextDoes) {
  // Covers literals in many positions: filters, lists, hop ranges, SKIP and LIMIT, property maps,
  // and unnamed result columns. EXPLAIN, PROFILE and writes are included as well.
  const char* texts[] = {
      "MATCH (n:P) WHERE n.age > 30 RETURN n.name, 'x' + n.name AS s ORDER BY s SKIP 1 LIMIT 10",
      "MATCH (a:P)-[r:K*1..2]->(b) WHERE a.age IN [1, 30, 'x'] RETURN a.name, count(*) AS c",
      "UNWIND [1, 2] AS x WITH x, 'a'AS y RETURN x + 1, y, [z IN [3] | z * 2] AS zs",
      "MATCH (a:P {name: 'ann'}) RETURN a.age * 2.5 AS v, a.age * 2.5",
      "MATCH (a:P) WHERE a.name = 'bob' RETURN a.age",
      "MATCH (a:P) RETURN a.name AS n UNION MATCH (b:P) WHERE b.age < 100 RETURN 'z' AS n",
      "MATCH (a:P) RETURN a.name AS n, 1 AS k UNION ALL RETURN 'q' AS n, 2 AS k",
      "MATCH (a:P) WITH a, 2 AS k WHERE a.age > k RETURN *",
      "MATCH (a:P) WHERE EXISTS { MATCH (a)-[:K]->(b) WHERE b.age > 1 } RETURN a.name, 1",
      "RETURN 1, 1.0, 'one', 1 + 1, -1",
      "EXPLAIN MATCH (n:P) WHERE n.name = 'ann' RETURN n",
      "PROFILE MATCH (n:P) WHERE n.age = 30 RETURN n.name",
      "CREATE (n:P {name: 'dee', age: 7}) SET n.seen = 0 RETURN n.name, 3",
      "MATCH (n:P) WHERE n.age > 40 SET n.age = n.age + 1 RETURN count(n)",
      "MERGE (n:P {name: 'ann'}) ON MATCH SET n.hit = 1 RETURN n.hit",
      "MATCH (n:P) RETURN n.name ORDER BY n.name DESC",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto normalized = semantic::normalize_query(text, {});
    ASSERT_TRUE(normalized) << normalized.error().message();
    ValueMap params;
    // Parameters are named by position: two extracted values become `__sp0` and `__sp1`. Both
    // roads get this same map for planning and for running.
    for (size_t i = 0; i < normalized->values.size(); ++i)
      params.insert_or_assign(fmt::format("__sp{}", i), normalized->values[i]);

    // Some statements write, so sharing one graph would let the first run change what the second
    // sees.
    const auto shortcut_graph = graph();
    const auto general_graph = graph();
    auto shortcut = prepare_normalized(shortcut_graph->unregistered_view(), *normalized, params);
    auto general = prepare_query(general_graph->unregistered_view(), normalized->text, params);
    ASSERT_TRUE(shortcut) << shortcut.error().message();
    ASSERT_TRUE(general) << general.error().message();
    EXPECT_EQ(shortcut->columns, general->columns);
    EXPECT_EQ(shortcut->mode, general->mode);
    EXPECT_EQ(shortcut->query_type, general->query_type);
    // No parsing happens on this road, so its parse time must stay exactly zero.
    EXPECT_EQ(shortcut->parse_time.count(), 0);
    // Compares plans through the text of their descriptions, so a difference in operators or
    // arguments is readable in the failure.
    EXPECT_EQ(value_text(describe_plan(shortcut->plan)), value_text(describe_plan(general->plan)));

    // Write transactions serve reads and writes alike here. Neither is committed, and the next
    // statement starts on new graphs.
    core::tx::WriteTx shortcut_tx = shortcut_graph->begin_write();
    core::tx::WriteTx general_tx = general_graph->begin_write();
    auto shortcut_run = execute_prepared(shortcut_tx, *shortcut, params);
    auto general_run = execute_prepared(general_tx, *general, params);
    ASSERT_TRUE(shortcut_run) << shortcut_run.error().message();
    ASSERT_TRUE(general_run) << general_run.error().message();
    EXPECT_EQ(shortcut_run->columns, general_run->columns);
    EXPECT_EQ(rows_text(*shortcut_run), rows_text(*general_run));
    EXPECT_EQ(shortcut_run->stats, general_run->stats);
  }
}

}  // namespace
}  // namespace cypher::executor::tests::prepare_normalized_test

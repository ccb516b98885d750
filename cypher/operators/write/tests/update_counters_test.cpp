// The update counters of the write clauses, exactly, through run_query on a
// store: labels and properties counted as written (also when nothing
// changed), each deleted entity once.

#include <gtest/gtest.h>

#include "core/graph/store.h"
#include "cypher/executor/run_query.h"

namespace cypher::operators::write::tests::update_counters_test {
namespace {

using executor::QueryStats;

struct Case {
  const char* setup;  // run first, its counts not looked at; may be empty
  const char* query;
  QueryStats expected;
};

QueryStats counts(uint64_t nodes_created, uint64_t nodes_deleted, uint64_t rels_created,
                  uint64_t rels_deleted, uint64_t properties_set, uint64_t labels_added,
                  uint64_t labels_removed) {
  QueryStats s;
  s.nodes_created = nodes_created;
  s.nodes_deleted = nodes_deleted;
  s.relationships_created = rels_created;
  s.relationships_deleted = rels_deleted;
  s.properties_set = properties_set;
  s.labels_added = labels_added;
  s.labels_removed = labels_removed;
  return s;
}

std::string text(const QueryStats& s) {
  return fmt::format("nodes +{} -{} rels +{} -{} props {} labels +{} -{}", s.nodes_created, s.nodes_deleted,
                     s.relationships_created, s.relationships_deleted, s.properties_set, s.labels_added,
                     s.labels_removed);
}

void run_cases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    core::graph::GraphStore graph;
    if (*c.setup != '\0') {
      auto setup = executor::run_query(graph, c.setup, {});
      ASSERT_TRUE(setup.has_value()) << setup.error().message();
    }
    auto result = executor::run_query(graph, c.query, {});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(text(result->stats), text(c.expected));
  }
}

TEST(UpdateCounters, Create) {
  const Case cases[] = {
      {"", "CREATE (n:A:B {x: 1, y: 2})", counts(1, 0, 0, 0, 2, 2, 0)},
      {"", "CREATE ({x: null, y: 1})", counts(1, 0, 0, 0, 1, 0, 0)},
      {"", "CREATE (:A:A)", counts(1, 0, 0, 0, 0, 2, 0)},
      {"", "CREATE (a)-[:T {w: 1, v: null}]->(b), (b)-[:T]->(b)", counts(2, 0, 2, 0, 1, 0, 0)},
  };
  run_cases(cases);
}

TEST(UpdateCounters, SetAndRemove) {
  const Case cases[] = {
      // A removal counts, also of a key the node never had.
      {"", "CREATE (n) SET n.p = null", counts(1, 0, 0, 0, 1, 0, 0)},
      {"", "CREATE (n {p: 1}) SET n.p = 2, n.p = 2", counts(1, 0, 0, 0, 3, 0, 0)},
      // SET = drops null entries before counting; += counts them.
      {"", "CREATE (n {a: 1}) SET n = {a: null, b: 1}", counts(1, 0, 0, 0, 2, 0, 0)},
      {"", "CREATE (n {a: 1}) SET n += {a: null, b: 1}", counts(1, 0, 0, 0, 3, 0, 0)},
      {"", "CREATE (n {a: 1}) SET n += 5, n += null", counts(1, 0, 0, 0, 1, 0, 0)},
      {"", "CREATE (n {a: 1}), (m {b: 2, c: 3}) SET n = m", counts(2, 0, 0, 0, 5, 0, 0)},
      {"", "CREATE (n {a: 1}), (m {b: 2, c: 3}) SET n += m", counts(2, 0, 0, 0, 5, 0, 0)},
      // A label the node has counts again.
      {"", "CREATE (n:P) SET n:P:Q", counts(1, 0, 0, 0, 0, 3, 0)},
      {"", "CREATE ()-[r:T]->() SET r:L, r.w = 1", counts(2, 0, 1, 0, 1, 0, 0)},
      {"", "CREATE (n:A) REMOVE n:A:B", counts(1, 0, 0, 0, 0, 1, 2)},
      {"", "CREATE (n {a: 1}) REMOVE n.a, n.missing, n.never_seen_key", counts(1, 0, 0, 0, 4, 0, 0)},
      {"", "CREATE ()-[r:T {w: 1}]->() REMOVE r.w", counts(2, 0, 1, 0, 2, 0, 0)},
  };
  run_cases(cases);
}

TEST(UpdateCounters, Delete) {
  const Case cases[] = {
      {"", "CREATE (n) DELETE n, n", counts(1, 1, 0, 0, 0, 0, 0)},
      {"", "CREATE (n) DELETE null, [n, null, n]", counts(1, 1, 0, 0, 0, 0, 0)},
      {"", "CREATE (a)-[r:T]->(b) DELETE r, a, b", counts(2, 2, 1, 1, 0, 0, 0)},
      // A self-loop is one relationship, though both of its ends list it.
      {"", "CREATE (a)-[:T]->(a) DETACH DELETE a", counts(1, 1, 1, 1, 0, 0, 0)},
      // A relationship named and removed with its node counts once.
      {"", "CREATE (a)-[r:T]->(b), (a)-[:U]->(b), (a)-[:V]->(a) DETACH DELETE r, a",
       counts(2, 1, 3, 3, 0, 0, 0)},
      // Both ends of one relationship detached: the relationship counts once.
      {"", "CREATE (a)-[:T]->(b) DETACH DELETE a, b, a", counts(2, 2, 1, 1, 0, 0, 0)},
  };
  run_cases(cases);
}

TEST(UpdateCounters, Merge) {
  const Case cases[] = {
      {"", "MERGE (n:P {id: 1})", counts(1, 0, 0, 0, 1, 1, 0)},
      {"CREATE (:P {id: 1.0})", "MERGE (n:P {id: 1})", counts(0, 0, 0, 0, 0, 0, 0)},
      {"", "MERGE (n:P {id: 1}) MERGE (m:P {id: 1.0})", counts(1, 0, 0, 0, 1, 1, 0)},
      {"", "MERGE (n:P {id: 1}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 1", counts(1, 0, 0, 0, 2, 1, 0)},
      {"CREATE (:P {id: 1})", "MERGE (n:P {id: 1}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 1, n:Q",
       counts(0, 0, 0, 0, 1, 1, 0)},
      // No path fits the whole pattern: both ends and the relationship are
      // created, though a node fits one end.
      {"CREATE (:P {id: 1})", "MERGE (a:P {id: 1})-[:R {w: 2}]->(b:Q)", counts(2, 0, 1, 0, 2, 2, 0)},
      {"CREATE (:P {id: 1})-[:R {w: 2.0}]->(:Q)", "MERGE (a:P {id: 1})-[:R {w: 2}]->(b:Q)",
       counts(0, 0, 0, 0, 0, 0, 0)},
      {"CREATE (:P {id: 1})<-[:R]-(:Q)", "MERGE (a:P {id: 1})-[:R]-(b:Q)", counts(0, 0, 0, 0, 0, 0, 0)},
      {"CREATE (:P {id: 1})<-[:R]-(:Q)", "MERGE (a:P {id: 1})-[:R]->(b:Q)", counts(2, 0, 1, 0, 1, 2, 0)},
      {"CREATE (:P {id: 1})<-[:R]-(:Q)", "MERGE (a:P {id: 1})<-[:R]-(b:Q)", counts(0, 0, 0, 0, 0, 0, 0)},
      {"", "MERGE (a:P)-[:R]->(a)", counts(1, 0, 1, 0, 0, 1, 0)},
      {"CREATE (a:P)-[:R]->(a)", "MERGE (a:P)-[:R]-(a)", counts(0, 0, 0, 0, 0, 0, 0)},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace cypher::operators::write::tests::update_counters_test

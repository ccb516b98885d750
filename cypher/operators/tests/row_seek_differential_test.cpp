// A node whose indexed key each incoming row gives is looked up per row
// through the index; without the index the same query is a product of the
// rows with the label's scan under a filter. Both must give the same rows
// and the same writes: for keys the row lacks or holds as null, keys no
// node has or several nodes share, numbers of another type (1 against
// 1.0), keys computed from the row, and a label beside it that has no index.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/graph/store.h"
#include "cypher/executor/run_query.h"
#include "cypher/executor/value_text.h"
#include "cypher/tests/random_queries.h"

namespace cypher::operators::tests::row_seek_differential_test {
namespace {

executor::QueryResult must_run(core::graph::GraphStore& graph, const std::string& query,
                               const ValueMap& params = {}, bool optimize = false) {
  auto result = executor::run_query(graph, query, params, executor::QueryOptions{.optimize = optimize});
  EXPECT_TRUE(result.has_value()) << query << ": " << (result ? "" : result.error().message());
  return result ? std::move(*result) : executor::QueryResult{};
}

// :P nodes tagged k, keyed by id: duplicates (2 twice, 1 and 1.0, 0 and
// -0.0), a string, a list, and one without id. :Q nodes with ids 1 and 2
// and no index. Each :P has an R to the :P tagged one more. With
// `indexed`, :P(id) has an index.
void build(core::graph::GraphStore& graph, bool indexed) {
  must_run(graph,
           "CREATE (:P {k: 0, id: 1}), (:P {k: 1, id: 1.0}), (:P {k: 2, id: 2}), (:P {k: 3, id: 2}), "
           "(:P {k: 4, id: 3}), (:P {k: 5, id: 'a'}), (:P {k: 6, id: [1]}), (:P {k: 7}), "
           "(:P {k: 8, id: 0}), (:P {k: 9, id: -0.0}), (:P {k: 10, id: 9007199254740993}), "
           "(:Q {k: 20, id: 1}), (:Q {k: 21, id: 2})");
  must_run(graph, "MATCH (a:P), (b:P) WHERE b.k = a.k + 1 CREATE (a)-[:R]->(b)");
  if (indexed) {
    ASSERT_TRUE(graph.create_index("pid", "P", "id").has_value());
  }
  graph.analyze_statistics({});
}

CypherMap row(int64_t n, const CypherValue& src, const CypherValue& dst) {
  CypherMap m;
  m.set("n", CypherValue(n));
  if (!src.is_null()) m.set("src", src);
  if (!dst.is_null()) m.set("dst", dst);
  m.set("s", CypherValue(src.kind() == CypherValue::Kind::Integer ? std::to_string(src.as_int()) : "x"));
  m.set("pair", CypherValue(CypherList{src, dst}));
  return m;
}

// The incoming rows: each a map {n, src, dst, s (src as text), pair: [src,
// dst]}; a null src or dst leaves the key out of the map.
ValueMap params() {
  const std::vector<std::pair<CypherValue, CypherValue>> ends = {
      {CypherValue(int64_t{1}), CypherValue(int64_t{2})},
      {CypherValue(1.0), CypherValue(int64_t{3})},
      {CypherValue(int64_t{2}), CypherValue(int64_t{2})},
      {CypherValue(int64_t{3}), CypherValue(int64_t{99})},
      {CypherValue(), CypherValue(int64_t{1})},
      {CypherValue(std::string("a")), CypherValue(1.5)},
      {CypherValue(CypherList{CypherValue(int64_t{1})}), CypherValue(int64_t{1})},
      {CypherValue(-0.0), CypherValue(int64_t{0})},
      {CypherValue(9007199254740992.0), CypherValue(int64_t{9007199254740993})},
      {CypherValue(true), CypherValue()},
  };
  CypherList rows;
  for (size_t i = 0; i < ends.size(); ++i)
    rows.emplace_back(row(static_cast<int64_t>(i), ends[i].first, ends[i].second));
  ValueMap out;
  out.insert_or_assign("rows", CypherValue(std::move(rows)));
  out.insert_or_assign("base", CypherValue(int64_t{1}));
  return out;
}

struct Case {
  const char* query;
  bool seeks;  // with the index, the plan looks the node up per row
};

const Case kReads[] = {
    {"UNWIND $rows AS row MATCH (a:P {id: row.src}) RETURN row.n, a.k", true},
    {"UNWIND $rows AS row MATCH (a:P {id: row.src}) MATCH (b:P {id: row.dst}) RETURN row.n, a.k, b.k", true},
    {"UNWIND $rows AS row MATCH (a:P {id: row.src}), (b:P {id: row.dst}) RETURN row.n, a.k, b.k", true},
    // Keys computed from the row rather than read from it.
    {"UNWIND $rows AS row MATCH (a:P {id: toInteger(row.s)}) RETURN row.n, a.k", true},
    {"UNWIND $rows AS row MATCH (a:P {id: row.pair[1]}) RETURN row.n, a.k", true},
    {"UNWIND $rows AS row MATCH (a:P {id: row.dst - $base + 1}) RETURN row.n, a.k", true},
    {"UNWIND $rows AS row MATCH (a:P {id: coalesce(row.src, row.dst)}) RETURN row.n, a.k", true},
    // A key from an earlier part of the same MATCH, and one from a node.
    {"UNWIND $rows AS row MATCH (a:P {id: row.src}), (b:P {id: a.id}) RETURN row.n, a.k, b.k", true},
    {"MATCH (q:Q) MATCH (a:P {id: q.id}) RETURN q.k, a.k", true},
    // Expansions from the node found, and a path of it alone.
    {"UNWIND $rows AS row MATCH (a:P {id: row.src}) MATCH (a)-[:R]->(b) RETURN row.n, a.k, b.k", true},
    {"UNWIND $rows AS row MATCH p = (a:P {id: row.src}) RETURN row.n, length(p), nodes(p)[0].k", true},
    // The label beside it has no index.
    {"UNWIND $rows AS row MATCH (a:P {id: row.src}), (q:Q {id: row.dst}) RETURN row.n, a.k, q.k", true},
    // Whatever follows sees the rows the filter would have kept.
    {"UNWIND $rows AS row MATCH (a:P {id: row.src}) WITH row, count(a) AS c RETURN row.n, c", true},
    // An optional match looks its node up the same way; a row whose key
    // finds nothing keeps its nulls, one whose key finds two gives both.
    {"UNWIND $rows AS row OPTIONAL MATCH (a:P {id: row.src}) RETURN row.n, a.k", true},
    {"UNWIND $rows AS row OPTIONAL MATCH (a:P {id: row.src}) WHERE a.k > 0 RETURN row.n, a.k", true},
    {"UNWIND $rows AS row OPTIONAL MATCH (a:P {id: row.src}) OPTIONAL MATCH (b:P {id: row.dst}) "
     "RETURN row.n, a.k, b.k",
     true},
    {"UNWIND $rows AS row OPTIONAL MATCH (a:P {id: row.src}) OPTIONAL MATCH (a)-[:R]->(b) RETURN row.n, a.k, "
     "b.k",
     true},
    {"MATCH (q:Q) OPTIONAL MATCH (a:P {id: q.id + 1}), (b:P {id: a.id}) RETURN q.k, a.k, b.k", true},
    // The optional part's WHERE gives its node the key it would give it
    // written in the node's map, either way round, beside other conjuncts.
    {"UNWIND $rows AS row OPTIONAL MATCH (a:P) WHERE a.id = row.src RETURN row.n, a.k", true},
    {"UNWIND $rows AS row OPTIONAL MATCH (a:P) WHERE row.src = a.id AND a.k > 0 RETURN row.n, a.k", true},
    {"UNWIND $rows AS row OPTIONAL MATCH (a:P) WHERE a.k < 9 AND a.id = row.src AND a.id = row.dst "
     "RETURN row.n, a.k",
     true},
    {"MATCH (q:Q) OPTIONAL MATCH (a:P), (b:Q) WHERE a.id = q.id + 1 AND b.id = a.id RETURN q.k, a.k, b.k",
     true},
    {"UNWIND $rows AS row OPTIONAL MATCH (a:P) WHERE a.id = row.src OPTIONAL MATCH (a)-[:R]->(b) "
     "RETURN row.n, a.k, b.k",
     true},
    // Not looked up per row: a second entry, a hop.
    {"UNWIND $rows AS row MATCH (a:P {id: row.src, k: 0}) RETURN row.n, a.k", false},
    // Nor an equality that is no conjunct of the WHERE, or one over a hop.
    {"UNWIND $rows AS row OPTIONAL MATCH (a:P) WHERE a.id = row.src OR a.k = 0 RETURN row.n, a.k", false},
    {"UNWIND $rows AS row OPTIONAL MATCH (a:P)-[:R]->(b) WHERE a.id = row.src RETURN row.n, a.k, b.k", false},
};

// Whether EXPLAIN names the per-row lookup.
bool shows_seek(core::graph::GraphStore& graph, const std::string& query, const ValueMap& params,
                bool optimize) {
  const executor::QueryResult explained = must_run(graph, "EXPLAIN " + query, params, optimize);
  return explained.plan &&
         executor::value_text(*explained.plan).find("\"NodeIndexSeek\"") != std::string::npos;
}

TEST(RowSeekDifferentialTest, ReadsAgree) {
  core::graph::GraphStore scanned;
  core::graph::GraphStore indexed;
  build(scanned, false);
  build(indexed, true);
  const ValueMap p = params();
  for (const Case& c : kReads) {
    const std::string want = random_queries::sorted_rows_text(must_run(scanned, c.query, p));
    EXPECT_NE(want, "0 rows\n") << c.query;
    for (const bool optimize : {false, true}) {
      EXPECT_EQ(want, random_queries::sorted_rows_text(must_run(indexed, c.query, p, optimize)))
          << c.query << (optimize ? ", optimized" : "");
      EXPECT_EQ(c.seeks, shows_seek(indexed, c.query, p, optimize)) << c.query;
    }
  }
}

// Writes are not optimized: the planner's own choice must hold.
const char* const kWrites[] = {
    "UNWIND $rows AS row MATCH (a:P {id: row.src}) MATCH (b:P {id: row.dst}) CREATE (a)-[:T {n: row.n}]->(b)",
    ("UNWIND $rows AS row MATCH (a:P {id: row.src}), (b:P {id: toInteger(row.pair[1])}) "
     "CREATE (a)-[:T {n: row.n}]->(b)"),
    "UNWIND $rows AS row MATCH (a:P {id: row.src}), (b:Q {id: row.dst}) CREATE (a)-[:T {n: row.n}]->(b)",
    "UNWIND $rows AS row MATCH (a:P {id: row.src}) SET a.seen = coalesce(a.seen, 0) + 1",
    "UNWIND $rows AS row MATCH (a:P {id: row.src}) MERGE (a)-[:T {n: 0}]->(:M {k: a.k})",
};

TEST(RowSeekDifferentialTest, WritesAgree) {
  const ValueMap p = params();
  for (const char* query : kWrites) {
    core::graph::GraphStore scanned;
    core::graph::GraphStore indexed;
    build(scanned, false);
    build(indexed, true);
    const auto want = must_run(scanned, query, p);
    EXPECT_TRUE(shows_seek(indexed, query, p, false)) << query;
    const auto got = must_run(indexed, query, p);
    EXPECT_TRUE(want.stats == got.stats) << query;
    EXPECT_TRUE(want.stats.any()) << query;
    const char* after = "MATCH (a) OPTIONAL MATCH (a)-[t:T]->(b) RETURN a.k, a.seen, t.n, b.k";
    const std::string written = random_queries::sorted_rows_text(must_run(scanned, after));
    EXPECT_EQ(written, random_queries::sorted_rows_text(must_run(indexed, after))) << query;
  }
}

// A key that fails to evaluate fails the query where the filter over the
// scan would have evaluated it (the label has nodes), and gives no rows on
// a label without nodes, where the filter never runs. The compiled filter
// and the evaluator word a division by zero differently; the kind is the
// same.
TEST(RowSeekDifferentialTest, AFailingKeyFailsWhereTheFilterWould) {
  core::graph::GraphStore scanned;
  core::graph::GraphStore indexed;
  build(scanned, false);
  build(indexed, true);
  ASSERT_TRUE(indexed.create_index("nid", "N", "id").has_value());
  for (const char* query : {"UNWIND [1, 2] AS r MATCH (n:P {id: r / 0}) RETURN n.k",
                            "UNWIND [1, 2] AS r MATCH (n:N {id: r / 0}) RETURN n.k",
                            "UNWIND [1, 2] AS r MATCH (n:P {id: r.x}) RETURN n.k",
                            "UNWIND [1, 2] AS r OPTIONAL MATCH (n:P {id: r / 0}) RETURN n.k",
                            "UNWIND [1, 2] AS r OPTIONAL MATCH (n:N {id: r / 0}) RETURN n.k"}) {
    for (const bool optimize : {false, true}) {
      const auto want = executor::run_query(scanned, query, {}, executor::QueryOptions{.optimize = false});
      const auto got = executor::run_query(indexed, query, {}, executor::QueryOptions{.optimize = optimize});
      ASSERT_EQ(want.has_value(), got.has_value()) << query;
      if (want)
        EXPECT_EQ(random_queries::sorted_rows_text(*want), random_queries::sorted_rows_text(*got)) << query;
      else
        EXPECT_EQ(want.error().kind(), got.error().kind()) << query << ": " << got.error().message();
    }
  }
}

}  // namespace
}  // namespace cypher::operators::tests::row_seek_differential_test

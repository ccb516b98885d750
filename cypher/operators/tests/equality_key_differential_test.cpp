// Every road that turns a query's value into a property index key must find
// what a scan finds. The stored values and the probes are the numbers the
// index orders differently from the query's equality (integers against
// floats past 2^53, 0 against -0.0, NaN), strings (one spelled like a
// stored temporal text), booleans and a temporal value. Each road runs over
// a graph with an index on :L(x) and over the same graph without one, where
// only a scan can answer; the rows must be the same.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/graph/store.h"
#include "cypher/executor/run_query.h"
#include "cypher/executor/value_text.h"

namespace cypher::operators::tests::equality_key_differential_test {
namespace {

constexpr int64_t k2To53 = int64_t{1} << 53;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The values stored in x and the probes compared with them.
std::vector<CypherValue> values() {
  return {
      CypherValue(int64_t{0}),
      CypherValue(0.0),
      CypherValue(-0.0),
      CypherValue(int64_t{1}),
      CypherValue(1.0),
      CypherValue(int64_t{-1}),
      CypherValue(0.5),
      CypherValue(k2To53),
      CypherValue(k2To53 + 1),
      CypherValue(-k2To53 - 1),
      CypherValue(9007199254740992.0),
      CypherValue(9007199254740994.0),
      CypherValue(kNaN),
      CypherValue(std::string("a")),
      CypherValue(std::string("1")),
      CypherValue(std::string("")),
      // A damaged temporal tag: stored, it reads back as this string.
      CypherValue(std::string("__cypher_date:nonsense")),
      CypherValue(true),
      CypherValue(false),
  };
}

std::string describe(const CypherValue& v) { return executor::value_text(v); }

executor::QueryResult must_run(core::graph::GraphStore& graph, const std::string& query,
                               const ValueMap& params, bool optimize) {
  auto result = executor::run_query(graph, query, params, executor::QueryOptions{.optimize = optimize});
  EXPECT_TRUE(result.has_value()) << query << ": " << (result ? "" : result.error().message());
  return result ? std::move(*result) : executor::QueryResult{};
}

// Nodes :L {k, x} for every value and a date; each hangs off one (:S) by
// an R.
void build(core::graph::GraphStore& graph, bool indexed) {
  must_run(graph, "CREATE (:S)", {}, false);
  const std::vector<CypherValue> stored = values();
  for (size_t k = 0; k < stored.size(); ++k) {
    ValueMap params;
    params.insert_or_assign("k", CypherValue(static_cast<int64_t>(k)));
    params.insert_or_assign("x", stored[k]);
    must_run(graph, "MATCH (s:S) CREATE (s)-[:R]->(:L {k: $k, x: $x})", params, false);
  }
  must_run(graph, "MATCH (s:S) CREATE (s)-[:R]->(:L {k: 100, x: date('2020-01-02')})", {}, false);
  if (indexed) {
    ASSERT_TRUE(graph.create_index("lx", "L", "x").has_value());
  }
  graph.analyze_statistics({});
}

std::string rows_text(const executor::QueryResult& result) {
  std::vector<std::string> rows;
  for (const executor::Record& record : result.rows) {
    std::string row;
    for (const CypherValue& value : record) row += describe(value) + " | ";
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end());
  std::string text = fmt::format("{} rows\n", rows.size());
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

// The probes: every stored value, the text the date is stored as, and a
// date equal to the stored one.
std::vector<CypherValue> probes(core::graph::GraphStore& graph) {
  std::vector<CypherValue> all = values();
  all.emplace_back(std::string("__cypher_date:2020-01-02"));
  const executor::QueryResult date = must_run(graph, "RETURN date('2020-01-02') AS d", {}, false);
  if (!date.rows.empty()) all.push_back(date.rows[0][0]);
  return all;
}

struct Road {
  const char* name;
  const char* query;
  bool writes;  // runs on a fresh graph each time
};

// The roads that look a value up in the index: the scan the planner and the
// optimizer choose for an equality, MERGE's candidate nodes, the fused
// filter-expand that excludes the nodes an index lists for `<>`, and the
// lookup per incoming row of a node whose value the row gives.
const Road kRoads[] = {
    {"pattern equality", "MATCH (n:L {x: $v}) RETURN n.k AS k", false},
    {"where equality", "MATCH (n:L) WHERE n.x = $v RETURN n.k AS k", false},
    {"where equality, value first", "MATCH (n:L) WHERE $v = n.x RETURN n.k AS k", false},
    {"merge", "MERGE (n:L {x: $v}) RETURN n.k AS k", true},
    {"filter-expand inequality", "MATCH (s:S)-[:R]->(n) WHERE n:L AND n.x <> $v RETURN n.k AS k", false},
    {"filter-expand equality", "MATCH (s:S)-[:R]->(n) WHERE n:L AND n.x = $v RETURN n.k AS k", false},
    {"pattern value from the row", "UNWIND [$v, 7] AS v MATCH (n:L {x: v}) RETURN v, n.k AS k", false},
    {"pattern value computed from the row",
     "WITH {p: [$v]} AS row MATCH (s:S), (n:L {x: row.p[0]}) RETURN n.k AS k", false},
    {"pattern values from the row before a write",
     "UNWIND [$v, $v] AS v MATCH (a:L {x: v}), (b:L {x: v}) CREATE (a)-[:T]->(b) RETURN a.k AS k", true},
};

TEST(EqualityKeyDifferentialTest, IndexedAndScannedAnswersAgree) {
  core::graph::GraphStore scanned_graph;
  core::graph::GraphStore indexed_graph;
  build(scanned_graph, false);
  build(indexed_graph, true);
  const std::vector<CypherValue> all = probes(scanned_graph);
  ASSERT_EQ(all.size(), values().size() + 2);
  size_t compared = 0;
  for (const Road& road : kRoads) {
    for (const CypherValue& v : all) {
      ValueMap params;
      params.insert_or_assign("v", v);
      for (const bool optimize : {false, true}) {
        std::string want;
        std::string got;
        if (road.writes) {
          core::graph::GraphStore scanned;
          core::graph::GraphStore indexed;
          build(scanned, false);
          build(indexed, true);
          want = rows_text(must_run(scanned, road.query, params, optimize));
          got = rows_text(must_run(indexed, road.query, params, optimize));
        } else {
          want = rows_text(must_run(scanned_graph, road.query, params, false));
          got = rows_text(must_run(indexed_graph, road.query, params, optimize));
        }
        EXPECT_EQ(want, got) << road.name << " with $v = " << describe(v)
                             << (optimize ? ", optimized" : ", as planned");
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, std::size(kRoads) * all.size() * 2);
}

}  // namespace
}  // namespace cypher::operators::tests::equality_key_differential_test

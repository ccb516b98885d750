// The optimizer never changes an answer: every query here runs with the
// optimizer off and on over the same random graph (mixed property types,
// self-loops, two indexes, statistics) and must give the same rows (as a
// multiset) or the same kind of error. A table covers each rewrite; a small
// generator adds random MATCH / WHERE / RETURN queries.
//
// A query that meets a plan kind without an operator fails with "... is
// not supported yet" on either side and is not compared; every test checks
// that it compared all of its queries, so none can pass comparing nothing.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/graph/store.h"
#include "core/platform/sanitizers.h"
#include "cypher/executor/run_query.h"
#include "cypher/tests/random_queries.h"

namespace cypher::optimizer::tests::optimizer_differential_test {
namespace {

using core::PropertyMap;
using core::PropertyValue;

using random_queries::Dice;

// Values of x: integers, floats equal to integers, large integers and floats
// around 2^53, strings, booleans and NaN, or nothing.
PropertyValue x_value(Dice& dice) {
  switch (dice.roll(12)) {
    case 0:
      return PropertyValue(1.0);
    case 1:
      return PropertyValue(2.5);
    case 2:
      return PropertyValue(int64_t{9007199254740993});
    case 3:
      return PropertyValue(9007199254740992.0);
    case 4:
      return PropertyValue(dice.chance(50) ? "a" : "b");
    case 5:
      return PropertyValue(dice.chance(50));
    case 6:
      return PropertyValue(std::numeric_limits<double>::quiet_NaN());
    case 7:
      return PropertyValue(-1);
    default:
      return PropertyValue(static_cast<int64_t>(dice.roll(4)));
  }
}

void build_graph(core::graph::GraphStore& graph, uint64_t seed, bool indexed) {
  Dice dice(seed);
  const size_t nodes = 60;
  std::vector<core::NodeId> ids;
  for (size_t i = 0; i < nodes; ++i) {
    std::vector<std::string_view> labels;
    for (const char* label : {"A", "B", "C"})
      if (dice.chance(40)) labels.push_back(label);
    PropertyMap props;
    if (!dice.chance(15)) props.set("x", x_value(dice));
    if (!dice.chance(20)) props.set("y", PropertyValue(static_cast<int64_t>(dice.roll(4))));
    props.set("name", PropertyValue(fmt::format("n{}", i % 7)));
    ids.push_back(*graph.create_node(labels, std::move(props)));
  }
  for (size_t i = 0; i < 150; ++i) {
    const core::NodeId from = ids[dice.roll(nodes)];
    // Some self-loops.
    const core::NodeId to = dice.chance(5) ? from : ids[dice.roll(nodes)];
    PropertyMap props;
    if (dice.chance(50)) props.set("w", PropertyValue(static_cast<int64_t>(dice.roll(3))));
    ASSERT_TRUE(graph.create_edge(from, to, dice.chance(60) ? "T" : "U", std::move(props)).has_value());
  }
  if (indexed) {
    ASSERT_TRUE(graph.create_index("ax", "A", "x").has_value());
    ASSERT_TRUE(graph.create_index("by", "B", "y").has_value());
  }
  graph.analyze_statistics({});
}

struct Outcome {
  bool unsupported = false;
  std::string text;  // sorted rows, or the error's kind
};

Outcome run(core::graph::GraphStore& graph, const std::string& query, bool optimize) {
  ValueMap params;
  params.insert_or_assign("p", CypherValue(int64_t{2}));
  auto result = executor::run_query(graph, query, params, executor::QueryOptions{.optimize = optimize});
  if (!result) {
    const std::string message = result.error().message();
    if (message.find("is not supported yet") != std::string::npos) return Outcome{true, message};
    return Outcome{false, fmt::format("error {}", kind_info(result.error().kind()).name)};
  }
  return Outcome{false, random_queries::sorted_rows_text(*result)};
}

// Compares both runs; answers whether the query was compared.
bool same_answer(core::graph::GraphStore& graph, const std::string& query) {
  const Outcome off = run(graph, query, false);
  const Outcome on = run(graph, query, true);
  if (off.unsupported || on.unsupported) return false;
  EXPECT_EQ(off.text, on.text) << query;
  return true;
}

// Every query of a list must run both ways: one the engine refuses as not
// supported would otherwise pass while comparing nothing.
void compare_all(core::graph::GraphStore& graph, const std::vector<const char*>& queries) {
  size_t compared = 0;
  for (const char* query : queries) compared += same_answer(graph, query) ? 1 : 0;
  EXPECT_EQ(compared, queries.size());
}

// Index scans against the label scan and filter they replace: keys of
// other kinds, NaN, integers against floats beyond 2^53, the value on
// either side.
TEST(OptimizerDifferentialTest, IndexScansKeepTheRows) {
  core::graph::GraphStore graph;
  build_graph(graph, 7, true);
  const std::vector<const char*> queries = {
      "MATCH (n:A) WHERE n.x = 1 RETURN id(n) AS i",
      "MATCH (n:A) WHERE 1 = n.x RETURN id(n) AS i",
      "MATCH (n:A) WHERE n.x < 3 RETURN id(n) AS i",
      "MATCH (n:A) WHERE n.x < 0 RETURN id(n) AS i",
      "MATCH (n:A) WHERE n.x >= 2.5 RETURN id(n) AS i",
      "MATCH (n:A) WHERE 2 > n.x RETURN id(n) AS i",
      "MATCH (n:A) WHERE n.x <= 'a' RETURN id(n) AS i",
      "MATCH (n:A) WHERE n.x = 9007199254740993 RETURN id(n) AS i",
      "MATCH (n:A) WHERE n.x = 9007199254740992.0 RETURN id(n) AS i",
      "MATCH (n:A) WHERE n.x > 9007199254740992 RETURN id(n) AS i",
      "MATCH (n:A) WHERE n.x = true RETURN id(n) AS i",
      "MATCH (n:A) WHERE n.x = null RETURN id(n) AS i",
      "MATCH (n:B) WHERE n.y = $p RETURN id(n) AS i",
      "MATCH (n:B) WHERE n.y > $p RETURN id(n) AS i",
      "MATCH (a:A), (b:B) WHERE a.x < 2.5 AND b.y = 1 RETURN id(a) AS a, id(b) AS b",
  };
  compare_all(graph, queries);
}

TEST(OptimizerDifferentialTest, RewritesKeepTheRows) {
  core::graph::GraphStore graph;
  build_graph(graph, 7, false);
  const std::vector<const char*> queries = {
      "MATCH (n:A {x: 1}) RETURN id(n) AS i",
      // Filters moved and merged.
      "MATCH (a)-[r]->(b) WHERE a.y = 1 AND b.y = 2 AND r.w = 1 RETURN id(a) AS a, id(r) AS r, id(b) AS b",
      "MATCH (a:A), (b:B) WHERE a.y = 1 AND b.y = 2 RETURN id(a) AS a, id(b) AS b",
      "MATCH (a)-->(b) WHERE 1 = 1 AND a.name = 'n1' RETURN id(a) AS a, id(b) AS b",
      "MATCH (a:A)-[r:T]->(b:B)-->(c:C) WHERE a.y = 1 AND r.w = 1 RETURN id(a) AS a, id(b) AS b, id(c) AS c",
      // Scan fusion.
      "MATCH (n) RETURN n.name AS name",
      "MATCH (n) WHERE n.y = 1 RETURN DISTINCT n.name AS name",
      "MATCH (n) RETURN n",
      // Reversed chains.
      "MATCH (a:A)-[r:T]->(b:B) WHERE b.y = 2 RETURN id(a) AS a, id(r) AS r, id(b) AS b",
      "MATCH (a)-[r1]->(x)-[r2:T]->(b:C) WHERE b.name = 'n3' RETURN id(a) AS a, id(x) AS x, id(b) AS b",
      "MATCH (a:A)<-[:U]-(b:C:B) RETURN id(a) AS a, id(b) AS b",
      "MATCH (a:A)-[r1]->(b)-[r2]->(a) RETURN id(a) AS a, id(r1) AS r1, id(r2) AS r2",
      // Distinct traversals.
      "MATCH (a:A)-[:T*1..3]->(b) RETURN DISTINCT id(b) AS b",
      "MATCH (a:A)-[:T*0..2]->(b) RETURN DISTINCT b.name AS b",
      "MATCH (a:A)-[:T]->(b)-[:T]->(c) RETURN DISTINCT c.name AS c",
      "MATCH (a)-[:T]->(b)-[:T]->(c:B) WHERE c.y > 0 RETURN DISTINCT id(c) AS c",
      "MATCH (a:C)<-[:U]-(b)<-[:U]-(c) RETURN DISTINCT id(c) AS c",
      // Hash joins: 1 equals 1.0, null equals nothing.
      "MATCH (a:A), (b:B) WHERE a.x = b.y RETURN id(a) AS a, id(b) AS b",
      "MATCH (a:A), (b:B) WHERE b.y = a.x AND a.name <> b.name RETURN id(a) AS a, id(b) AS b",
      "MATCH (a:C), (b:C) WHERE a.x = b.x AND a.y = b.y RETURN id(a) AS a, id(b) AS b",
      // Join ordering.
      "MATCH (a:A), (b:B), (c:C) WHERE a.y < b.y AND b.y < c.y RETURN id(a) AS a, id(b) AS b, id(c) AS c",
      "MATCH (a:A), (b:B), (c:C) WHERE a.name = c.name AND b.y = 1 RETURN id(a) AS a, id(b) AS b, id(c) AS c",
      "MATCH (a:C), (b:C)-[:T]->(d) WHERE a.y = d.y RETURN id(a) AS a, id(b) AS b, id(d) AS d",
  };
  compare_all(graph, queries);
}

// A random pattern of one to `max_parts` parts of fewer than `hop_bound`
// hops each over the random graph, its node and relationship names added
// to `nodes` and `rels`; a part may start at a node named before (one of
// `nodes` as given, or of an earlier part).
std::string random_pattern(Dice& dice, std::vector<std::string>& nodes, std::vector<std::string>& rels,
                           size_t max_parts, size_t hop_bound) {
  const std::vector<std::string> labels = {"", ":A", ":B", ":C"};
  const std::vector<std::string> types = {"", ":T", ":U"};
  std::string pattern;
  const size_t parts = 1 + dice.roll(max_parts);
  for (size_t p = 0; p < parts; ++p) {
    if (p > 0) pattern += ", ";
    // Later parts sometimes start at a node of an earlier one.
    const bool reuse = !nodes.empty() && dice.chance(30);
    std::string start = reuse ? dice.pick(nodes) : fmt::format("n{}", nodes.size());
    // Products of unlabelled parts grow too large for a test.
    const std::string start_label = reuse ? "" : (parts > 1 ? labels[1 + dice.roll(3)] : dice.pick(labels));
    if (!reuse) nodes.push_back(start);
    pattern += "(" + start + start_label + ")";
    const size_t hops = dice.roll(hop_bound);
    for (size_t h = 0; h < hops; ++h) {
      const std::string rel = fmt::format("r{}", rels.size());
      rels.push_back(rel);
      const std::string to = fmt::format("n{}", nodes.size());
      nodes.push_back(to);
      const std::string detail = rel + dice.pick(types);
      switch (dice.roll(3)) {
        case 0:
          pattern += "-[" + detail + "]->";
          break;
        case 1:
          pattern += "<-[" + detail + "]-";
          break;
        default:
          pattern += "-[" + detail + "]-";
          break;
      }
      pattern += "(" + to + dice.pick(labels) + ")";
    }
  }
  return pattern;
}

// Up to three random conjuncts over the names, as a WHERE (or nothing).
std::string random_where(Dice& dice, const std::vector<std::string>& nodes,
                         const std::vector<std::string>& rels) {
  const std::vector<std::string> labels = {"", ":A", ":B", ":C"};
  std::vector<std::string> conjuncts;
  const size_t count = dice.roll(4);
  for (size_t i = 0; i < count; ++i) {
    const std::string v = dice.pick(nodes);
    const std::string w = dice.pick(nodes);
    switch (dice.roll(9)) {
      case 0:
        conjuncts.push_back(
            fmt::format("{}.x = {}", v, dice.pick(std::vector<std::string>{"1", "1.0", "'a'", "2"})));
        break;
      case 1:
        conjuncts.push_back(
            fmt::format("{}.x < {}", v, dice.pick(std::vector<std::string>{"2", "2.5", "'b'", "0"})));
        break;
      case 2:
        conjuncts.push_back(fmt::format("{}.y >= {}", v, dice.roll(4)));
        break;
      case 3:
        conjuncts.push_back(fmt::format("{}{}", v, labels[1 + dice.roll(3)]));
        break;
      case 4:
        conjuncts.push_back(fmt::format("{}.name = {}.name", v, w));
        break;
      case 5:
        conjuncts.push_back(fmt::format("{}.y = {}.y", v, w));
        break;
      case 6:
        conjuncts.push_back(fmt::format("NOT {}.y = 1", v));
        break;
      case 7:
        conjuncts.push_back(fmt::format("{}.x IS NULL", v));
        break;
      default:
        if (!rels.empty()) conjuncts.push_back(fmt::format("{}.w = {}", dice.pick(rels), dice.roll(3)));
        break;
    }
  }
  std::string where;
  for (size_t i = 0; i < conjuncts.size(); ++i) where += (i == 0 ? " WHERE " : " AND ") + conjuncts[i];
  return where;
}

std::string ids_of(const std::vector<std::string>& nodes) {
  std::string out;
  for (size_t i = 0; i < nodes.size(); ++i) out += fmt::format("{}id({}) AS c{}", i ? ", " : "", nodes[i], i);
  return out;
}

// A random pattern of one to three parts over the random graph, random
// conjuncts over its names, and a random projection.
std::string random_query(Dice& dice) {
  std::vector<std::string> nodes;
  std::vector<std::string> rels;
  std::string query = "MATCH " + random_pattern(dice, nodes, rels, 3, 3);
  query += random_where(dice, nodes, rels);
  if (dice.chance(30)) return query + " RETURN DISTINCT " + dice.pick(nodes) + ".name AS v";
  return query + " RETURN " + ids_of(nodes);
}

// A few labelled nodes, then for each an optional pattern of one or two
// parts that may start at it, with random conjuncts: the optimizer
// reorders, joins and gives index scans to the optional pattern as to any
// other.
std::string random_optional_query(Dice& dice) {
  const std::vector<std::string> labels = {":A", ":B", ":C"};
  std::vector<std::string> nodes{"s"};
  std::vector<std::string> rels;
  std::string query =
      fmt::format("MATCH (s{}) WHERE s.y = {} OPTIONAL MATCH ", dice.pick(labels), dice.roll(4));
  query += random_pattern(dice, nodes, rels, 2, 2);
  query += random_where(dice, nodes, rels);
  return query + " RETURN " + ids_of(nodes);
}

TEST(OptimizerDifferentialTest, RandomQueriesKeepTheRows) {
  core::graph::GraphStore graph;
  build_graph(graph, 11, false);
  Dice dice(2026);
  size_t compared = 0;
  // The sanitized suite looks for memory faults in fewer queries; the
  // optimised one compares them all.
  const size_t total = core::platform::kSanitized ? 60 : 150;
  for (size_t i = 0; i < total; ++i) compared += same_answer(graph, random_query(dice)) ? 1 : 0;
  // The seed is fixed, and every query it draws runs today.
  EXPECT_EQ(compared, total);
}

// Optional patterns, with and without the indexes the optimizer turns
// their label scans into: several parts (products and hash joins, index
// scans under them), reversed chains, parts bound before. Every one runs,
// whatever shape the optimizer gives the optional pattern.
TEST(OptimizerDifferentialTest, OptionalPatternsKeepTheRows) {
  const std::vector<const char*> tabled = {
      "MATCH (s:C) OPTIONAL MATCH (b:A), (r:A {x: 1}) RETURN id(s) AS s, id(b) AS b, id(r) AS r",
      "MATCH (s:C) OPTIONAL MATCH (r:B) WHERE r.y > 1 RETURN id(s) AS s, id(r) AS r",
      "MATCH (s:C) OPTIONAL MATCH (r:A), (q:B) WHERE r.x < 2 AND q.y = $p RETURN id(s) AS s, id(r) AS r, "
      "id(q) AS q",
      "MATCH (s:C) OPTIONAL MATCH (s)-[t]->(m), (r:A) WHERE r.x = 1 AND m.y = r.y "
      "RETURN id(s) AS s, id(m) AS m, id(r) AS r",
      "MATCH (s:C) OPTIONAL MATCH (r:B {y: $p})-[e]->(m), (q:A {x: 2}) RETURN id(s) AS s, id(m) AS m, id(q) "
      "AS q",
      "MATCH (s:A) OPTIONAL MATCH (s)-[t:T]->(m:B) WHERE m.y = 2 RETURN id(s) AS s, id(m) AS m",
      "MATCH (s:B) OPTIONAL MATCH (s)-[t]-(m), (m)-[u]->(k:A) WHERE k.x >= 1 RETURN id(s) AS s, id(k) AS k",
      "OPTIONAL MATCH (a:A {x: 2}), (b:B) WHERE b.y < 2 RETURN id(a) AS a, id(b) AS b",
      "OPTIONAL MATCH (a:A {x: 'nothing'}), (b:B) RETURN id(a) AS a, id(b) AS b",
  };
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "no indexes");
    core::graph::GraphStore graph;
    build_graph(graph, 13, indexed);
    compare_all(graph, tabled);
    Dice dice(88);
    size_t compared = 0;
    const size_t total = 80;
    for (size_t i = 0; i < total; ++i) compared += same_answer(graph, random_optional_query(dice)) ? 1 : 0;
    EXPECT_EQ(compared, total);
  }
}

}  // namespace
}  // namespace cypher::optimizer::tests::optimizer_differential_test

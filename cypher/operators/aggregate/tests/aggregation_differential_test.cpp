// One answer on every path: a table of aggregating queries over random
// graphs, each aggregation computed by the batched column path and by the
// general path (its input drained and grouped row by row), which must give
// the same rows in the same order, or the same error. The graphs hold
// well-typed properties, properties of every stored kind mixed at random
// (strings under sums, NaN, -0.0, 2^63, lists, bytes, tagged temporal
// texts), and integer columns that turn into floats or texts only in a
// later block. Where the batched path steps aside (a value it cannot
// answer), the general path must fail.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/graph/store.h"
#include "core/tx/tx_manager.h"
#include "cypher/executor/query_scope.h"
#include "cypher/executor/run_query.h"
#include "cypher/executor/value_text.h"
#include "cypher/executor/variable_slots.h"
#include "cypher/operators/aggregate/batch_plan.h"
#include "cypher/operators/aggregate/eager_aggregation.h"
#include "cypher/operators/aggregate/fast_aggregate.h"
#include "cypher/operators/aggregate/tests/aggregation_of.h"

namespace cypher::operators::aggregate::tests::aggregation_differential_test {
namespace {

using core::PropertyValue;
using planner::LogicalPlan;

enum class Typing { Well, Ill, LateSurprise };

struct Shape {
  const char* name;
  size_t nodes;
  Typing typing;
  uint64_t seed;
};

const Shape kShapes[] = {
    {"empty", 0, Typing::Well, 1},
    {"one node", 1, Typing::Ill, 2},
    {"well typed, one block", 1024, Typing::Well, 3},
    {"well typed, one block and one", 1025, Typing::Well, 4},
    {"well typed, three blocks", 2600, Typing::Well, 5},
    {"ill typed", 300, Typing::Ill, 6},
    {"ill typed, two blocks", 1500, Typing::Ill, 7},
    {"ill typed, other seed", 700, Typing::Ill, 8},
    {"integers, then a surprise", 2100, Typing::LateSurprise, 9},
};

// Every stored kind, with the edges of numbers and texts.
PropertyValue odd_value(std::mt19937_64& rng) {
  const PropertyValue pool[] = {
      int64_t{0},
      int64_t{1},
      int64_t{-7},
      std::numeric_limits<int64_t>::max(),
      std::numeric_limits<int64_t>::min(),
      int64_t{9007199254740993},
      1.0,
      -0.0,
      0.0,
      2.5,
      std::nan(""),
      std::numeric_limits<double>::infinity(),
      9223372036854775808.0,
      9007199254740992.0,
      "a",
      "B",
      "",
      "__cypher_date:2020-01-01",
      "__cypher_date:not a date",
      true,
      false,
      core::PropertyList{PropertyValue(int64_t{1})},
      core::PropertyList{PropertyValue(1.0)},
      core::PropertyBytes{1, 2},
      core::PropertyMap({{"a", PropertyValue(int64_t{1})}}),
      core::Point2D{1.0, 2.0, 7203},
      core::DateTimeValue{5},
      core::DurationValue{7},
      core::PropertyVector{1.5F},
  };
  return pool[rng() % std::size(pool)];
}

core::graph::GraphStore random_graph(const Shape& shape) {
  std::mt19937_64 rng(shape.seed);
  core::graph::GraphStore store;
  for (size_t i = 0; i < shape.nodes; ++i) {
    std::vector<std::string_view> labels;
    if (rng() % 3 != 0) labels.push_back("A");
    if (rng() % 2 == 0) labels.push_back("B");
    // P on every node, or on all but the last: a label test every node
    // passes is not made, one that a single node fails is.
    if (shape.seed % 2 == 0 || i + 1 != shape.nodes) labels.push_back("P");
    std::vector<core::PropertyMap::Entry> props;
    auto maybe = [&](const char* key, PropertyValue value) {
      if (rng() % 8 != 0) props.emplace_back(key, std::move(value));
    };
    switch (shape.typing) {
      case Typing::Well:
        maybe("k", static_cast<int64_t>(rng() % 5));
        maybe("x", static_cast<int64_t>(rng() % 2001) - 1000);
        maybe("f", static_cast<double>(rng() % 100000) / 1000.0);
        // Texts of one and of several bytes per character.
        maybe("g", std::string(std::array{"a", "b", "Zürich", "ß"}[rng() % 4]));
        break;
      case Typing::Ill:
        for (const char* key : {"k", "x", "f", "g"}) maybe(key, odd_value(rng));
        break;
      case Typing::LateSurprise: {
        const bool late = i + 50 > shape.nodes;
        props.emplace_back("k", static_cast<int64_t>(i % 4));
        props.emplace_back("x",
                           late && i % 7 == 0 ? PropertyValue(0.25) : PropertyValue(static_cast<int64_t>(i)));
        props.emplace_back(
            "f", late && i % 11 == 0 ? PropertyValue(true) : PropertyValue(static_cast<int64_t>(i % 9)));
        props.emplace_back(
            "g", late && i % 13 == 0 ? PropertyValue(2.0) : PropertyValue(static_cast<int64_t>(i % 3)));
        break;
      }
    }
    EXPECT_TRUE(store.create_node(labels, core::PropertyMap(std::move(props))).has_value());
  }
  return store;
}

const char* const kQueries[] = {
    ("MATCH (n) RETURN count(*) AS c, count(n) AS cn, count(n.x) AS cx, sum(n.x) AS s, avg(n.x) AS a, "
     "min(n.x) AS lo, max(n.x) AS hi"),
    "MATCH (n:A) RETURN min(n.f) AS lo, max(n.f) AS hi, sum(n.f) AS s, avg(n.f) AS a, count(n.f) AS c",
    "MATCH (n) RETURN sum(n.k) AS s, avg(n.k) AS a, min(n.g) AS lo, max(n.g) AS hi",
    "MATCH (n) RETURN n.k AS k, count(*) AS c, sum(n.x) AS s, min(n.g) AS lo, max(n.x) AS hi",
    "MATCH (n) RETURN n.x AS x, count(*) AS c",
    "MATCH (n) RETURN n.g AS g, count(n.f) AS c, avg(n.f) AS a",
    "MATCH (n) RETURN n.g AS g, count(*) AS c, avg(n.x) AS a ORDER BY c DESC, g LIMIT 3",
    "MATCH (n:A) RETURN n.g AS g, sum(n.k) AS s, max(n.f) AS m, count(n.x) AS c",
    "MATCH (n:B) RETURN n.g AS g, n.k AS k, avg(n.f) AS a, count(n.f) AS c",
    "MATCH (n) RETURN n.f AS f, n.x AS x, max(n.g) AS m, min(n.k) AS lo",
    "MATCH (n) RETURN n.k AS a, n.k AS b, count(*) AS c",
    "MATCH (n:B) WHERE n.k > 1 RETURN count(*) AS c, sum(n.k) AS s",
    "MATCH (n) WHERE n.x > 0 RETURN n.k AS k, min(n.x) AS lo, max(n.f) AS hi",
    "MATCH (n) WHERE n.k / 0 > 1 RETURN count(*) AS c",
    "MATCH (n) WHERE n.g RETURN n.k AS k, count(*) AS c",
    "MATCH (n) RETURN n.never AS k, count(n.never) AS c, sum(n.never) AS s, max(n.never) AS m",
    "MATCH (n:Missing) RETURN count(*) AS c, avg(n.x) AS a",
    "MATCH (n:Missing) RETURN n.k AS k, count(*) AS c",
    "MATCH (n) RETURN n.k AS k, count(*) AS c ORDER BY c DESC, k",
    "MATCH (n) WITH n.g AS g, sum(n.x) AS s WHERE s > 0 RETURN g, s",
};

// The aggregation node of a plan: the top one on the chain of single
// inputs.
struct Answer {
  std::vector<std::string> rows;
  std::optional<std::string> error;
  bool operator==(const Answer&) const = default;
};

Answer answer_of(const QueryExpected<std::vector<frame::Frame>>& rows) {
  if (!rows)
    return Answer{{}, fmt::format("{}: {}", kind_info(rows.error().kind()).name, rows.error().message())};
  Answer answer;
  for (const frame::Frame& row : *rows) {
    std::string text;
    for (const frame::FrameValue& cell : row.cells()) text += executor::value_text(cell.to_value()) + " | ";
    answer.rows.push_back(std::move(text));
  }
  return answer;
}

// How often the path under test answered, and how often it stepped aside.
struct Tally {
  size_t answered = 0;
  size_t stepped_aside = 0;
};

using Path = BatchOutcome (*)(const LogicalPlan::EagerAggregation&, core::graph::GraphAccess&,
                              const operators::ExecContext&);

// Runs the aggregation of `query` through `path` and through the general
// path, with and without the optimizer, and compares. A path steps aside
// only where the general path fails.
void compare(core::graph::GraphAccess& graph, const char* query, Path path, Tally& tally) {
  for (bool optimize : {false, true}) {
    SCOPED_TRACE(fmt::format("{} / optimizer {}", query, optimize ? "on" : "off"));
    executor::QueryScope scope(ValueMap{});
    auto planned = executor::plan_query(graph, query, executor::QueryOptions{.optimize = optimize});
    ASSERT_TRUE(planned.has_value()) << planned.error().message();
    const LogicalPlan::EagerAggregation* node = aggregation_of(planned->plan);
    ASSERT_NE(node, nullptr);
    operators::ExecContext ctx;
    executor::collect_variable_slots(planned->plan, ctx);

    const Answer general = answer_of(aggregate_generally(*node, graph, ctx));
    BatchOutcome outcome = path(*node, graph, ctx);
    if (outcome && !*outcome) {
      ++tally.stepped_aside;
      continue;
    }
    ++tally.answered;
    const Answer got =
        outcome ? answer_of(std::move(**outcome)) : answer_of(std::unexpected(outcome.error()));
    EXPECT_EQ(got, general);
  }
}

BatchOutcome batched_path(const LogicalPlan::EagerAggregation& node, core::graph::GraphAccess& graph,
                          const operators::ExecContext& ctx) {
  EXPECT_TRUE(match_batch_plan(node).has_value());
  BatchOutcome outcome = aggregate_batched(node, graph, ctx);
  // Only a value the general path refuses sends the batched path aside.
  if (outcome && !*outcome) {
    EXPECT_FALSE(aggregate_generally(node, graph, ctx).has_value());
  }
  return outcome;
}

TEST(AggregationDifferential, BatchedPathGivesTheGeneralPathsAnswer) {
  Tally tally;
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    core::graph::GraphStore graph = random_graph(shape);
    for (const char* query : kQueries) compare(graph, query, batched_path, tally);
  }
  // Neither side of the table is vacuous.
  EXPECT_GT(tally.answered, 200u);
  EXPECT_GT(tally.stepped_aside, 5u);
}

// Relationships of types T and U between random nodes of a graph above,
// loops and parallel relationships among them, with a property w of any
// kind on some.
void add_relationships(core::graph::GraphStore& graph, size_t nodes, uint64_t seed) {
  if (nodes == 0) return;
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < nodes * 2; ++i) {
    const core::NodeId a{rng() % nodes};
    const core::NodeId b = rng() % 10 == 0 ? a : core::NodeId{rng() % nodes};
    std::vector<core::PropertyMap::Entry> props;
    if (rng() % 3 != 0)
      props.emplace_back("w",
                         rng() % 2 == 0 ? PropertyValue(static_cast<int64_t>(rng() % 4)) : odd_value(rng));
    EXPECT_TRUE(
        graph.create_edge(a, b, rng() % 3 == 0 ? "U" : "T", core::PropertyMap(std::move(props))).has_value());
  }
}

const char* const kExpandQueries[] = {
    "MATCH (a)-[r]->(b) RETURN count(*) AS c, count(DISTINCT b) AS d, sum(b.x) AS s, avg(b.x) AS av, "
    "min(a.f) AS lo, max(b.g) AS hi",
    "MATCH (a:A)-[r:T]->(b) RETURN a.k AS k, count(*) AS c, collect(b.x) AS xs, count(b) AS cb",
    "MATCH (a)-[r:T|U]-(b) RETURN b.k AS k, count(r) AS c, count(DISTINCT r.w) AS dw",
    "MATCH (a)-[:T|T]->(b) RETURN count(*) AS c",
    "MATCH (a)--(b) RETURN count(*) AS c, collect(b) AS bs",
    "MATCH (a)-[r]->(b) WHERE b.x > 0 AND a <> b RETURN a.k AS k, count(*) AS c, min(DISTINCT b.f) AS m",
    "MATCH (a)-[r]->(b) WHERE b.k / 0 > 1 RETURN count(*) AS c",
    "MATCH (a)-[r]->(b:B) WHERE r.w > 1 RETURN b.g AS g, count(*) AS c, max(a.x) AS m",
    "MATCH (a)-[r1]->(m)-[r2]->(c) RETURN count(*) AS c",
    "MATCH (a)-[r1]->(m)<-[r2]-(c) RETURN count(*) AS c, count(c) AS cc",
    "MATCH (a)-[r1]-(m)-[r2]-(c) RETURN c.k AS k, count(*) AS n",
    "MATCH (a)<-[:T]-(m)-[:U]-(c:B) RETURN c.g AS g, count(*) AS n",
    "MATCH (a:A)-[:T]->(m)-[:U]->(c:B:A) RETURN count(*) AS n",
    "MATCH (a)-->(m)-->(a) RETURN count(*) AS n",
    "MATCH (a)-->(m)-->(c) RETURN m.k AS k, count(*) AS n, sum(c.x) AS s",
    "MATCH (a)-[r]->(b) RETURN a.x AS x, count(*) AS c ORDER BY c DESC",
    "MATCH (a:A)-[r]->(b) RETURN sum(b.g) AS s",
    "MATCH (a)-[r:Nope]->(b) RETURN count(*) AS c, max(b.x) AS m",
    "MATCH (a)-[r:Nope]->(b) RETURN a.k AS k, count(*) AS c",
    "MATCH (a)-[r]->(b) RETURN a.k AS k, sum(b.x) + max(a.x) AS s, sum(b.x) / min(b.k) AS q, "
    "max(b.f) * min(DISTINCT a.f) AS p, sum(b.x) - sum(a.x) AS d",
    "MATCH (a)-[r:T]->(b:A:B) RETURN count(*) AS c, sum(b.x) AS s",
    "MATCH (a)-[r]-(b:A) WHERE b.x > 0 RETURN b.k AS k, count(*) AS c, collect(a.k) AS ks",
    "MATCH (a)-[r]->(b:B) WHERE b:A RETURN count(*) AS c, count(DISTINCT b) AS d",
    "MATCH (a)-[r]->(b:Nope) RETURN count(*) AS c, collect(b) AS bs, sum(b.x) / max(b.x) AS q",
    "MATCH (a)-[r]->(b:Nope) RETURN a.k AS k, count(*) AS c",
    "MATCH (a:B)-[r]->(b) WHERE a.k > 1 RETURN r.w AS w, count(*) AS c, collect(a) AS xs",
    "MATCH (a)-[r1]->(m)-[r2]->(c) RETURN count(r1) AS c1, count(m) AS cm, collect(a.k) AS ks",
    "MATCH (a)-[r1]->(b)-[r2]->(c)-[r3]->(d) RETURN count(*) AS c, count(DISTINCT d) AS dd",
    "MATCH (a)-[r1]->(m)-[r2]->(c:A) RETURN c.k AS k, count(c) AS n",
    // Counts only: relationships counted per row without being listed.
    "MATCH ()-[r:T]->() RETURN count(*) AS c",
    "MATCH (a)-[r]-(b) RETURN count(*) AS c, count(r) AS cr",
    "MATCH (a:A)<-[r:U]-(b) RETURN count(b) AS c",
    "MATCH (a)-[r]->(a) RETURN count(*) AS c",
    "MATCH (a)-[r]-(a) RETURN count(*) AS c, collect(a.k) AS ks",
    "MATCH (:P)-[r:T]->(:P) RETURN count(r) AS c",
    "MATCH (a)<-[r]-(b:P:A) RETURN count(*) AS c, sum(b.x) AS s",
    "MATCH (a:P)<-[r:U]-(b:P) RETURN count(*) AS c, count(r) AS cr",
    "MATCH (a)-[r]->(b) RETURN count(r) AS c",
    "MATCH (a:A)-[r:T]->(b) RETURN count(*) AS c",
    "MATCH (a:P)-[r:Nope]->(b) RETURN count(*) AS c",
};

TEST(AggregationDifferential, FastPathGivesTheGeneralPathsAnswer) {
  Tally tally;
  for (const Shape& shape : kShapes) {
    if (shape.nodes > 1100) continue;  // the general path builds every row
    SCOPED_TRACE(shape.name);
    core::graph::GraphStore graph = random_graph(shape);
    add_relationships(graph, shape.nodes, shape.seed * 31);
    for (const char* query : kExpandQueries) compare(graph, query, fast_aggregate, tally);
  }
  EXPECT_GT(tally.answered, 150u);
  EXPECT_GT(tally.stepped_aside, 5u);
}

// Counts of one hop that the kept totals answer, read by transactions
// whose snapshot is older than later commits (relationships created and
// deleted since, one transaction rolled back) and by one that sees them.
TEST(AggregationDifferential, FastPathGivesTheGeneralPathsAnswerAsOfASnapshot) {
  const char* const queries[] = {
      "MATCH (:P)-[r:T]->(:P) RETURN count(r) AS c",
      "MATCH ()<-[r:U]-() RETURN count(*) AS c",
      "MATCH (a)-[r]->(b) RETURN count(*) AS c",
      "MATCH (a:P)-[r:T]->(b) RETURN count(*) AS c",
  };
  // Every node carries P (an even seed): the totals answer the first query.
  const Shape& shape = kShapes[3];
  core::graph::GraphStore store = random_graph(shape);
  add_relationships(store, shape.nodes, 11);
  core::tx::TxManager manager(std::move(store));
  std::vector<core::tx::ReadTx> readers;
  std::mt19937_64 rng(12);
  for (int round = 0; round < 4; ++round) {
    auto reader = manager.begin_read();
    ASSERT_TRUE(reader.has_value());
    readers.push_back(std::move(*reader));
    core::tx::WriteTx tx = manager.begin_write();
    const uint64_t nodes = shape.nodes;
    for (int k = 0; k < 40; ++k) {
      const core::NodeId a{rng() % nodes}, b{rng() % nodes};
      ASSERT_TRUE(tx.create_edge(a, b, rng() % 2 == 0 ? "T" : "U", {}).has_value());
    }
    std::vector<core::EdgeId> ids = tx.all_edge_ids();
    for (int k = 0; k < 30 && !ids.empty(); ++k) {
      const size_t at = rng() % ids.size();
      ASSERT_TRUE(tx.delete_edge(ids[at]).has_value());
      ids.erase(ids.begin() + static_cast<ptrdiff_t>(at));
    }
    if (round != 2) tx.commit();  // else dropped: rolled back
  }
  auto now = manager.begin_read();
  ASSERT_TRUE(now.has_value());
  readers.push_back(std::move(*now));
  Tally tally;
  for (core::tx::ReadTx& reader : readers)
    for (const char* query : queries) compare(reader, query, fast_aggregate, tally);
  EXPECT_EQ(tally.stepped_aside, 0u);
}

// The shapes the fast path is for are taken by it on well-typed data, not
// left to the general path.
TEST(AggregationDifferential, FastPathTakesItsShapes) {
  core::graph::GraphStore graph = random_graph(kShapes[2]);
  add_relationships(graph, kShapes[2].nodes, 5);
  const char* const queries[] = {
      "MATCH (a)-[r]->(b:A) RETURN a.k AS k, sum(b.x) + max(a.x) AS s, max(b.f) * min(a.f) AS p",
      "MATCH (a)-[r:T]->(b:A:B) RETURN count(*) AS c",
      "MATCH (a)-[r]->(b:Nope) RETURN count(*) AS c",
      "MATCH (a)-[r1]->(m)-[r2]->(c:B) RETURN c.k AS k, count(*) AS n",
      "MATCH (a)-[r1]->(m)-[r2]->(c) RETURN m.k AS k, sum(c.x) AS s",
      "MATCH ()-[r:T]->() RETURN count(*) AS c",
      "MATCH (a)-[r]-(b) RETURN count(*) AS c",
      "MATCH (:P)-[r:T]->(:P) RETURN count(r) AS c",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    executor::QueryScope scope(ValueMap{});
    auto planned = executor::plan_query(graph, query, executor::QueryOptions{});
    ASSERT_TRUE(planned.has_value()) << planned.error().message();
    const LogicalPlan::EagerAggregation* node = aggregation_of(planned->plan);
    ASSERT_NE(node, nullptr);
    operators::ExecContext ctx;
    executor::collect_variable_slots(planned->plan, ctx);
    BatchOutcome outcome = fast_aggregate(*node, graph, ctx);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_TRUE(outcome->has_value());
  }
}

}  // namespace
}  // namespace cypher::operators::aggregate::tests::aggregation_differential_test

// One question asked several ways must get one answer: a projection that
// reads the same expression in more than one column (alone, beside other
// columns, after a filter, aggregated, sorted by it), asked as written,
// after WITH *, with an ORDER BY, with a LIMIT that keeps every row and
// through a WITH that projects it in two steps, with the optimizer off and
// on, with and without indexes on the keys read, on graphs just below and
// just above each size at which the engine changes its road (fused scans,
// batched sorts, blocks of property reads, parallel pipelines and filters).
// Every answer is held against the one of the general road: the query as
// written, planned without the optimizer, over the store.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/graph/store.h"
#include "core/platform/sanitizers.h"
#include "core/tx/tx_manager.h"
#include "cypher/executor/run_query.h"
#include "cypher/tests/random_queries.h"

namespace cypher::tests::projection_metamorphic_test {
namespace {

using core::PropertyMap;
using core::PropertyValue;

// n nodes :A with k = i (missing on every 17th), w = 7, s a text, f a float
// on every third and an integer elsewhere; a few :B nodes, each :A linked to
// one of them.
core::graph::GraphStore graph_of(int64_t n, bool indexed) {
  core::graph::GraphStore store;
  std::vector<core::NodeId> bs;
  for (int64_t b = 0; b < 5; ++b) {
    const std::vector<std::string_view> labels{"B"};
    bs.push_back(*store.create_node(labels, PropertyMap({{"k", PropertyValue(b)}})));
  }
  for (int64_t i = 1; i <= n; ++i) {
    PropertyMap props({{"w", PropertyValue(int64_t{7})}, {"s", PropertyValue(fmt::format("s{}", i % 40))}});
    if (i % 17 != 0) props.set("k", PropertyValue(i));
    props.set("f", i % 3 == 0 ? PropertyValue(static_cast<double>(i) / 2) : PropertyValue(i % 5));
    const std::vector<std::string_view> labels{"A"};
    const core::NodeId a = *store.create_node(labels, std::move(props));
    EXPECT_TRUE(store.create_edge(a, bs[static_cast<size_t>(i % 5)], "R", {}).has_value());
  }
  if (indexed) {
    EXPECT_TRUE(store.create_index("ak", "A", "k").has_value());
    EXPECT_TRUE(store.create_index("as", "A", "s").has_value());
  }
  store.analyze_statistics({});
  return store;
}

// The columns of a projection, each an expression and its name.
struct Question {
  const char* match;  // the pattern and its WHERE
  const char* items;  // the projection's items
  const char* names;  // the names the items project, for the ways that re-project them
};

const Question kQuestions[] = {
    {"MATCH (a:A)", "a.k AS x, a.k AS y", "x, y"},
    {"MATCH (a:A)", "a.k AS x, a.w AS w, a.k AS y", "x, w, y"},
    {"MATCH (a:A)", "a.k AS x, a.k AS y, a.k AS z, a.s AS s", "x, y, z, s"},
    {"MATCH (a:A)", "a.s AS x, a.k AS k, a.s AS y", "x, k, y"},
    {"MATCH (a:A)", "a.f AS x, a.f AS y", "x, y"},
    {"MATCH (a:A)", "a.k + 1 AS x, a.k + 1 AS y", "x, y"},
    {"MATCH (a:A)", "a AS n, a.k AS x, a.k AS y", "n, x, y"},
    {"MATCH (a:A) WHERE a.k > 20", "a.k AS x, a.w AS w, a.k AS y", "x, w, y"},
    {"MATCH (a:A) WHERE a.k % 3 = 0", "a.k AS x, a.k AS y", "x, y"},
    {"MATCH (a:A) WHERE a.s STARTS WITH 's1'", "a.s AS x, a.s AS y, a.k AS k", "x, y, k"},
    {"MATCH (a:A) WHERE a.k = 40", "a.k AS x, a.k AS y", "x, y"},
    {"MATCH (a:A) WHERE a.s = 's3'", "a.s AS x, a.k AS k, a.s AS y", "x, k, y"},
    {"MATCH (a:A)-[:R]->(b:B)", "a.k AS x, b.k AS b, a.k AS y", "x, b, y"},
    {"MATCH (c:A {k: 3})-[:R]->(b:B)<-[:R]-(a:A)", "a.k AS x, c.k AS k, a.k AS y", "x, k, y"},
    {"MATCH (a:A)", "count(a.k) AS x, count(a.k) AS y, min(a.k) AS lo, max(a.k) AS hi, min(a.k) AS lo2",
     "x, y, lo, hi, lo2"},
    {"MATCH (a:A)", "a.w AS w, count(a.k) AS x, sum(a.k) AS s, count(a.k) AS y", "w, x, s, y"},
    {"MATCH (a:A)", "DISTINCT a.s AS x, a.s AS y", "x, y"},
};

// The ways of asking: {} stands for the items, [] for the names.
const char* const kWays[] = {
    "{match} RETURN {items}",
    "{match} WITH * RETURN {items}",
    "{match} RETURN {items} ORDER BY {first}",
    "{match} RETURN {items} ORDER BY {first} DESC, {last} LIMIT 100000",
    "{match} RETURN {items} LIMIT 100000",
    "{match} WITH {items} RETURN {names}",
    "{match} WITH {items} WITH * RETURN {names}",
};

std::string first_name(const std::string& names) { return names.substr(0, names.find(',')); }
std::string last_name(const std::string& names) { return names.substr(names.rfind(' ') + 1); }

std::string asked(const char* way, const Question& q) {
  const std::string names = q.names;
  return fmt::format(fmt::runtime(way), fmt::arg("match", q.match), fmt::arg("items", q.items),
                     fmt::arg("names", names), fmt::arg("first", first_name(names)),
                     fmt::arg("last", last_name(names)));
}

// The rows as a sorted multiset (every way orders them otherwise), or the
// error's kind.
std::string answer(core::graph::GraphAccess& graph, const std::string& query, bool optimize) {
  return random_queries::answer_text(
      executor::run_query(graph, query, {}, executor::QueryOptions{.optimize = optimize}));
}

// Empty when the answers agree, else their first differing line: the
// answers run to tens of thousands of rows.
std::string difference(const std::string& want, const std::string& got) {
  if (want == got) return "";
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  const size_t line = want.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t from = line == std::string::npos ? 0 : line + 1;
  auto line_of = [&](const std::string& text) { return text.substr(from, text.find('\n', from) - from); };
  return fmt::format("{} against {}; first difference: {} against {}", want.substr(0, want.find('\n')),
                     got.substr(0, got.find('\n')), line_of(want), line_of(got));
}

TEST(ProjectionMetamorphicTest, EveryWayOfAskingGetsTheGeneralAnswer) {
  // Below and above: a fused scan (50 nodes), a pipeline of two hops in
  // parallel (32 ids), a batched sort (64 rows), a block of property reads
  // (1,024), a morsel (2,048), a parallel pipeline (10,000) and a filter
  // tested in chunks on the pool (twice 16,384). The sanitized suite looks
  // for memory faults on fewer graphs.
  std::vector<int64_t> sizes = {1, 33, 49, 50, 65, 1100};
  if (!core::platform::kSanitized) sizes.insert(sizes.end(), {31, 63, 1023, 2100, 9999, 10001, 33000});
  size_t compared = 0;
  for (const int64_t n : sizes) {
    core::graph::GraphStore reference = graph_of(n, false);
    for (const bool indexed : {false, true}) {
      core::tx::TxManager manager(graph_of(n, indexed));
      auto reader = manager.begin_read().value();
      for (const Question& q : kQuestions) {
        const std::string want = answer(reference, asked(kWays[0], q), false);
        ASSERT_EQ(want.find("error"), std::string::npos) << asked(kWays[0], q) << ": " << want;
        for (const char* way : kWays) {
          const std::string query = asked(way, q);
          for (const bool optimize : {false, true}) {
            EXPECT_EQ(difference(want, answer(reader, query, optimize)), "")
                << n << " nodes" << (indexed ? ", indexed" : "") << (optimize ? ", optimized" : "") << ": "
                << query;
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_EQ(compared, sizes.size() * 2 * std::size(kQuestions) * std::size(kWays) * 2);
}

}  // namespace
}  // namespace cypher::tests::projection_metamorphic_test

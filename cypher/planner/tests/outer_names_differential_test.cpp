// A pattern inside a predicate (a pattern predicate, exists(), EXISTS and
// COUNT subqueries) may read names bound by earlier clauses in its property
// maps and its WHERE, and must see each row's values wherever the planner
// or the optimizer puts the predicate. Random predicates over a random
// graph, each naming outer variables, run four ways: as a MATCH's WHERE
// with the optimizer off and on, as the WHERE of a WITH that carries every
// name (which nothing moves), and planned without the optimizer and run by
// the row interpreter. All four must give the same rows, with and without
// property indexes.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/graph/store.h"
#include "core/platform/sanitizers.h"
#include "cypher/executor/run_query.h"
#include "cypher/frame/query_context.h"
#include "cypher/row_interpreter/run_plan_rows.h"
#include "cypher/tests/random_queries.h"

namespace cypher::planner::tests::outer_names_differential_test {
namespace {

using core::PropertyMap;
using core::PropertyValue;
using random_queries::Dice;

// 24 nodes of labels A, B and C with small integer keys y (some missing)
// and x (some floats equal to them), 60 relationships T and U, half with a
// key w, some of them self-loops.
void build_graph(core::graph::GraphStore& graph, uint64_t seed, bool indexed) {
  Dice dice(seed);
  std::vector<core::NodeId> ids;
  for (size_t i = 0; i < 24; ++i) {
    std::vector<std::string_view> labels;
    labels.push_back(dice.pick<std::string_view>({"A", "B", "C"}));
    if (dice.chance(20)) labels.push_back(labels[0] == "C" ? "A" : "C");
    PropertyMap props;
    if (!dice.chance(15)) props.set("y", PropertyValue(static_cast<int64_t>(dice.roll(3))));
    if (dice.chance(70)) {
      const auto x = static_cast<int64_t>(dice.roll(3));
      props.set("x", dice.chance(30) ? PropertyValue(static_cast<double>(x)) : PropertyValue(x));
    }
    ids.push_back(*graph.create_node(labels, std::move(props)));
  }
  for (size_t i = 0; i < 60; ++i) {
    const core::NodeId from = ids[dice.roll(ids.size())];
    const core::NodeId to = dice.chance(5) ? from : ids[dice.roll(ids.size())];
    PropertyMap props;
    if (dice.chance(50)) props.set("w", PropertyValue(static_cast<int64_t>(dice.roll(3))));
    ASSERT_TRUE(graph.create_edge(from, to, dice.chance(60) ? "T" : "U", std::move(props)).has_value());
  }
  if (indexed) {
    ASSERT_TRUE(graph.create_index("by", "B", "y").has_value());
    ASSERT_TRUE(graph.create_index("ax", "A", "x").has_value());
  }
  graph.analyze_statistics({});
}

// What an outer value may be written as inside a pattern: the row's
// variables, alone or computed.
std::string outer_value(Dice& dice, bool has_s) {
  if (has_s && dice.chance(40)) return dice.pick({"s.y", "s.x", "coalesce(s.y, i)"});
  return dice.pick({"i", "i", "i - 1", "[i][0]", "toInteger(i)"});
}

// One pattern inside a predicate that names outer variables in its maps
// or its WHERE; `a` is the MATCH's node.
std::string random_atom(Dice& dice, bool has_s) {
  const std::string v = outer_value(dice, has_s);
  const std::string rel = dice.pick({"", ":T", ":U"});
  const std::string label = dice.pick({"", ":A", ":B", ":C"});
  switch (dice.roll(10)) {
    case 0:
      return fmt::format("(a)-[{}]->({} {{y: {}}})", rel, label, v);
    case 1:
      return fmt::format("(a)<-[{} {{w: {}}}]-({})", rel, v, label);
    case 2:
      return fmt::format("exists((a)-[{}]-({} {{x: {}}}))", rel, label, v);
    case 3:
      return fmt::format("EXISTS {{ (a)-[{}]->(m{} {{y: {}}}) }}", rel, label, v);
    case 4:
      return fmt::format("EXISTS {{ MATCH (a)-[r{}]->(m{}) WHERE r.w = {} OR m.y = {} }}", rel, label, v, v);
    case 5:
      return fmt::format("COUNT {{ (a)-[{}]-({} {{y: {}}}) }} > {}", rel, label, v, dice.roll(2));
    case 6:
      return fmt::format("(a)-[{}*1..2 {{w: {}}}]->({})", rel, v, label);
    case 7:
      return fmt::format("EXISTS {{ (a)-[{} {{w: {}}}]->()-[{}]->({} {{y: {}}}) }}", rel, v,
                         dice.pick({"", ":T"}), label, outer_value(dice, has_s));
    case 8:
      if (has_s) return fmt::format("(s)-[{}]-(a {{y: {}}})", rel, v);
      return fmt::format("(a {{y: {}}})-[{}]->()", v, rel);
    default:
      return fmt::format("COUNT {{ MATCH (a)-[{}]->(m) WHERE m.y = {} }} = {}", rel, v, dice.roll(2));
  }
}

// One or two atoms, each perhaps negated, joined with AND or OR.
std::string random_predicate(Dice& dice, bool has_s) {
  auto term = [&] {
    std::string atom = random_atom(dice, has_s);
    return dice.chance(30) ? "NOT " + atom : atom;
  };
  std::string predicate = term();
  if (dice.chance(50)) predicate = fmt::format("{} {} {}", predicate, dice.pick({"AND", "OR"}), term());
  return predicate;
}

struct Query {
  std::string in_match;  // the predicate as the MATCH's WHERE
  std::string in_with;   // the same as the WHERE of a WITH carrying every name
};

// An earlier clause binding i (and maybe s), a MATCH of a, the predicate.
Query random_query(Dice& dice) {
  struct Head {
    const char* text;
    bool has_s;
  };
  const std::vector<Head> heads = {
      {"WITH 1 AS i", false},
      {"UNWIND range(0, 2) AS i", false},
      {"UNWIND [2, 0, null] AS i", false},
      {"MATCH (s:C) WITH s, s.y AS i", true},
      {"UNWIND [0, 1] AS i MATCH (s:A)", true},
  };
  const Head& head = heads[dice.roll(heads.size())];
  const std::string label = dice.pick({"", ":A", ":B"});
  const std::string predicate = random_predicate(dice, head.has_s);
  const std::string names = head.has_s ? "i, s, a" : "i, a";
  const std::string returned = head.has_s ? "i, id(s) AS s, id(a) AS a" : "i, id(a) AS a";
  return Query{
      fmt::format("{} MATCH (a{}) WHERE {} RETURN {}", head.text, label, predicate, returned),
      fmt::format("{} MATCH (a{}) WITH {} WHERE {} RETURN {}", head.text, label, names, predicate, returned)};
}

std::string run(core::graph::GraphStore& graph, const std::string& query, bool optimize) {
  return random_queries::answer_text(
      executor::run_query(graph, query, {}, executor::QueryOptions{.optimize = optimize}));
}

// The query planned without the optimizer and run by the row interpreter,
// its rows cut to the returned columns.
std::string interpreted(core::graph::GraphStore& graph, const std::string& query) {
  const auto context = std::make_shared<frame::QueryContext>(ValueMap{});
  frame::QueryContextScope scope(context);
  auto planned = executor::plan_query(graph, query, executor::QueryOptions{.optimize = false});
  if (!planned) return random_queries::answer_text(std::unexpected(std::move(planned.error())));
  auto rows = row_interpreter::run_plan_rows(planned->plan, ValueMap{}, graph);
  if (!rows) return random_queries::answer_text(std::unexpected(std::move(rows.error())));
  executor::QueryResult result;
  result.columns = planned->plan.output_columns();
  for (const ValueMap& row : *rows) {
    executor::Record record;
    for (const std::string& column : result.columns) {
      auto it = row.find(column);
      record.push_back(it == row.end() ? CypherValue() : it->second);
    }
    result.rows.push_back(std::move(record));
  }
  return random_queries::sorted_rows_text(result);
}

TEST(OuterNamesDifferentialTest, PatternsInPredicatesSeeTheRowOnEveryRoad) {
  // The sanitized suite looks for memory faults in fewer queries.
  const size_t total = core::platform::kSanitized ? 25 : 120;
  size_t with_rows = 0;
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "no indexes");
    core::graph::GraphStore graph;
    build_graph(graph, 31, indexed);
    Dice dice(indexed ? 105 : 501);
    for (size_t q = 0; q < total; ++q) {
      const Query query = random_query(dice);
      const std::string want = run(graph, query.in_with, false);
      ASSERT_EQ(want.find("error"), std::string::npos) << query.in_with << "\n" << want;
      with_rows += want.starts_with("0 rows") ? 0 : 1;
      EXPECT_EQ(want, run(graph, query.in_with, true)) << query.in_with;
      EXPECT_EQ(want, run(graph, query.in_match, false)) << query.in_match;
      EXPECT_EQ(want, run(graph, query.in_match, true)) << query.in_match;
      EXPECT_EQ(want, interpreted(graph, query.in_match)) << query.in_match;
    }
  }
  // The predicates keep rows often enough that a wrong answer shows.
  EXPECT_GT(with_rows, total);
}

}  // namespace
}  // namespace cypher::planner::tests::outer_names_differential_test

#include "cypher/eval/subquery.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "cypher/eval/tests/eval_fixture.h"
#include "cypher/executor/value_text.h"
#include "cypher/row_interpreter/tests/small_graph.h"

namespace cypher::eval::tests::subquery_test {
namespace {

using testing::EvalGraph;

// The value's text, or the error's message.
std::string text_of(const QueryExpected<CypherValue>& v) {
  return v ? executor::value_text(*v) : "error: " + v.error().message();
}

// The value of `text` against a row of the given bindings.
QueryExpected<CypherValue> eval_with(const EvalGraph& g, std::string_view text, const ValueMap& row) {
  const ast::Expr expr = testing::parse_expr(text);
  frame::FrameLayout layout = frame::FrameLayout::from_map(row);
  layout.add_expr_variables(expr);
  const frame::Frame f = frame::frame_from_map(row, layout);
  frame::QueryContextScope scope(g.context);
  return eval_expr(expr, f, g.store, layout);
}

// alice-[:KNOWS {since: 2020}]->bob, carl alone (eval_fixture.h).
TEST(SubqueryTest, PatternsSeeTheRow) {
  EvalGraph g;
  ValueMap nodes;
  nodes.emplace("a", CypherValue(g.alice));
  nodes.emplace("b", CypherValue(g.bob));
  nodes.emplace("c", CypherValue(g.carl));
  nodes.emplace("nul", CypherValue());
  const std::pair<const char*, const char*> cases[] = {
      {"EXISTS { MATCH (a)-->() }", "true"},
      {"EXISTS { MATCH (c)-->() }", "false"},
      {"(a)-->(b)", "true"},
      {"(b)-->(a)", "false"},
      {"COUNT { MATCH (a)-->() }", "1"},
      {"COUNT { MATCH (c)-->() }", "0"},
      {"COUNT { MATCH (a)-->(m) WHERE m.age > 100 }", "0"},
      {"COUNT { MATCH (x)--(y) }", "2"},
      // A variable bound to null is free inside the subquery.
      {"EXISTS { MATCH (nul)-->() }", "true"},
      {"[(a)-->(m) | m.name]", "[\"bob\"]"},
      {"[(c)-->(m) | m.name]", "[]"},
      {"[(m)<--(a) WHERE m.age > 35 | m.age]", "[40]"},
      {"[p = (a)-->() | length(p)]", "[1]"},
      {"[p = (a)-->() WHERE length(p) = 1 | nodes(p)[1].name]", "[\"bob\"]"},
      {"[p = (a)-[*0..1]->() | length(p)]", "[0, 1]"},
      {"size([(x)-->() | x])", "1"},
      {"EXISTS { MATCH (a)-->(m) RETURN m }", "true"},
      {"EXISTS { MATCH (c)-->(m) RETURN m }", "false"},
      {"EXISTS { MATCH (m) WHERE m.name = 'bob' RETURN m.name AS n }", "true"},
      {"NOT EXISTS { MATCH (c)-->() } AND COUNT { MATCH (a)-->() } = 1", "true"},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(text_of(eval_with(g, expr, nodes)), want) << expr;

  // Errors of running and projecting come back unchanged.
  EXPECT_FALSE(eval_with(g, "[(a)-->(m) | 1 / 0]", nodes).has_value());
  EXPECT_FALSE(eval_with(g, "EXISTS { MATCH (a)-->(m) WHERE m.name / 2 }", nodes).has_value());
}

// The fixture's row also holds k, alice's relationship to bob; here alice
// also knows carl. Uniqueness of relationships holds within the subquery's
// pattern only: the row's k is free for every kind, and a pattern that
// names k matches only k.
TEST(SubqueryTest, RelationshipsOfTheRow) {
  EvalGraph g;
  ASSERT_TRUE(g.store.create_edge(g.alice, g.carl, "KNOWS", core::PropertyMap()).has_value());
  const std::pair<const char*, const char*> cases[] = {
      {"EXISTS { MATCH (a)-[r2]->(b) }", "true"},
      {"COUNT { MATCH (a)-->() }", "2"},
      {"COUNT { MATCH (a)-[k]->() }", "1"},
      {"EXISTS { MATCH (a)-[k]->(b) }", "true"},
      {"EXISTS { MATCH (a)-[k]->(c) }", "false"},
      {"(a)-[k]->(c)", "false"},
      {"[(a)-[r2]->(b) | type(r2)]", "[\"KNOWS\"]"},
      {"[(a)-[k]->(x) | x.name]", "[\"bob\"]"},
      // The projection sees the row's relationship.
      {"[(a)-->(x) WHERE x.name = 'bob' | k.since]", "[2020]"},
      // Within one pattern a relationship is matched once.
      {"COUNT { MATCH (a)-[k]->(b)<-[r2]-(a) }", "0"},
      {"COUNT { MATCH (x)-[r1]->()<-[r2]-(x) }", "0"},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(text_of(g.eval(expr)), want) << expr;
}

// Subqueries walk a 10,000-hop chain without recursing per hop, and stop
// with the query's timeout once its deadline has passed.
TEST(SubqueryTest, LongChainsAndTheDeadline) {
  row_interpreter::testing::SmallGraph g;
  const std::vector<core::NodeId> chain = g.chain(10001);
  ValueMap row;
  row.emplace("n", CypherValue(chain[0]));
  const ast::Expr count = testing::parse_expr("COUNT { (n)-[*10000]->(m) }");
  const ast::Expr lengths = testing::parse_expr("[p = (n)-[*10000]->(m) | [length(p), size(nodes(p))]]");
  const ast::Expr exists = testing::parse_expr("EXISTS { (n)-[*10000]->(m) WHERE m.name = 'x' }");
  auto eval_on_row = [&](const ast::Expr& expr, std::shared_ptr<frame::QueryContext> context) {
    frame::FrameLayout layout = frame::FrameLayout::from_map(row);
    layout.add_expr_variables(expr);
    const frame::Frame f = frame::frame_from_map(row, layout);
    frame::QueryContextScope scope(std::move(context));
    return eval_expr(expr, f, g.store, layout);
  };
  const auto context = std::make_shared<frame::QueryContext>(ValueMap{});
  EXPECT_EQ(text_of(eval_on_row(count, context)), "1");
  EXPECT_EQ(text_of(eval_on_row(lengths, context)), "[[10000, 10001]]");
  EXPECT_EQ(text_of(eval_on_row(exists, context)), "false");

  const auto expired = std::make_shared<frame::QueryContext>(ValueMap{}, uint64_t{0});
  for (const ast::Expr* expr : {&count, &lengths, &exists}) {
    auto timed_out = eval_on_row(*expr, expired);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind(), frame::query_timeout_error().kind());
  }
}

TEST(SubqueryTest, GeneratedNamesNeverRepeat) {
  std::vector<std::vector<std::string>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& names : drawn)
    threads.emplace_back([&names] {
      for (int i = 0; i < 1000; ++i) names.push_back(pattern_comprehension_name());
    });
  for (std::thread& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& names : drawn)
    for (const std::string& n : names) {
      EXPECT_TRUE(n.starts_with("__pc_")) << n;
      all.insert(n);
    }
  EXPECT_EQ(all.size(), 4000u);
}

}  // namespace
}  // namespace cypher::eval::tests::subquery_test

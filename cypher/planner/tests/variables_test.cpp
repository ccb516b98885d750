/*
 * Checks the helpers that decide where predicates can go in a plan. Variable collection tells
 * which names an expression or clause reads, and NameSet holds those names and answers subset
 * questions. The placement tests cover joining predicates into one conjunction, splitting a
 * property map by what its values depend on, and putting a new leaf under an existing chain of
 * operators. Collected names are sorted before comparison, so the set's own order plays no part.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "cypher/name_set.h"
#include "cypher/planner/predicate_placement.h"
#include "cypher/planner/tests/plan_builders.h"
#include "cypher/planner/variables.h"

namespace cypher::planner::tests::variables_test {
namespace {

using namespace testing;
using Names = std::vector<std::string>;

Names sorted(const NameSet& set) {
  Names out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Returns the names in sorted order, so the expected lists in the tables must be written sorted as
// well.
Names mentioned(std::string_view text) {
  NameSet names;
  collect_variables(expr(text), names);
  return sorted(names);
}

TEST(NameSetTest, InsertContainsSubset) {
  NameSet a;
  // insert returns true when the name was already there, the reverse of the flag that std::set
  // gives.
  EXPECT_FALSE(a.insert("x"));
  EXPECT_TRUE(a.insert("x"));  // already present: unchanged
  EXPECT_EQ(a.size(), 1u);
  EXPECT_TRUE(a.contains("x"));
  EXPECT_FALSE(a.contains("X"));

  // The empty set is a subset of every set, itself included.
  NameSet empty;
  EXPECT_TRUE(empty.is_subset(empty));
  EXPECT_TRUE(empty.is_subset(a));
  EXPECT_FALSE(a.is_subset(empty));

  NameSet three;
  for (const char* n : {"p", "q", "r"}) three.insert(n);
  NameSet two;
  for (const char* n : {"p", "q"}) two.insert(n);
  EXPECT_FALSE(three.is_subset(two));
  EXPECT_TRUE(two.is_subset(three));

  // A copy is independent: adding "s" to it leaves three at its old size.
  NameSet copy = three;
  copy.insert("s");
  EXPECT_EQ(three.size(), 3u);
  EXPECT_TRUE(three.is_subset(copy));
}

TEST(VariablesTest, CollectVariables) {
  // Locally bound names are not treated alike: a list comprehension and reduce report their own
  // variables, any() does not, and the path name p of a pattern comprehension is left out. A
  // caller that wants only outer names cannot take the result as it is.
  const std::pair<const char*, Names> cases[] = {
      {"a.name = $p", {"a"}},
      {"1", {}},
      {"[x IN list WHERE y > 0]", {"list", "x", "y"}},
      {"any(x IN list WHERE y > 0)", {"list", "y"}},
      {"reduce(acc = 0, x IN xs | acc + x)", {"acc", "x", "xs"}},
      {"exists((a)-[:T]->(b))", {"a", "b"}},
      {"[p = (a)-->(b) | b.name]", {"a", "b"}},
      {"[(a)-[r]->(b) WHERE r.w > c | d]", {"a", "b", "c", "d", "r"}},
      {"m {.name, .age}", {"m"}},
      {"{k: v, j: 1}", {"v"}},
      {"CASE s WHEN t THEN u ELSE v END", {"s", "t", "u", "v"}},
      {"xs[i..j]", {"i", "j", "xs"}},
      {"xs[i]", {"i", "xs"}},
      {"a STARTS WITH b", {"a", "b"}},
      {"e IN l", {"e", "l"}},
      {"NOT n IS NULL", {"n"}},
      {"COUNT { (a)-->(b) WHERE b.x = c }", {"a", "b", "c"}},
      {"EXISTS { MATCH (a)-->(b) WHERE b.x = c }", {"a", "b", "c"}},
      // WITH items and WHERE, clauses and RETURN items; not ORDER BY or aliases.
      {"EXISTS { MATCH (a) WITH a AS z, count(b) AS k WHERE k > q MATCH (u)-->(w) RETURN w + v ORDER BY o }",
       {"a", "b", "k", "q", "u", "v", "w"}},
  };
  for (const auto& [text, names] : cases) EXPECT_EQ(mentioned(text), names) << text;
}

TEST(VariablesTest, PatternAndClauseNames) {
  auto parsed =
      parser::parse("MATCH p = (a)-[r]->()<-[]-(c), (d) WHERE e.x > 1 UNWIND f AS g CREATE (h) RETURN 1");
  ASSERT_TRUE(parsed);
  const auto& clauses = std::get<ast::Statement::Query>(parsed->statement.value).first.final_part.clauses;
  const auto& match = std::get<ast::Clause::Match>(clauses[0].value).clause;
  // Names come in pattern order, here r before c. The path name p and the unnamed node and
  // relationship are skipped.
  EXPECT_EQ(pattern_variable_names(match.pattern.parts), (Names{"a", "r", "c", "d"}));
  NameSet names;
  clause_variables(clauses[0], names);
  // The clause adds e, which only its WHERE reads, to the names of the pattern.
  EXPECT_EQ(sorted(names), (Names{"a", "c", "d", "e", "r"}));
  NameSet unwind;
  clause_variables(clauses[1], unwind);
  // UNWIND reports the f it reads and not the g it binds.
  EXPECT_EQ(sorted(unwind), Names{"f"});
  NameSet create;
  clause_variables(clauses[2], create);
  EXPECT_TRUE(create.empty());
}

// A conjunction of many predicates keeps their order but not a left-deep
// shape: its height stays small enough for every recursive walk.
TEST(PredicatePlacementTest, LongConjunctionsStayShallow) {
  // The counts sit on both sides of 32, up to which the tree is left-deep. A left-deep tree of
  // 20000 predicates would have height 20000.
  for (int count : {1, 2, 32, 33, 1000, 20000}) {
    std::vector<ast::Expr> predicates;
    for (int i = 0; i < count; ++i) predicates.push_back(var("p" + std::to_string(i)));
    const ast::Expr all = conjunction(std::move(predicates));
    // The leaves in order, and the height, walking with a stack.
    std::vector<std::pair<const ast::Expr*, int>> work{{&all, 1}};
    std::vector<std::string> leaves;
    int height = 0;
    while (!work.empty()) {
      // The entry is copied out because pop_back destroys the original.
      auto [e, depth] = work.back();
      work.pop_back();
      height = std::max(height, depth);
      if (const auto* b = e->get_if<ast::Expr::BinaryOp>()) {
        ASSERT_EQ(b->op, ast::BinaryOperator::And);
        // The right side is pushed first so that the left is popped first. For (p0 AND p1) AND p2
        // the leaves then come out as p0, p1, p2.
        work.emplace_back(&*b->right, depth + 1);
        work.emplace_back(&*b->left, depth + 1);
      } else {
        leaves.push_back(e->get_if<ast::Expr::Variable>()->name);
      }
    }
    // Stops the test on a wrong count, so the indexing below stays in range.
    ASSERT_EQ(leaves.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(leaves[i], "p" + std::to_string(i));
    // The bound is 52 whatever the count; a single predicate has height 1.
    EXPECT_LE(height, 32 + 20) << count;
    if (count <= 32) {
      EXPECT_EQ(height, count) << count;  // left-deep
    }
  }
}

TEST(PredicatePlacementTest, PropertyMapSplit) {
  // Splits a map for the element n into predicates that can be tested as soon as n is bound and
  // those that need other variables.
  auto split = [](std::string_view map_text) {
    std::optional<ast::Expr> properties = expr(map_text);
    auto [now, later] = property_map_predicates("n", properties);
    return std::pair{now, later};
  };
  {
    auto [now, later] = split("{name: 'x', friend: m.name, age: 3}");
    // m.name reads another variable, so friend is put off. The two others stay together in their
    // written order, although friend stood between them.
    EXPECT_EQ(now, expr("n.name = 'x' AND n.age = 3"));
    EXPECT_EQ(later, expr("n.friend = m.name"));
  }
  {
    auto [now, later] = split("{a: 1, b: 2, c: 3}");
    EXPECT_EQ(now, expr("n.a = 1 AND n.b = 2 AND n.c = 3"));  // left-deep: ((a AND b) AND c)
    EXPECT_TRUE(is_true_predicate(later));
  }
  {
    auto [now, later] = split("{a: n.b}");  // only the element itself: tested at once
    EXPECT_EQ(now, expr("n.a = n.b"));
    EXPECT_TRUE(is_true_predicate(later));
  }
  // Neither map gives a predicate: one has no entries, and the keys of a parameter are not in the
  // query text. Both halves are then the constant true.
  for (const char* map : {"{}", "$props"}) {
    auto [now, later] = split(map);
    EXPECT_TRUE(is_true_predicate(now)) << map;
    EXPECT_TRUE(is_true_predicate(later)) << map;
  }
  auto [now, later] = property_map_predicates("n", std::nullopt);
  EXPECT_TRUE(is_true_predicate(now));
  EXPECT_TRUE(is_true_predicate(later));
  EXPECT_FALSE(is_true_predicate(expr("false")));
}

TEST(PredicatePlacementTest, Graft) {
  // The EmptyRow at the bottom of the chain is the open end, and the graft replaces it while the
  // operators above stay as they are.
  LogicalPlan chain = filter(expand(empty_row(), "a", "r", "b"), var("p"));
  LogicalPlan grafted = graft_plan(chain, scan("l"));
  EXPECT_EQ(grafted, filter(expand(scan("l"), "a", "r", "b"), var("p")));

  // A chain ending in a scan is kept; the leaf is dropped.
  LogicalPlan unanchored = expand(scan("a"), "a", "r", "b");
  EXPECT_EQ(graft_plan(unanchored, scan("l")), unanchored);
  EXPECT_EQ(graft_plan(scan("a"), scan("l")), scan("a"));
  // A plan that is nothing but the open end becomes the leaf itself.
  EXPECT_EQ(graft_plan(empty_row(), scan("l")), scan("l"));

  // Only chain kinds are followed: a projection stops the descent.
  LogicalPlan projected = L::Projection{{}, false, std::nullopt, box(empty_row())};
  EXPECT_EQ(graft_plan(projected, scan("l")), projected);
  // Both path operators count as chain kinds, so the descent passes through them to the EmptyRow
  // two levels down.
  LogicalPlan paths =
      L::BindPath{"p",
                  {"a", "b"},
                  {"r"},
                  box(L::BindPathEndpoints{"r", "a", "b", ast::Direction::Both, box(empty_row())})};
  LogicalPlan grafted_paths = graft_plan(paths, scan("l"));
  EXPECT_EQ(grafted_paths.get_if<L::BindPath>()->input->get_if<L::BindPathEndpoints>()->input->kind(),
            PlanKind::AllNodesScan);
}

}  // namespace
}  // namespace cypher::planner::tests::variables_test

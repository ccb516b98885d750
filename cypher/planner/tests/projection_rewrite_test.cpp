/*
 * Checks the rewriting of expressions against the items of a projection. Aliases are first inlined
 * to the expressions they stand for, then subexpressions equal to a projected item are replaced by
 * its column name. Both steps must respect variables bound inside an expression, and the results
 * are compared as printed text. A separate table settles which expressions count as containing an
 * aggregate.
 */
#include <gtest/gtest.h>

#include "cypher/ast/query_text.h"
#include "cypher/planner/projection_rewrite.h"
#include "cypher/planner/tests/plan_builders.h"

namespace cypher::planner::tests::projection_rewrite_test {
namespace {

using testing::expr;

// The items of "RETURN <text>".
std::vector<ast::ProjectionItem> items(std::string_view text) {
  auto parsed = parser::parse(std::string("RETURN ") + std::string(text));
  EXPECT_TRUE(parsed) << text;
  if (!parsed) return {};
  // The reference points into the local parse result, so the items are returned by value and
  // outlive it.
  const auto& ret = *std::get<ast::Statement::Query>(parsed->statement.value).first.final_part.return_clause;
  return std::get<ast::ProjectionItems::Explicit>(ret.items.value).items;
}

TEST(ProjectionRewriteTest, ContainsAggregate) {
  // List comprehensions, maps, CASE and any() are searched, and function names match in either
  // case. A reduce or a pattern comprehension gives false even with collect or count inside.
  const std::pair<const char*, bool> cases[] = {
      {"count(n) > 1", true},
      {"COUNT(*)", true},
      {"[x IN collect(y) | x.a]", true},
      {"size(collect(n))", true},
      {"{a: sum(x)}", true},
      {"CASE WHEN x THEN max(y) END", true},
      {"x STARTS WITH min(y)", true},
      {"x IN collect(y)", true},
      {"count(n) IS NULL", true},  // as the aggregation operators see it
      {"any(x IN xs WHERE x = avg(y))", true},
      {"toUpper(n.name)", false},
      {"reduce(s = 0, x IN collect(y) | s + x)", false},
      {"[p = ()-->() | count(p)]", false},
      {"EXISTS { MATCH (n) WHERE n.x = 1 }", false},
      {"n {.a}", false},
      {"$p", false},
  };
  for (const auto& [text, aggregates] : cases) EXPECT_EQ(contains_aggregate(expr(text)), aggregates) << text;
}

TEST(ProjectionRewriteTest, InlineAliases) {
  const auto projected = items("n.name AS name, count(m) AS c, n.x AS name");
  // Names bound inside an expression hide an alias only within their scope. In the reduce case the
  // initial value lies outside that scope, so name becomes n.name, while c is the loop variable
  // and stays.
  const std::pair<const char*, const char*> cases[] = {
      {"name", "n.name"},  // the first item with the alias
      {"c + 1", "count(m) + 1"},
      {"toUpper(name) STARTS WITH c", "toupper(n.name) STARTS WITH count(m)"},
      {"other", "other"},
      {"[name IN xs | name]", "[name IN xs | name]"},
      {"reduce(s = name, c IN xs | s + c)", "reduce(s = n.name, c IN xs | s + c)"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(ast::query_text(inline_projection_aliases(expr(text), projected)), expected) << text;
}

TEST(ProjectionRewriteTest, ReplaceProjectedExpressions) {
  // The unaliased count(m) gets its own text as column name, which needs backquotes when printed.
  const auto projected = items("n.name AS name, count(m), (a + b) * c AS k");
  // Inlining runs first so that an alias and its expression meet in one form: name becomes n.name,
  // which is then replaced by the column name again.
  auto rewritten = [&](const char* text) {
    return ast::query_text(
        replace_projected_expressions(inline_projection_aliases(expr(text), projected), projected));
  };
  // In the first comprehension m is the local variable, so count(m) there is not the projected
  // one. In the second, count(m) stands in the list, outside the scope of x, and is replaced.
  const std::pair<const char*, const char*> cases[] = {
      {"count(m)", "`count(m)`"},
      {"COUNT( m )", "`count(m)`"},
      {"name", "name"},
      {"n.name", "name"},
      {"count(m) > 1", "`count(m)` > 1"},
      {"(a + b) * c", "k"},
      {"a + b * c", "a + b * c"},  // a different tree with the same canonical text
      {"[m IN [1] | count(m)]", "[m IN [1] | count(m)]"},
      {"[x IN [count(m)] | x]", "[x IN [`count(m)`] | x]"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(rewritten(text), expected) << text;
}

}  // namespace
}  // namespace cypher::planner::tests::projection_rewrite_test

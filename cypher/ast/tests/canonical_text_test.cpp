/*
 * Pins down the canonical text of expressions and the choice of column names for projection items.
 * Each input is parsed as the first item of a RETURN clause, so the tests cover the parser and the
 * text function together, except where a node is built or altered by hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cypher/ast/canonical_text.h"
#include "cypher/parser/parse.h"

namespace cypher::ast::tests::canonical_text_test {
namespace {

// The first item of "RETURN <text>".
ProjectionItem item(std::string_view text) {
  auto parsed = parser::parse(std::string("RETURN ") + std::string(text));
  EXPECT_TRUE(parsed) << text;
  // EXPECT_TRUE records a failure but does not stop the test, so a stand-alone item is returned
  // here to avoid reading a failed parse result.
  if (!parsed) return ProjectionItem{Expr::Variable{"parse failed"}, std::nullopt, std::nullopt};
  const auto& ret = *std::get<Statement::Query>(parsed->statement.value).first.final_part.return_clause;
  return std::get<ProjectionItems::Explicit>(ret.items.value).items.at(0);
}

TEST(CanonicalTextTest, Forms) {
  // Several inputs lose detail on purpose of the form: "1.0" gives "1", grouping parentheses
  // vanish, and function spellings such as "toInt" fold to one name. Kinds without a canonical
  // text give the word "expr", also when nested, as in "sum(expr)".
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"-7", "-7"},
      {"1.0", "1"},
      {"0.5", "0.5"},
      {"'it\"s'", "\"it\"s\""},
      {"['a', 1, null]", "[\"a\", 1, null]"},
      {"[]", "[]"},
      {"n.x.y", "n.x.y"},
      {"(a + b) * c", "a + b * c"},
      {"a + b * c", "a + b * c"},
      {"a OR b XOR NOT c", "a OR b XOR NOT c"},
      {"-n.x", "-n.x"},
      {"1 < n.x <= 3", "1 < n.x <= 3"},
      {"a <> b", "a <> b"},
      {"x IN [1]", "x IN [1]"},
      {"n.x IS NULL", "n.x IS NULL"},
      {"n.x IS NOT NULL", "n.x IS NOT NULL"},
      {"s STARTS WITH 'a'", "s STARTS WITH \"a\""},
      {"s =~ 'a.*'", "s =~ \"a.*\""},
      {"l[0]", "l[0]"},
      {"count(*)", "count(*)"},
      {"COUNT( DISTINCT n.x )", "count(DISTINCT n.x)"},
      {"collect(DISTINCT n)", "collect(DISTINCT n)"},
      {"rand()", "rand(*)"},
      {"toLower(n.name)", "toLower(n.name)"},
      {"tolowercase(n.name)", "toLower(n.name)"},
      {"toInt(x)", "toInteger(x)"},
      {"stdevp(x)", "stDevP(x)"},
      {"type(r)", "type(r)"},
      {"sum($x)", "sum(expr)"},
      {"l[0..2]", "expr"},
      {"{a: 1}", "expr"},
      {"CASE WHEN n.x THEN 1 END", "expr"},
      {"[x IN l | x]", "expr"},
      {"all(x IN l WHERE x > 0)", "expr"},
      {"reduce(s = 0, x IN l | s + x)", "expr"},
      {"n {.a}", "expr"},
      {"EXISTS { MATCH (n) }", "expr"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(canonical_text(item(text).expr), expected) << text;

  // Only the lower-case forms are folded: a name held in upper case stays.
  const Expr upper = Expr::FunctionCall{"TOLOWER", false, {Expr::Variable{"s"}}};
  EXPECT_EQ(canonical_text(upper), "TOLOWER(s)");
}

TEST(CanonicalTextTest, ColumnNames) {
  // Alias, then the text as written, then the canonical text.
  EXPECT_EQ(projection_column_name(item("n.name AS x")), "x");
  // Without an alias, the spacing and case of the written text are kept.
  EXPECT_EQ(projection_column_name(item("COUNT( m )")), "COUNT( m )");
  ProjectionItem bare = item("COUNT( m )");
  // Removing the source text leaves the canonical text as the last choice, which is tidied to
  // "count(m)".
  bare.source_text.reset();
  EXPECT_EQ(projection_column_name(bare), "count(m)");
  // An empty source text still counts as present: the choice depends on whether the optional is
  // set, not on its length.
  bare.source_text = "";
  EXPECT_EQ(projection_column_name(bare), "");
}

}  // namespace
}  // namespace cypher::ast::tests::canonical_text_test

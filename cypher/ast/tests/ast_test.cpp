/*
 * Checks the value behaviour of the statement tree: copying, equality, and the two texts an
 * expression can give. The trees come either from the parser, when a realistic nested query is
 * needed, or from the small builders below, when a case needs an exact node such as a NaN literal.
 * The structural form serves as the detailed witness of a tree's shape, while to_text is the short
 * form that drops some of it.
 */
#include <gtest/gtest.h>

#include <memory>

#include "cypher/ast/ast.h"
#include "cypher/ast/debug_form.h"
#include "cypher/parser/parse.h"

namespace cypher::ast::tests::ast_test {
namespace {

Expr var(std::string name) { return Expr::Variable{std::move(name)}; }
Expr integer(int64_t v) { return Expr::Literal{{LiteralValue::Integer{v}}}; }
Expr floating(double v) { return Expr::Literal{{LiteralValue::Float{v}}}; }

TEST(AstTest, CopiesAreDeepAndIndependent) {
  // The query nests patterns, maps, lists, a pattern comprehension and subqueries, so the copy has
  // to follow many kinds of owned children.
  auto parsed = parser::parse(
      "MATCH (a) WHERE EXISTS { MATCH (a)-[r:T*1..2 {w: 1}]->(b:L {k: [1, 2]}) WHERE b.x > 1 } "
      "RETURN [p = (a)-->(c) WHERE c.y | c.name] AS names, COUNT { (a)--() } AS n");
  ASSERT_TRUE(parsed);
  // The source lives on the heap so that it can be destroyed while the copy is still in use.
  auto source = std::make_unique<Statement>(std::move(parsed->statement));
  // Statement has no structural form, so the text is taken from its first single query, and before
  // the source is released.
  const std::string before = debug_form(std::get<Statement::Query>(source->value).first);
  Statement copy = *source;
  EXPECT_EQ(copy, *source);
  source.reset();  // releasing the source leaves the copy intact
  EXPECT_EQ(debug_form(std::get<Statement::Query>(copy.value).first), before);

  // Changing a copy leaves the original alone.
  Expr e = Expr::Property{Box<Expr>(var("n")), "x"};
  Expr f = e;
  // The change goes through the boxed child. If copying shared that child, e would change along
  // with f and the next check would fail.
  std::get<Expr::Property>(f.node).object->node = Expr::Variable{"m"};
  EXPECT_EQ(e.fmt_debug(), R"(Property(Variable("n"), "x"))");
  EXPECT_EQ(f.fmt_debug(), R"(Property(Variable("m"), "x"))");
  EXPECT_NE(e, f);
}

TEST(AstTest, StructuralEqualityKeepsWhatTextLoses) {
  auto expr = [](std::string_view text) {
    auto parsed = parser::parse(std::string("RETURN ") + std::string(text));
    EXPECT_TRUE(parsed);
    const auto& ret = *std::get<Statement::Query>(parsed->statement.value).first.final_part.return_clause;
    return std::get<ProjectionItems::Explicit>(ret.items.value).items.at(0).expr;
  };
  // Equal texts, different trees.
  EXPECT_EQ(expr("(a + b) * c").to_text(), expr("a + b * c").to_text());
  // The short text leaves out grouping parentheses, so only the tree comparison can tell these two
  // apart.
  EXPECT_NE(expr("(a + b) * c"), expr("a + b * c"));
  EXPECT_EQ(expr("1.0").to_text(), expr("1").to_text());
  EXPECT_NE(expr("1.0"), expr("1"));
  // Spacing in the source leaves no trace in the compared trees.
  EXPECT_EQ(expr("(a + b) * c"), expr("(a+b)*c"));
}

TEST(AstTest, StructuralForms) {
  struct Case {
    Expr expr;
    const char* debug;
  };
  std::vector<Expr::ComparisonLink> links;
  links.push_back({ComparisonOperator::Lt, var("b")});
  links.push_back({ComparisonOperator::Lte, var("c")});
  // The floats cover both sides of the switch to exponent notation: 0.0001 is the smallest power
  // of ten still written plainly, and 1e16 is the first to get an exponent. The string case mixes
  // a tab, both kinds of quotes and a control character, of which only the single quote stays
  // unescaped.
  const Case cases[] = {
      {floating(1.0), "Literal(Float(1.0))"},
      {floating(-0.0), "Literal(Float(-0.0))"},
      {floating(1e16), "Literal(Float(1e16))"},
      {floating(1.5e-5), "Literal(Float(1.5e-5))"},
      {floating(1e-7), "Literal(Float(1e-7))"},
      {floating(0.0001), "Literal(Float(0.0001))"},
      {floating(std::numeric_limits<double>::quiet_NaN()), "Literal(Float(NaN))"},
      {floating(-std::numeric_limits<double>::infinity()), "Literal(Float(-inf))"},
      {Expr::Literal{{LiteralValue::String{"tab\there \"q\" it's \x01"}}},
       R"(Literal(String("tab\there \"q\" it's \u{1}")))"},
      {Expr::ListSlice{Box<Expr>(var("xs")), std::nullopt, std::nullopt},
       R"(ListSlice(Variable("xs"), None, None))"},
      {Expr::Comparison{Box<Expr>(var("a")), links},
       R"(Comparison(Variable("a"), [(Lt, Variable("b")), (Lte, Variable("c"))]))"},
      {Expr::MapLiteral{}, "MapLiteral([])"},
      {Expr::ListLiteral{}, "ListLiteral([])"},
      {Expr::UnaryOp{UnaryOperator::Neg, Box<Expr>(var("x"))}, R"(UnaryOp(Neg, Variable("x")))"},
      {Expr::Parameter{"p"}, R"(Parameter("p"))"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expr.fmt_debug(), c.debug);
}

TEST(AstTest, ShortText) {
  struct Case {
    Expr expr;
    const char* text;
  };
  // Unlike the structural form, this text drops the fraction of whole floats (2.0 gives "2"),
  // writes 1e20 in full, and leaves inner double quotes unescaped. A call without arguments shows
  // a star even for a function other than count.
  const Case cases[] = {
      {floating(2.0), "2"},
      {floating(1e20), "100000000000000000000"},
      {floating(0.1), "0.1"},
      {floating(-0.0), "-0"},
      {floating(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {floating(std::numeric_limits<double>::infinity()), "inf"},
      {integer(-5), "-5"},
      {Expr::Literal{{LiteralValue::Null{}}}, "null"},
      {Expr::Literal{{LiteralValue::Bool{false}}}, "false"},
      {Expr::Literal{{LiteralValue::String{"a\"b"}}}, "\"a\"b\""},
      {Expr::FunctionCall{"rand", true, {}}, "rand(DISTINCT *)"},
      {Expr::BinaryOp{Box<Expr>(var("a")), BinaryOperator::Xor, Box<Expr>(integer(1))}, "a XOR 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expr.to_text(), c.text);
}

}  // namespace
}  // namespace cypher::ast::tests::ast_test

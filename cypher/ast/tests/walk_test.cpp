/*
 * Tests the child walk over expressions and the structural hash. The walk is checked by joining
 * the texts of the children it visits, which shows both the selection and the order, and then by
 * editing a tree through the mutable overload. The hash is checked against equality, with parsed
 * texts that differ in one detail and with the two float zeros.
 */
#include <gtest/gtest.h>

#include <string>

#include "cypher/ast/walk.h"
#include "cypher/parser/expression_parser.h"

namespace cypher::ast::tests::walk_test {
namespace {

Expr parse_expr(std::string_view text) {
  parser::Parser p(text);
  auto e = parser::parse_expression(p);
  // The end-of-input check makes sure the whole text was read; a parser that stopped after "a" in
  // "a + b" would otherwise go unnoticed.
  EXPECT_TRUE(e && p.at(parser::TokenKind::Eof)) << text;
  return e ? std::move(*e) : Expr(Expr::Variable{"?"});
}

// The children's texts in walk order, separated by " | ".
std::string children(std::string_view text) {
  const Expr e = parse_expr(text);
  std::string out;
  for_each_child(e, [&](const Expr& child) {
    if (!out.empty()) out += " | ";
    out += child.to_text();
  });
  return out;
}

TEST(WalkTest, ChildrenInWrittenOrder) {
  // Only direct child expressions count. Absent optional parts are skipped, as "a[..c]" shows, and
  // names such as map keys, loop variables and projected keys are not visited.
  const std::pair<const char*, const char*> cases[] = {
      {"1", ""},
      {"x", ""},
      {"$p", ""},
      {"a.b", "a"},
      {"a + b", "a | b"},
      {"NOT a", "a"},
      {"a < b <= c", "a | b | c"},
      {"f(a, b, c)", "a | b | c"},
      {"count(*)", ""},
      {"[a, b]", "a | b"},
      {"{k: a, l: b}", "a | b"},
      {"CASE o WHEN a THEN b WHEN c THEN d ELSE e END", "o | a | b | c | d | e"},
      {"CASE WHEN a THEN b END", "a | b"},
      {"a IN b", "a | b"},
      {"a IS NULL", "a"},
      {"a IS NOT NULL", "a"},
      {"a STARTS WITH b", "a | b"},
      {"a[b]", "a | b"},
      {"a[b..c]", "a | b | c"},
      {"a[..c]", "a | c"},
      {"[x IN a WHERE b | c]", "a | b | c"},
      {"[x IN a | c]", "a | c"},
      {"all(x IN a WHERE b)", "a | b"},
      {"reduce(s = a, x IN b | c)", "a | b | c"},
      {"n {.a, .b}", "n"},
      // Bodies of subqueries and patterns are not expressions.
      {"EXISTS { MATCH (n) WHERE n.x = a }", ""},
      {"EXISTS { MATCH (n) WITH n RETURN n }", ""},
      {"COUNT { (n)-->(m) }", ""},
      {"(n)-->(m)", ""},
      {"[(n)-->(m) WHERE m.x = a | m.y]", "m.y"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(children(text), expected) << text;
}

TEST(WalkTest, MutableChildren) {
  Expr e = parse_expr("f(1, [2, 3], x)");
  // The walk goes down one level, so the list's items are reached only by the inner call. The
  // literal 1 becomes 10, the items 2 and 3 become y, and x has no children and stays.
  for_each_child(e, [](Expr& child) {
    if (auto* lit = child.get_if<Expr::Literal>()) lit->value = LiteralValue{LiteralValue::Integer{10}};
    for_each_child(child, [](Expr& grandchild) { grandchild = Expr::Variable{"y"}; });
  });
  EXPECT_EQ(e.to_text(), "f(10, ListLiteral([Variable(\"y\"), Variable(\"y\")]), x)");
}

TEST(WalkTest, StructuralHashFollowsEquality) {
  // Neighbouring texts differ in a single aspect, such as grouping, DISTINCT, a filter, a key, or
  // 1 against 1.0, so a hash that skipped that aspect would give equal values.
  const char* texts[] = {
      "a + b * c",
      "(a + b) * c",
      "f(DISTINCT x)",
      "f(x)",
      "[x IN xs WHERE x > 1 | x.k]",
      "[x IN xs | x.k]",
      "count(n.k + 1)",
      "count(n.k + 1.0)",
      "CASE WHEN a THEN 1 END",
      "CASE a WHEN 1 THEN 1 END",
      "{a: 1}",
      "{b: 1}",
      "n {.a}",
      "EXISTS { MATCH (n) }",
  };
  for (const char* a : texts) {
    // The text is parsed twice, so the hash has to depend on the content and not on where the
    // nodes are stored.
    EXPECT_EQ(structural_hash(parse_expr(a)), structural_hash(parse_expr(a))) << a;
    for (const char* b : texts) {
      // Comparing pointers is enough, since both loops run over the same array.
      if (a == b) continue;
      // Unequal trees may collide in any fixed-size hash; this check only expects that these
      // particular texts do not.
      EXPECT_NE(structural_hash(parse_expr(a)), structural_hash(parse_expr(b))) << a << " / " << b;
    }
  }
  // IEEE equality: the two zeros are equal, so they hash alike.
  const Expr zero = Expr::Literal{{LiteralValue::Float{0.0}}};
  const Expr negative_zero = Expr::Literal{{LiteralValue::Float{-0.0}}};
  // Equality is the premise of the hash check, so the test stops here if it does not hold.
  ASSERT_EQ(zero, negative_zero);
  EXPECT_EQ(structural_hash(zero), structural_hash(negative_zero));
}

}  // namespace
}  // namespace cypher::ast::tests::walk_test

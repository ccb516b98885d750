/*
 * Drives parse_expression over tables of short texts and compares the outcome, as text, with an
 * expected form. A row passes through expr, which makes a fresh parser, so rows share no state and
 * their order does not matter. The same string carries three outcomes: the structural form, the
 * form plus the token where reading stopped, or a byte position with an error message. Where the
 * full tree would be long, the tests compare the name of its outermost node. The last test reads
 * the expression itself, to check the short display text.
 */
#include <gtest/gtest.h>

#include "cypher/parser/expression_parser.h"
#include "cypher/parser/tests/parse_helpers.h"

namespace cypher::parser::tests::expression_parser_test {
namespace {

using testing::head;
using testing::read_debug;

// Leftover input is not a failure here. The stopping token is appended instead, so a row can check
// where an expression ends: "x ->" gives Variable("x") with "| rest Minus", which shows that the
// arrow was left for the caller.
std::string expr(std::string_view text) { return read_debug(text, parse_expression); }

// What the second field holds depends on the test: the complete text from expr in the exact
// tables, the bare name of the outermost node where the loop goes through head, and "<byte>:
// <message>" in the table of errors.
struct Case {
  const char* text;
  const char* debug;
};

// Pins how operators group, so a change of one precedence level shows up as a different tree.
// Power groups to the left: 2 ^ 3 ^ 2 is (2 ^ 3) ^ 2, which is 64 and not 512. Unary minus binds
// tighter than power, so -2 ^ 2 squares -2, yet looser than property access, so -a.b negates the
// property. A run of comparisons is one node with a list of operators, not nested pairs.
TEST(ExpressionParserTest, PrecedenceAndPostfix) {
  // Rows worth care when editing: -9223372036854775808 becomes a single literal because its
  // magnitude does not fit a positive 64-bit integer, while -1 stays a negation of 1. A label test
  // turns into a __has_label call, two labels into two calls joined by And. It applies to a bare
  // variable; after n.x the colon is left unread. A dotted name before "(" becomes one lower-cased
  // call name, but a parameter cannot start such a name, so $p.x(1) stops at the parenthesis.
  const Case cases[] = {
      {"a", R"(Variable("a"))"},
      {"a = 1", R"(Comparison(Variable("a"), [(Eq, Literal(Integer(1)))]))"},
      {"a < b <= c", R"(Comparison(Variable("a"), [(Lt, Variable("b")), (Lte, Variable("c"))]))"},
      {"a <> b > c >= d",
       R"(Comparison(Variable("a"), [(Neq, Variable("b")), (Gt, Variable("c")), (Gte, Variable("d"))]))"},
      {"NOT a = b", R"(UnaryOp(Not, Comparison(Variable("a"), [(Eq, Variable("b"))])))"},
      {"NOT NOT a", R"(UnaryOp(Not, UnaryOp(Not, Variable("a"))))"},
      {"x < -1", R"(Comparison(Variable("x"), [(Lt, UnaryOp(Neg, Literal(Integer(1))))]))"},
      {"x <-[r]-(y)", R"(Variable("x") | rest Lt)"},
      {"x <--(y)", R"(Variable("x") | rest Lt)"},
      {"x - [1]", R"(BinaryOp(Variable("x"), Sub, ListLiteral([Literal(Integer(1))])))"},
      {"x ->", R"(Variable("x") | rest Minus)"},
      {"x - -y", R"(BinaryOp(Variable("x"), Sub, UnaryOp(Neg, Variable("y"))))"},
      {"1 - -1", R"(BinaryOp(Literal(Integer(1)), Sub, UnaryOp(Neg, Literal(Integer(1)))))"},
      {"+ + 1", "Literal(Integer(1))"},
      {"2 ^ 3 ^ 2",
       "BinaryOp(BinaryOp(Literal(Integer(2)), Pow, Literal(Integer(3))), Pow, Literal(Integer(2)))"},
      {"-2 ^ 2", "BinaryOp(UnaryOp(Neg, Literal(Integer(2))), Pow, Literal(Integer(2)))"},
      {"-a.b", R"(UnaryOp(Neg, Property(Variable("a"), "b")))"},
      {"a OR b XOR c AND d",
       R"(BinaryOp(Variable("a"), Or, BinaryOp(Variable("b"), Xor, BinaryOp(Variable("c"), And, Variable("d")))))"},
      {"a OR b OR c", R"(BinaryOp(BinaryOp(Variable("a"), Or, Variable("b")), Or, Variable("c")))"},
      {"a + b * c % d / e - f",
       R"(BinaryOp(BinaryOp(Variable("a"), Add, BinaryOp(BinaryOp(BinaryOp(Variable("b"), Mul, Variable("c")), Mod, Variable("d")), Div, Variable("e"))), Sub, Variable("f")))"},
      {"(a + b) * c", R"(BinaryOp(BinaryOp(Variable("a"), Add, Variable("b")), Mul, Variable("c")))"},
      {"a + b = c", R"(Comparison(BinaryOp(Variable("a"), Add, Variable("b")), [(Eq, Variable("c"))]))"},
      {"a IN b IS NULL", R"(IsNull(In(Variable("a"), Variable("b"))))"},
      {"x IS NOT NULL", R"(IsNotNull(Variable("x")))"},
      {"s STARTS WITH 'a' ENDS WITH 'b'",
       R"(StringOp(StringOp(Variable("s"), StartsWith, Literal(String("a"))), EndsWith, Literal(String("b"))))"},
      {"s CONTAINS t", R"(StringOp(Variable("s"), Contains, Variable("t")))"},
      {"s =~ 'x.*'", R"(StringOp(Variable("s"), Regex, Literal(String("x.*"))))"},
      {"a + 1 IN xs", R"(In(BinaryOp(Variable("a"), Add, Literal(Integer(1))), Variable("xs")))"},
      {"-9223372036854775808", "Literal(Integer(-9223372036854775808))"},
      {"-0x8000000000000000", "Literal(Integer(-9223372036854775808))"},
      {"-0o1000000000000000000000", "Literal(Integer(-9223372036854775808))"},
      {"-1", "UnaryOp(Neg, Literal(Integer(1)))"},
      {"xs[i]", R"(ListIndex(Variable("xs"), Variable("i")))"},
      {"list[1..]", R"(ListSlice(Variable("list"), Some(Literal(Integer(1))), None))"},
      {"list[..2]", R"(ListSlice(Variable("list"), None, Some(Literal(Integer(2)))))"},
      {"list[1..2][0]",
       R"(ListIndex(ListSlice(Variable("list"), Some(Literal(Integer(1))), Some(Literal(Integer(2)))), Literal(Integer(0))))"},
      {"n:Person",
       R"(FunctionCall { name: "__has_label", distinct: false, args: [Variable("n"), Literal(String("Person"))] })"},
      {"n:Person:Admin",
       R"(BinaryOp(FunctionCall { name: "__has_label", distinct: false, args: [Variable("n"), Literal(String("Person"))] }, And, FunctionCall { name: "__has_label", distinct: false, args: [Variable("n"), Literal(String("Admin"))] }))"},
      {"n.x:Person", R"(Property(Variable("n"), "x") | rest Colon)"},
      {"n.order.count", R"(Property(Property(Variable("n"), "order"), "count"))"},
      {"duration.between(a, b)",
       R"(FunctionCall { name: "duration.between", distinct: false, args: [Variable("a"), Variable("b")] })"},
      {"Date.Truncate(x)",
       R"(FunctionCall { name: "date.truncate", distinct: false, args: [Variable("x")] })"},
      {"localdatetime.now()", R"(FunctionCall { name: "localdatetime.now", distinct: false, args: [] })"},
      // Any dotted name before "(" is a namespaced call; the checks judge
      // whether it exists.
      {"n.between(a, b)",
       R"(FunctionCall { name: "n.between", distinct: false, args: [Variable("a"), Variable("b")] })"},
      {"My.Lib.sum(1)",
       R"(FunctionCall { name: "my.lib.sum", distinct: false, args: [Literal(Integer(1))] })"},
      {"$p.x(1)", R"(Property(Parameter("p"), "x") | rest LParen)"},
      {"date.x", R"(Property(Variable("date"), "x"))"},
      {"n{.name, .age}", R"(MapProjection { expr: Variable("n"), properties: ["name", "age"] })"},
      {"n{name: 1}", R"(Variable("n") | rest LBrace)"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed text
  // tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(expr(c.text), c.debug) << c.text;
}

// Covers the forms an operand can take, including words that are keywords in one place and names
// in another. order, Limit, count and exists are variables when nothing after them says otherwise,
// and a variable keeps its spelling while a function name is lower-cased, beyond ASCII too (`ÄBC`
// becomes äbc).
TEST(ExpressionParserTest, PrimaryForms) {
  // count(*) is stored as a call with no arguments, so the star leaves no node. any(x) without IN
  // falls back to an ordinary call, whereas all(x) yields the variable all and leaves the
  // parenthesis unread. Parentheses add no node either: [(a)] is a list of one variable. A map
  // keeps its entries in written order, repeated keys included, so {a: 1, b: 'x', a: 2} has three
  // entries.
  const Case cases[] = {
      {"null", "Literal(Null)"},
      {"true", "Literal(Bool(true))"},
      {"FALSE", "Literal(Bool(false))"},
      {"1.5", "Literal(Float(1.5))"},
      {"'text'", R"(Literal(String("text")))"},
      {"$p", R"(Parameter("p"))"},
      {"count(*)", R"(FunctionCall { name: "count", distinct: false, args: [] })"},
      {"COUNT(*)", R"(FunctionCall { name: "count", distinct: false, args: [] })"},
      {"count(DISTINCT *)", R"(FunctionCall { name: "count", distinct: true, args: [] })"},
      {"count(DISTINCT n.x)",
       R"(FunctionCall { name: "count", distinct: true, args: [Property(Variable("n"), "x")] })"},
      {"toUpper(s)", R"(FunctionCall { name: "toupper", distinct: false, args: [Variable("s")] })"},
      {"`ÄBC`(1)", R"(FunctionCall { name: "äbc", distinct: false, args: [Literal(Integer(1))] })"},
      {"rand()", R"(FunctionCall { name: "rand", distinct: false, args: [] })"},
      {"exists(n.prop)",
       R"(FunctionCall { name: "exists", distinct: false, args: [Property(Variable("n"), "prop")] })"},
      {"any(x)", R"(FunctionCall { name: "any", distinct: false, args: [Variable("x")] })"},
      {"all(x)", R"(Variable("all") | rest LParen)"},
      {"order", R"(Variable("order"))"},
      {"Limit", R"(Variable("Limit"))"},
      {"count", R"(Variable("count"))"},
      {"exists", R"(Variable("exists"))"},
      {"CASE WHEN a THEN 1 ELSE 2 END",
       R"(Case { operand: None, whens: [(Variable("a"), Literal(Integer(1)))], else_expr: Some(Literal(Integer(2))) })"},
      {"CASE x WHEN 1 THEN 'a' END",
       R"(Case { operand: Some(Variable("x")), whens: [(Literal(Integer(1)), Literal(String("a")))], else_expr: None })"},
      {"CASE x END", R"(Case { operand: Some(Variable("x")), whens: [], else_expr: None })"},
      {"all(x IN xs WHERE x > 0)",
       R"(QuantifierExpr { kind: All, variable: "x", list_expr: Variable("xs"), predicate: Comparison(Variable("x"), [(Gt, Literal(Integer(0)))]) })"},
      {"ANY(x IN xs WHERE x)",
       R"(QuantifierExpr { kind: Any, variable: "x", list_expr: Variable("xs"), predicate: Variable("x") })"},
      {"none(x IN xs WHERE x)",
       R"(QuantifierExpr { kind: None, variable: "x", list_expr: Variable("xs"), predicate: Variable("x") })"},
      {"single(x IN xs WHERE x)",
       R"(QuantifierExpr { kind: Single, variable: "x", list_expr: Variable("xs"), predicate: Variable("x") })"},
      {"reduce(s = 0, x IN xs | s + x)",
       R"(Reduce { accumulator: "s", initial: Literal(Integer(0)), variable: "x", list_expr: Variable("xs"), update_expr: BinaryOp(Variable("s"), Add, Variable("x")) })"},
      {"[x IN list WHERE x > 1 | x * 2]",
       R"(ListComprehension { variable: "x", list_expr: Variable("list"), filter: Some(Comparison(Variable("x"), [(Gt, Literal(Integer(1)))])), map_expr: Some(BinaryOp(Variable("x"), Mul, Literal(Integer(2)))) })"},
      {"[x IN list]",
       R"(ListComprehension { variable: "x", list_expr: Variable("list"), filter: None, map_expr: None })"},
      {"[x IN list | x]",
       R"(ListComprehension { variable: "x", list_expr: Variable("list"), filter: None, map_expr: Some(Variable("x")) })"},
      {"[(1 + 2), 3]",
       "ListLiteral([BinaryOp(Literal(Integer(1)), Add, Literal(Integer(2))), Literal(Integer(3))])"},
      {"[(a)]", R"(ListLiteral([Variable("a")]))"},
      {"[]", "ListLiteral([])"},
      {"{a: 1, b: 'x', a: 2}",
       R"(MapLiteral([("a", Literal(Integer(1))), ("b", Literal(String("x"))), ("a", Literal(Integer(2)))]))"},
      {"{}", "MapLiteral([])"},
      {"{order: 1}", R"(MapLiteral([("order", Literal(Integer(1)))]))"},
  };
  for (const Case& c : cases) EXPECT_EQ(expr(c.text), c.debug) << c.text;
}

// Something arrow-like after an operand is a pattern only after a bracket
// with the shape of a node; otherwise the minus or less-than is an operator.
TEST(ExpressionParserTest, BracketsShapedUnlikeNodesStayArithmetic) {
  // The rows differ in two conditions, and a pattern needs both. "(1) --1" has two minus signs,
  // but 1 cannot be a node, so it reads as 1 minus negative 1. "[(a) - 1]" has a bracket that
  // could be a node, but a minus followed by a number starts no arrow. "(a)-->(b)" meets both.
  const Case cases[] = {
      {"([1, null]) - -1", "BinaryOp"},
      {"i - [1, null]", "BinaryOp"},
      {"i -[1][0]", "BinaryOp"},
      {"(0.0 / 0.0) < -1", "Comparison"},
      {"(1) --1", "BinaryOp"},
      {"(a.x) - -1", "BinaryOp"},
      {"[(1) - 1, 2]", "ListLiteral"},
      {"[(a) - 1]", "ListLiteral"},
      {"[(a.x) --1]", "ListLiteral"},
      {"(a)-->(b)", "PatternPredicate"},
      {"(a:A:B)--(b)", "PatternPredicate"},
      {"[(a:A {k: 1})<--(b) | b]", "PatternComprehension"},
  };
  // The whole form is streamed as well, since the head alone would not show how a misread text was
  // grouped.
  for (const Case& c : cases) EXPECT_EQ(head(expr(c.text)), c.debug) << c.text << "\n" << expr(c.text);
}

// Separates the two shapes of EXISTS. One plain MATCH, with or without its keyword, WHERE and
// RETURN, gives the simple ExistentialSubquery. A second MATCH, an OPTIONAL MATCH, a WITH or an
// empty body gives FullExistentialSubquery. COUNT has the simple shape in these rows, and the
// error table below shows it refusing OPTIONAL and a second MATCH.
TEST(ExpressionParserTest, SubqueriesAndPatterns) {
  // exists((a)-->(b)) gives the bare pattern predicate, with no call around it, unlike
  // exists(n.prop), which stays a function call.
  const Case cases[] = {
      {"EXISTS { (a)-->(b) WHERE a.x > 1 }", "ExistentialSubquery"},
      {"EXISTS { MATCH (a)-->(b) }", "ExistentialSubquery"},
      {"EXISTS { MATCH (a)-->(b) RETURN b }", "ExistentialSubquery"},
      {"EXISTS { MATCH (a) MATCH (a)-->(b) }", "FullExistentialSubquery"},
      {"EXISTS { OPTIONAL MATCH (a) }", "FullExistentialSubquery"},
      {"EXISTS { MATCH (a) WITH a MATCH (a)-->(b) }", "FullExistentialSubquery"},
      {"EXISTS { }", "FullExistentialSubquery"},
      {"COUNT { (n)-->() }", "CountSubquery"},
      {"COUNT { MATCH (n)-->() WHERE n.x = 1 RETURN n }", "CountSubquery"},
      {"(a)-->(b)", "PatternPredicate"},
      {"(a:Label:Other)<-[:R]-(b)", "PatternPredicate"},
      {"({k: 1})-->()", "PatternPredicate"},
      // A first node that is no expression is read as a pattern at once.
      {"()-->(b)", "PatternPredicate"},
      {"(:A)-[:T]->(b)", "PatternPredicate"},
      {"(a {k: 1})-->(b)", "PatternPredicate"},
      {"(:A {k: 1})<--(b)", "PatternPredicate"},
      {"exists((a)-->(b))", "PatternPredicate"},  // whether the pattern matches
      {"[p = (a)-->(b) | p]", "PatternComprehension"},
      {"[(a)-->(b) WHERE b.x = 1 | b.name]", "PatternComprehension"},
      {"[(a)<--(b) | b]", "PatternComprehension"},
      {"[(a)-[:R]-(b) | b]", "PatternComprehension"},
  };
  for (const Case& c : cases) EXPECT_EQ(head(expr(c.text)), c.debug) << c.text << "\n" << expr(c.text);

  // The MATCH keyword and the trailing RETURN leave no trace in the tree, so whatever consumes it
  // has one form to handle instead of several spellings.
  EXPECT_EQ(expr("COUNT { MATCH (n)-->() WHERE n.x = 1 RETURN n }"),
            expr("COUNT { (n)-->() WHERE n.x = 1 }"));
  // The same holds for EXISTS: leaving out MATCH changes nothing in the result, even with a WHERE
  // present.
  EXPECT_EQ(expr("EXISTS { MATCH (a) WHERE a.x }"), expr("EXISTS { (a) WHERE a.x }"));
  // Spells out one full tree to pin the defaults: an arrow without brackets is a relationship with
  // no variable, no types and no range, "-->" is Outgoing, and a bare predicate has no where
  // clause.
  EXPECT_EQ(
      expr("(a)-->(b)"),
      R"(PatternPredicate(MatchClause { pattern: Pattern { parts: [PatternPart { variable: None, element: PatternElement { node: NodePattern { variable: Some("a"), labels: [], properties: None }, chain: [PatternChain { rel: RelPattern { variable: None, direction: Outgoing, types: [], range: None, properties: None, wshortest_weight: None, wshortest_cost_var: None }, node: NodePattern { variable: Some("b"), labels: [], properties: None } }] }, shortest_path: None, weight_property: None, total_cost_var: None }] }, where_clause: None }))");
  // The path variable p is stored on the comprehension, while the variable of the pattern part
  // inside stays None. The filter goes into the match clause, and "--" without an arrowhead is
  // direction Both.
  EXPECT_EQ(
      expr("[p = (a)--(b) WHERE p | 1]"),
      R"(PatternComprehension { variable: Some("p"), match_clause: MatchClause { pattern: Pattern { parts: [PatternPart { variable: None, element: PatternElement { node: NodePattern { variable: Some("a"), labels: [], properties: None }, chain: [PatternChain { rel: RelPattern { variable: None, direction: Both, types: [], range: None, properties: None, wshortest_weight: None, wshortest_cost_var: None }, node: NodePattern { variable: Some("b"), labels: [], properties: None } }] }, shortest_path: None, weight_property: None, total_cost_var: None }] }, where_clause: Some(Variable("p")) }, projection: Literal(Integer(1)) })");

  // The ")" closing the first node lies past the 50 tokens the bracket scan
  // looks at: a list literal holding a pattern predicate.
  std::string many_labels = "[(a";
  // Each label adds two tokens, a colon and a name, so 30 of them make 60. With "[", "(" and "a"
  // before them, the closing parenthesis is the 64th token, well beyond the scan.
  for (int i = 0; i < 30; ++i) many_labels += ":L";
  // No error results: the text is still valid as a list whose single item is a pattern predicate,
  // because it has no "|" projection.
  EXPECT_EQ(head(expr(many_labels + ")-->(b)]")), "ListLiteral");
  // The counterpart inside the window: here the closing parenthesis is the 8th token, so the scan
  // sees a node followed by an arrow and chooses the comprehension.
  EXPECT_EQ(head(expr("[(a:L:L)-->(b) | b]")), "PatternComprehension");
}

// Pins the message together with the byte where it points, which is the start of the offending
// token, or the length of the text when input ran out: "a +" reports 3.
TEST(ExpressionParserTest, Errors) {
  // The smallest integer is accepted when the minus stands directly before the digits, so the
  // parenthesised "-(9223372036854775808)" fails at byte 2, on the literal. "(a {k: 1}) - 1"
  // reports the error of the expression reading, at the brace, since without an arrow the pattern
  // reading does not apply. "match" fails as an operand although "order" is accepted as a
  // variable.
  const Case cases[] = {
      {"9223372036854775808", "0: integer literal out of range: 9223372036854775808"},
      {"-9223372036854775809", "1: integer literal out of range: 9223372036854775809"},
      {"-(9223372036854775808)", "2: integer literal out of range: 9223372036854775808"},
      {"x + 0x8000000000000000", "4: integer literal out of range: 0x8000000000000000"},
      {"list[..]", "7: unexpected token in expression: RBracket"},
      {"list[1", "6: expected RBracket, found Eof"},
      {"a STARTS 'x'", R"(9: expected With, found StringLit("x"))"},
      {"a IS NOT 1", "9: expected Null, found Integer(1)"},
      {"n{.a, b}", R"(6: expected Dot, found Ident("b"))"},
      {"n{.a b}", R"(5: expected RBrace, found Ident("b"))"},
      {"date.truncate(x", "15: expected RParen, found Eof"},
      {"a +", "3: unexpected token in expression: Eof"},
      {"match", "0: unexpected token in expression: Match"},
      {"RETURN", "0: unexpected token in expression: Return"},
      {"EXISTS { MATCH (a) UNWIND x AS y }", "19: unexpected token in subquery: Unwind"},
      {"EXISTS { MATCH (a)", "18: expected RBrace, found Eof"},
      {"COUNT { OPTIONAL MATCH (a) }", "8: expected LParen, found Optional"},
      {"COUNT { MATCH (a) MATCH (b) }", "18: expected RBrace, found Match"},
      {"all(x IN xs)", "11: expected Where, found RParen"},
      {"reduce(s, x IN xs | s)", "8: expected Eq, found Comma"},
      {"{'a': 1}", R"(1: expected name, found StringLit("a"))"},
      {"{a 1}", "3: expected Colon, found Integer(1)"},
      {"(a {k: 1}) - 1", "3: expected RParen, found LBrace"},  // a node's shape, but no arrow after it
      {"() + 1", "1: unexpected token in expression: RParen"},
      {"(a", "2: expected RParen, found Eof"},
      {"[1, 2", "5: expected RBracket, found Eof"},
      {"CASE WHEN a 1 END", "12: expected Then, found Integer(1)"},
      {"CASE WHEN a THEN 1", "18: expected End, found Eof"},
      {"count(* x)", "8: expected RParen, found Ident(\"x\")"},
      {"f(a b)", R"(4: expected RParen, found Ident("b"))"},
      {"[(a)-->(b) WHERE b]", "18: expected Pipe, found RBracket"},
  };
  // Failures need no separate path, since expr turns an error into text just as it does a tree.
  for (const Case& c : cases) EXPECT_EQ(expr(c.text), c.debug) << c.text;
}

// Checks to_text, the short display form, which loses information on purpose of brevity of output:
// "(a + b) * c" and "a + b * c" with their different trees print alike, so the text cannot be
// parsed back reliably.
TEST(ExpressionParserTest, TextForms) {
  // A type of its own, because the expected value is the display text and not the structural form
  // that Case holds elsewhere.
  struct TextCase {
    const char* text;
    const char* short_text;
  };
  // A whole float prints without its fraction, so 1.0 + 2 reads "1 + 2". rand() prints as
  // "rand(*)" because a call without arguments is stored just as count(*) is, and the two cannot
  // be told apart. Parameters, negations and comparisons have no short form and print
  // structurally.
  const TextCase cases[] = {
      {"n:Person", R"(__has_label(n, "Person"))"},
      {"1.0 + 2", "1 + 2"},
      {"(a + b) * c", "a + b * c"},
      {"a + b * c", "a + b * c"},
      {"'say \"hi\"'", R"("say "hi"")"},
      {"count(*)", "count(*)"},
      {"count(DISTINCT *)", "count(DISTINCT *)"},
      {"rand()", "rand(*)"},
      {"count(DISTINCT a, b)", "count(DISTINCT a, b)"},
      {"a.b.c", "a.b.c"},
      {"1e20", "100000000000000000000"},
      {"0.1", "0.1"},
      {"null OR true", "null OR true"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"$p", R"(Parameter("p"))"},
      {"-x", R"(UnaryOp(Neg, Variable("x")))"},
      {"a = 1", R"(Comparison(Variable("a"), [(Eq, Literal(Integer(1)))]))"},
  };
  for (const TextCase& c : cases) {
    // The parser is used directly here, since expr would return the structural text and to_text
    // needs the expression object.
    Parser p(c.text);
    auto e = parse_expression(p);
    // Must be ASSERT: the next line dereferences the result, which is undefined when it holds an
    // error.
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->to_text(), c.short_text) << c.text;
  }
  // The structural form escapes the inner quotes that the short text above leaves bare, so it
  // stays unambiguous.
  EXPECT_EQ(expr("'say \"hi\"'"), R"(Literal(String("say \"hi\"")))");
  // Likewise the structural form keeps the fraction, which is how a test can tell the float 1.0
  // from the integer 1.
  EXPECT_EQ(expr("1.0"), "Literal(Float(1.0))");
}

}  // namespace
}  // namespace cypher::parser::tests::expression_parser_test

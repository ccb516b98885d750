/*
 * Feeds pattern text to parse_pattern and checks either the resulting tree or the exact error
 * text. Accepted input goes through part(), which also requires that all tokens were consumed,
 * while refused or partly read input goes through pattern(), which gives a string to compare. The
 * number opening an expected error is the zero-based offset of the token being blamed, or of the
 * end of the text, so editing a case's text can shift it.
 */
#include <gtest/gtest.h>

#include "cypher/parser/pattern_parser.h"
#include "cypher/parser/tests/parse_helpers.h"

namespace cypher::parser::tests::pattern_parser_test {
namespace {

using testing::head;
using testing::read_debug;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function. A failed
// parse therefore returns a default PatternPart and the calling test carries on.
ast::PatternPart part(std::string_view text) {
  Parser p(text);
  auto result = parse_pattern(p);
  EXPECT_TRUE(result) << text << ": " << (result ? "" : result.error().message());
  EXPECT_TRUE(p.at(TokenKind::Eof)) << text;
  return result ? std::move(*result) : ast::PatternPart{};
}

std::string pattern(std::string_view text) { return read_debug(text, parse_pattern); }

TEST(PatternParserTest, Directions) {
  struct Case {
    const char* text;
    ast::Direction direction;
  };
  // An arrowhead on neither side or on both sides gives Both, and empty brackets leave the
  // direction unchanged.
  const Case cases[] = {
      {"(a)-->(b)", ast::Direction::Outgoing},   {"(a)<--(b)", ast::Direction::Incoming},
      {"(a)--(b)", ast::Direction::Both},        {"(a)<-->(b)", ast::Direction::Both},
      {"(a)-[]->(b)", ast::Direction::Outgoing}, {"(a)<-[]-(b)", ast::Direction::Incoming},
  };
  for (const Case& c : cases) {
    ast::PatternPart p = part(c.text);
    // Fatal on purpose: indexing chain[0] on the next line needs an element to exist.
    ASSERT_EQ(p.element.chain.size(), 1u) << c.text;
    EXPECT_EQ(p.element.chain[0].rel.direction, c.direction) << c.text;
  }
  // After the Minus at offset 3 a second Minus is required, so the error lands on the Gt at offset
  // 4.
  EXPECT_EQ(pattern("(a)->(b)"), "4: expected Minus, found Gt");
  // A lone dash before a node does not start a relationship. The parse succeeds with what precedes
  // it and leaves the Minus unread.
  EXPECT_EQ(head(pattern("(a)-(b)")), "PatternPart");
  EXPECT_TRUE(pattern("(a)-(b)").ends_with("| rest Minus"));
}

TEST(PatternParserTest, RelationshipDetail) {
  ast::PatternPart p = part("(a)-[r:KNOWS]->(b)");
  EXPECT_EQ(p.element.chain[0].rel.variable, "r");
  EXPECT_EQ(p.element.chain[0].rel.types, std::vector<std::string>{"KNOWS"});

  // Both `|` and `|:` separate alternative types, and they may be mixed in one list.
  EXPECT_EQ(part("(a)-[:A|B|:C]-(b)").element.chain[0].rel.types, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(part("(a)-[r]-(b)").element.chain[0].rel.variable, "r");
  EXPECT_TRUE(part("(a)-[r]-(b)").element.chain[0].rel.types.empty());
  EXPECT_FALSE(part("(a)-[]-(b)").element.chain[0].rel.variable);
  // A keyword such as ORDER still works as a variable or a type name, and its spelling is kept.
  EXPECT_EQ(part("(a)-[order:Order]-(b)").element.chain[0].rel.variable, "order");
  EXPECT_FALSE(part("(a)-[:Order]-(b)").element.chain[0].rel.variable);
  EXPECT_EQ(part("(a)-[r {since: 1}]-(b)").element.chain[0].rel.properties->fmt_debug(),
            R"(MapLiteral([("since", Literal(Integer(1)))]))");

  struct RangeCase {
    const char* text;
    std::optional<ast::HopRange> range;
  };
  using R = ast::HopRange;
  // No star leaves the range unset, whereas a bare star or `*..` sets a range with neither bound.
  // A single count fills both ends, so `*2` is {2, 2}. The last row is the largest 32-bit value,
  // which must still be accepted.
  const RangeCase ranges[] = {
      {"(a)-->(b)", std::nullopt},
      {"(a)-[*]-(b)", R{}},
      {"(a)-[*2]-(b)", R{2, 2}},
      {"(a)-[*2..]-(b)", R{2, std::nullopt}},
      {"(a)-[*..3]-(b)", R{std::nullopt, 3}},
      {"(a)-[*2..3]-(b)", R{2, 3}},
      {"(a)-[*..]-(b)", R{}},
      {"(a)-[r:T*1..5 {k: 1}]-(b)", R{1, 5}},
      {"(a)-[*4294967295]-(b)", R{4294967295u, 4294967295u}},
  };
  for (const RangeCase& c : ranges) EXPECT_EQ(part(c.text).element.chain[0].rel.range, c.range) << c.text;
  EXPECT_EQ(ast::debug_form(*part("(a)-[*]->(b)").element.chain[0].rel.range), "(None, None)");
  EXPECT_EQ(pattern("(a)-[*$p]-(b)"), R"(6: expected RBracket, found Parameter("p"))");
  // A count past 32 bits is refused at its token, never cut to its low bits.
  EXPECT_EQ(pattern("(a)-[*4294967298]-(b)"), "6: hop count 4294967298 does not fit in 32 bits");
  // Each bound is checked separately: the 1 at offset 6 fits, and the error points to the upper
  // bound at offset 9.
  EXPECT_EQ(pattern("(a)-[*1..4294967296]-(b)"), "9: hop count 4294967296 does not fit in 32 bits");
}

// Counts far past 32 bits, written in hex, or inside shortestPath are
// refused the same way.
TEST(PatternParserTest, HopCountsThatDoNotFitAreRefused) {
  // The message prints the value in decimal however it was written, so 0x100000000 is reported as
  // 4294967296.
  const std::pair<const char*, const char*> cases[] = {
      {"(a)-[*9223372036854775807..]-(b)", "6: hop count 9223372036854775807 does not fit in 32 bits"},
      {"(a)-[r:T*0x100000000]-(b)", "9: hop count 4294967296 does not fit in 32 bits"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(pattern(text), expected) << text;
  EXPECT_EQ(testing::parse_error("MATCH p = shortestPath((a)-[*..4294967296]-(b)) RETURN p"),
            "31: hop count 4294967296 does not fit in 32 bits");
}

TEST(PatternParserTest, Nodes) {
  ast::PatternPart p = part("(n:Person:Admin {name: 'x'})");
  EXPECT_EQ(p.element.node.variable, "n");
  EXPECT_EQ(p.element.node.labels, (std::vector<std::string>{"Person", "Admin"}));
  EXPECT_TRUE(p.element.node.properties->is<ast::Expr::MapLiteral>());
  EXPECT_EQ(part("(order:Item)").element.node.variable, "order");
  EXPECT_EQ(part("(count)").element.node.variable, "count");
  EXPECT_FALSE(part("(:Person)").element.node.variable);
  EXPECT_FALSE(part("()").element.node.variable);
  EXPECT_EQ(pattern("(a $p)"),
            "3: a parameter cannot stand for a pattern's properties; write a map such as {k: $k}");
  // Unlike order and count above, MATCH is not accepted as a variable, so the parser expects the
  // node to close at offset 1.
  EXPECT_EQ(pattern("(MATCH)"), "1: expected RParen, found Match");
}

TEST(PatternParserTest, ShortestPaths) {
  ast::PatternPart p = part("p = shortestPath((a)-[*]-(b))");
  EXPECT_EQ(p.variable, "p");
  EXPECT_EQ(p.shortest_path, ast::ShortestPathKind::Single);
  EXPECT_EQ(part("allShortestPaths((a)-[:R*1..5]->(b))").shortest_path, ast::ShortestPathKind::All);
  EXPECT_EQ(part("(a)-->(b)").shortest_path, ast::ShortestPathKind::None);

  // The weighted form is written inside the brackets yet marks the whole part. The weight keeps
  // just the property name, so `r.dist` gives "dist", and the name after the closing parenthesis
  // receives the total cost.
  ast::PatternPart w = part("(a)-[r:ROAD *wShortest(r, n | r.dist) total]->(b)");
  EXPECT_EQ(w.shortest_path, ast::ShortestPathKind::WeightedSingle);
  EXPECT_EQ(w.weight_property, "dist");
  EXPECT_EQ(w.total_cost_var, "total");
  EXPECT_EQ(w.element.chain[0].rel.wshortest_weight, "dist");
  EXPECT_EQ(w.element.chain[0].rel.range, ast::HopRange{});
  ast::PatternPart w2 = part("(a)-[*wShortest(r, n | r.dist)]->(b)");
  EXPECT_EQ(w2.shortest_path, ast::ShortestPathKind::WeightedSingle);
  EXPECT_FALSE(w2.total_cost_var);

  // Shape errors are raised once the whole pattern has been read, so they point past it: offset 26
  // is the end of the first text, and 36 is the trailing `x` of the third. The function name is
  // case-sensitive, which makes `ShortestPath` a plain identifier.
  const std::pair<const char*, const char*> errors[] = {
      {"shortestPath((a)-[r]->(b))",
       "26: shortestPath requires a variable-length relationship (e.g. -[*]->)"},
      {"shortestPath((a))", "17: shortestPath requires exactly one relationship in the pattern"},
      {"shortestPath((a)-[*]->(b)-[*]->(c)) x",
       "36: shortestPath requires exactly one relationship in the pattern"},
      {"allShortestPaths((a)-->(b))",
       "27: shortestPath requires a variable-length relationship (e.g. -[*]->)"},
      {"ShortestPath((a)-[*]-(b))", R"(0: expected LParen, found Ident("ShortestPath"))"},
      {"(a)-[*wShortest(r, n | r.dist)]->(b)-->(c)",
       "42: wShortest requires exactly one relationship in the pattern"},
      {"(a)-[*wShortest(r | r.dist)]->(b)", "18: expected Comma, found Pipe"},
  };
  for (const auto& [text, message] : errors) EXPECT_EQ(pattern(text), message) << text;
}

}  // namespace
}  // namespace cypher::parser::tests::pattern_parser_test

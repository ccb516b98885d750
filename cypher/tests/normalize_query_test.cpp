/*
 * Checks the rewrite of a query's literals into parameters $__sp0, $__sp1 and so on, numbered in
 * order of appearance, with the values returned beside the text. Three properties are tested:
 * which literals are replaced and which stay, that the rewritten text still parses, and that
 * queries differing just in replaced values end up with equal texts.
 */
#include <gtest/gtest.h>

#include "cypher/normalize_query.h"
#include "cypher/parser/parse.h"

namespace cypher {
namespace {

// The normalised text followed by the values' debug texts: "text | Integer(30), String("x")".
std::string normalized(std::string_view text) {
  auto result = normalize_query(text);
  if (!result) return "error: " + result.error().message();
  std::string out = result->text + " |";
  for (size_t i = 0; i < result->values.size(); ++i)
    out += (i == 0 ? " " : ", ") + result->values[i].fmt_debug();
  return out;
}

TEST(NormalizeQueryTest, ReplacesLiterals) {
  // The minus sign is not part of the literal, so -2 becomes -$__sp1 with the value 2. That is why
  // 9223372036854775808, one above the largest int64, stays in the text even behind a minus. Range
  // bounds, names in backticks, existing parameters, comments and spacing also stay as written.
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (n) WHERE n.age > 30 RETURN n.name, 'x'",
       R"(MATCH (n) WHERE n.age > $__sp0 RETURN n.name, $__sp1 | Integer(30), String("x"))"},
      {"MATCH (a)-[*1..3]->(b) RETURN b LIMIT 10",
       "MATCH (a)-[*1..3]->(b) RETURN b LIMIT $__sp0 | Integer(10)"},
      {"RETURN 1.5, -2", "RETURN $__sp0, -$__sp1 | Float(1.5), Integer(2)"},
      {"RETURN 9223372036854775808", "RETURN 9223372036854775808 |"},
      {"RETURN -9223372036854775808", "RETURN -9223372036854775808 |"},
      {"RETURN 0x1F, 0o17, 1.50", "RETURN $__sp0, $__sp1, $__sp2 | Integer(31), Integer(15), Float(1.5)"},
      {"RETURN 'it''s', \"a\\tb\"", R"(RETURN $__sp0, $__sp1 | String("it's"), String("a\tb"))"},
      {"RETURN [2..5], xs[..3], xs[1..]", "RETURN [2..5], xs[..3], xs[1..] |"},
      {"RETURN $p1, `n42`, n // 42\n /* 7 */", "RETURN $p1, `n42`, n // 42\n /* 7 */ |"},
      {"", " |"},
      {"  return   1  ", "  return   $__sp0   | Integer(1)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalized(text), expected) << text;
  // Positions count from zero and point at the start of the unclosed token: the quote is at 7, and
  // the comment's slash below at 9.
  EXPECT_EQ(normalized("RETURN 'open"), "error: syntax error at position 7: unterminated string literal");
  EXPECT_EQ(normalized("RETURN 1 /* open"), "error: syntax error at position 9: unterminated block comment");
}

// The parser takes only literals in a few places; the rewrite leaves those
// alone, so that a text that parses still parses once normalised.
TEST(NormalizeQueryTest, KeepsWhatTheParserNeedsLiteral) {
  // What stays literal depends on the place, not on the number: in [r*2 {w: 2 * 3}] the hop count
  // 2 is kept while the 2 in the property map beside it is replaced.
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (a)-[*2]->(b) RETURN b", "MATCH (a)-[*2]->(b) RETURN b |"},
      {"MATCH (a)<-[r:T|S *3]-(b) RETURN b", "MATCH (a)<-[r:T|S *3]-(b) RETURN b |"},
      {"MATCH (a)-[r*2 {w: 2 * 3}]-(b) RETURN 2 * b.x",
       "MATCH (a)-[r*2 {w: $__sp0 * $__sp1}]-(b) RETURN $__sp2 * b.x | Integer(2), Integer(3), Integer(2)"},
      {"MATCH p = shortestPath((a)-[*..5]-(b)) RETURN p",
       "MATCH p = shortestPath((a)-[*..5]-(b)) RETURN p |"},
      {"RETURN [x IN [1, 2] | x * 2]",
       "RETURN [x IN [$__sp0, $__sp1] | x * $__sp2] | Integer(1), Integer(2), Integer(2)"},
      {"LOAD CSV FROM 'f.csv' AS row FIELDTERMINATOR ';' RETURN row",
       R"(LOAD CSV FROM $__sp0 AS row FIELDTERMINATOR ';' RETURN row | String("f.csv"))"},
      {"LOAD CSV FROM 'f.csv' AS row fieldTerminator '\\t' RETURN row",
       R"(LOAD CSV FROM $__sp0 AS row fieldTerminator '\t' RETURN row | String("f.csv"))"},
      // A word written right after a literal does not run on into the
      // parameter's name.
      {"RETURN 'x'AS y, 1AS z", R"(RETURN $__sp0 AS y, $__sp1 AS z | String("x"), Integer(1))"},
      {"MATCH (n) WHERE n.a='x'AND n.b=1.5OR n.c=2 RETURN n",
       R"(MATCH (n) WHERE n.a=$__sp0 AND n.b=$__sp1 OR n.c=$__sp2 RETURN n | String("x"), Float(1.5), Integer(2))"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(normalized(text), expected) << text;
    // The original must parse first, since the promise about the rewritten text covers just
    // queries that were valid before.
    ASSERT_TRUE(parser::parse(text)) << text;
    EXPECT_TRUE(parser::parse(normalize_query(text)->text)) << text;
  }
}

TEST(NormalizeQueryTest, EqualTextsForDifferentValues) {
  // Drops the values and compares the texts alone. It dereferences the result unchecked, so it may
  // be given just queries that normalise without an error.
  auto text = [](std::string_view q) { return normalize_query(q)->text; };
  EXPECT_EQ(text("MATCH (n {k: 'a'}) RETURN n.x + 1 LIMIT 5"),
            text("MATCH (n {k: 'bcd'}) RETURN n.x + 20 LIMIT 7"));
  EXPECT_EQ(text("RETURN 1.5"), text("RETURN 2.0"));
  EXPECT_NE(text("MATCH (a)-[*1..3]->(b) RETURN b"), text("MATCH (a)-[*1..4]->(b) RETURN b"));
  EXPECT_NE(text("MATCH (a)-[*2]->(b) RETURN b"), text("MATCH (a)-[*3]->(b) RETURN b"));
  EXPECT_NE(text("RETURN 1"), text("RETURN 1 // comment"));
}

}  // namespace
}  // namespace cypher

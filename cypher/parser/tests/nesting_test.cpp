#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "cypher/parser/tests/parse_helpers.h"

namespace cypher::parser::tests::nesting_test {
namespace {

constexpr int kDeep = 100'000;

std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Shape {
  const char* name;
  std::function<std::string(int)> query;  // the query nested n levels deep
};

const Shape kShapes[] = {
    {"parentheses", [](int n) { return "RETURN " + repeat("(", n) + "1" + repeat(")", n); }},
    {"lists", [](int n) { return "RETURN " + repeat("[", n) + repeat("]", n); }},
    {"maps", [](int n) { return "RETURN " + repeat("{a: ", n) + "1" + repeat("}", n); }},
    {"unary minus", [](int n) { return "RETURN " + repeat("- ", n) + "1"; }},
    {"not", [](int n) { return "RETURN " + repeat("NOT ", n) + "true"; }},
    {"property chain", [](int n) { return "RETURN a" + repeat(".b", n); }},
    {"index chain", [](int n) { return "RETURN a" + repeat("[0]", n); }},
    {"is null chain", [](int n) { return "RETURN a" + repeat(" IS NULL", n); }},
    {"label chain", [](int n) { return "MATCH (n) WHERE n" + repeat(":A", n) + " RETURN n"; }},
    {"calls", [](int n) { return "RETURN " + repeat("f(", n) + "1" + repeat(")", n); }},
    {"case", [](int n) { return "RETURN " + repeat("CASE WHEN true THEN ", n) + "1" + repeat(" END", n); }},
    {"list comprehensions", [](int n) { return "RETURN " + repeat("[x IN ", n) + "[]" + repeat("]", n); }},
    {"exists subqueries",
     [](int n) {
       return "MATCH (a) WHERE " + repeat("EXISTS { MATCH (a) WHERE ", n) + "true" + repeat(" }", n);
     }},
    {"patterns in property maps",
     [](int n) { return "MATCH (a {k: " + repeat("({k: ", n) + "1" + repeat("})-->()", n) + "}) RETURN a"; }},
    {"set values", [](int n) { return "MATCH (n) SET n.x = " + repeat("[", n) + repeat("]", n); }},
};

TEST(NestingTest, DeepShapesAreRefused) {
  for (const Shape& shape : kShapes) {
    const std::string query = shape.query(kDeep);
    auto parsed = parse(query);
    ASSERT_FALSE(parsed) << shape.name;
    const auto* syntax = parsed.error().get_if<QueryError::Syntax>();
    ASSERT_NE(syntax, nullptr) << shape.name;
    EXPECT_EQ(syntax->message, fmt::format("query nested too deeply: more than {} levels", kMaxNestingDepth))
        << shape.name;
    EXPECT_LT(syntax->position, query.size()) << shape.name;
  }
}

TEST(NestingTest, ShallowShapesParse) {
  for (const Shape& shape : kShapes) {
    auto parsed = parse(shape.query(10));
    EXPECT_TRUE(parsed) << shape.name << ": " << (parsed ? "" : parsed.error().message());
  }
}

TEST(NestingTest, LimitIsExact) {
  // parse_expression, then one level per parenthesis.
  const int parens = static_cast<int>(kMaxNestingDepth) - 1;
  EXPECT_TRUE(parse("RETURN " + repeat("(", parens) + "1" + repeat(")", parens)));
  EXPECT_FALSE(parse("RETURN " + repeat("(", parens + 1) + "1" + repeat(")", parens + 1)));
  // A run of additions, however long, fits inside as many parentheses as
  // a single operand does.
  const std::string additions = "a" + repeat(" + a", 10000);
  EXPECT_TRUE(parse("RETURN " + repeat("(", parens) + additions + repeat(")", parens)));
  EXPECT_EQ(
      testing::parse_error("RETURN " + repeat("(", parens + 1) + additions + repeat(")", parens + 1)),
      fmt::format("{}: query nested too deeply: more than {} levels", 7 + parens + 1, kMaxNestingDepth));
  // A long list is wide, not deep.
  EXPECT_TRUE(parse("RETURN [" + repeat("[[1]], ", 1000) + "1]"));
}

TEST(NestingTest, WideShapesParse) {
  const std::pair<const char*, std::string> shapes[] = {
      {"comparison chain", "RETURN 1" + repeat(" < 1", kDeep)},
      {"list items", "RETURN [" + repeat("1, ", kDeep) + "1]"},
      {"pattern chain", "MATCH (a)" + repeat("-->(a)", kDeep) + " RETURN a"},
      {"clauses", repeat("MATCH (a) ", kDeep) + "RETURN a"},
      {"unions", "RETURN 1 AS x" + repeat(" UNION RETURN 1 AS x", kDeep)},
      {"unary plus", "RETURN " + repeat("+ ", kDeep) + "1"},
      // A run of one of the logical operators is built balanced.
      {"and chain", "RETURN a" + repeat(" AND a", kDeep)},
      {"or chain", "RETURN a" + repeat(" OR a", kDeep)},
      {"mixed and-or chain", "RETURN a" + repeat(" AND a OR a", kDeep)},
      // A run of one arithmetic level or of XOR is one node.
      {"addition chain", "RETURN a" + repeat(" + a", kDeep)},
      {"additive chain", "RETURN a" + repeat(" + a - a", kDeep)},
      {"multiplicative chain", "RETURN a" + repeat(" * a / a % a", kDeep)},
      {"power chain", "RETURN a" + repeat(" ^ a", kDeep)},
      {"xor chain", "RETURN a" + repeat(" XOR a", kDeep)},
      {"string concatenation", "RETURN 'a'" + repeat(" + 'a'", kDeep)},
      {"list concatenation", "RETURN [1]" + repeat(" + [1]", kDeep)},
      {"sum of products", "RETURN a" + repeat(" + a * a", kDeep)},
  };
  for (const auto& [name, query] : shapes) {
    auto parsed = parse(query);
    EXPECT_TRUE(parsed) << name << ": " << (parsed ? "" : parsed.error().message());
  }
}

// A parenthesised map followed by an arrow is first read as an expression
// and then again as a node pattern; the map is read once, so nesting such
// patterns inside each other's property maps stays linear, not exponential.
TEST(NestingTest, PatternPredicatesInMapsAreReadOnce) {
  const int levels = 22;
  const std::string query = "RETURN " + repeat("({k: ", levels) + "1" + repeat("})-->()", levels);
  auto parsed = parse(query);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The innermost map survives the rereads intact.
  EXPECT_NE(ast::debug_form(std::get<ast::Statement::Query>(parsed->statement.value).first)
                .find(R"(properties: Some(MapLiteral([("k", Literal(Integer(1)))])))"),
            std::string::npos);
}

}  // namespace
}  // namespace cypher::parser::tests::nesting_test

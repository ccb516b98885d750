#include <gtest/gtest.h>

#include <string>

#include "core/graph/store.h"
#include "cypher/ast/query_text.h"
#include "cypher/executor/run_query.h"

namespace cypher::tests::query_text_test {
namespace {

QueryExpected<executor::QueryResult> run(std::string_view query) {
  core::graph::GraphStore graph;
  return executor::run_query(graph, query, {});
}

// A huge query gets an error of a few hundred bytes at most, whatever part
// of it the error is about: a token, a name, an expression.
TEST(QueryText, ErrorsQuoteAShortExcerpt) {
  const std::string big(1 << 20, 'a');
  const std::string queries[] = {
      "RETURN '" + big + "' '" + big + "'",
      "RETURN " + big + " + 1",
      "RETURN 1 AS x, 2 AS x, " + big,
      "MATCH (n) RETURN n ORDER BY n." + big + " + count(*)",
      "RETURN `" + big + "`(1)",
      "RETURN 1 +",
  };
  for (const std::string& query : queries) {
    auto failed = run(query);
    ASSERT_FALSE(failed.has_value()) << query.substr(0, 40);
    EXPECT_LE(failed.error().message().size(), 400u) << failed.error().message().substr(0, 400);
  }
}

// A string literal or quoted name must be valid UTF-8: the lexer refuses
// it where the bad sequence starts, as LOAD CSV refuses such a file.
TEST(QueryText, InvalidUtf8InLiteralsIsASyntaxError) {
  struct Case {
    std::string query;
    uint64_t position;
  };
  const Case cases[] = {
      {"RETURN '\xff'", 8},
      {"RETURN 'ab\xc3'", 10},                  // cut short before the quote
      {"RETURN \"x\xc3\x28\"", 9},              // a lead byte without its continuation
      {"RETURN '\xc0\xaf'", 8},                 // an overlong form of '/'
      {"RETURN '\xed\xa0\x80'", 8},             // a surrogate
      {"RETURN '\xf4\x90\x80\x80'", 8},         // past U+10FFFF
      {"RETURN 1 AS `a\x80`", 14},              // a quoted name
      {"RETURN 'ok\\u00e9', '\xe9t\xe9'", 20},  // the second literal
  };
  for (const Case& c : cases) {
    auto failed = run(c.query);
    ASSERT_FALSE(failed.has_value()) << c.query;
    const auto* syntax = failed.error().get_if<QueryError::Syntax>();
    ASSERT_NE(syntax, nullptr) << c.query << ": " << failed.error().message();
    EXPECT_EQ(syntax->position, c.position) << c.query << ": " << syntax->message;
  }
  auto fine = run("RETURN 'h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80' AS t");
  ASSERT_TRUE(fine.has_value()) << fine.error().message();
  ASSERT_EQ(fine->rows.at(0).at(0).kind(), CypherValue::Kind::String);
  EXPECT_EQ(fine->rows.at(0).at(0).as_string(), "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80");
}

// Strings and names written back as query text (plan listings, test
// expectations) read back as the same text and name.
TEST(QueryText, WrittenStringsAndNamesReadBack) {
  const std::string texts[] = {
      "",
      "plain",
      "it's",
      "back\\slash",
      "line\nbreak\r\ttab",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "h\xc3\xa9 \xe2\x82\xac",
      "`tick`",
      "a\"b",
  };
  for (const std::string& text : texts) {
    // A name holds no backtick: a quoted name ends at the next one.
    const std::string name = text.empty() || text.find('`') != std::string::npos ? "e" : text;
    const std::string query = "RETURN " + ast::query_string(text) + " AS " + ast::query_name(name);
    auto result = run(query);
    ASSERT_TRUE(result.has_value()) << query << ": " << result.error().message();
    EXPECT_EQ(result->columns.at(0), name) << query;
    ASSERT_EQ(result->rows.at(0).at(0).kind(), CypherValue::Kind::String) << query;
    EXPECT_EQ(result->rows.at(0).at(0).as_string(), text) << query;
  }
  EXPECT_EQ(ast::query_string("it's\n\x01"), "'it\\'s\\n\\u0001'");
}

}  // namespace
}  // namespace cypher::tests::query_text_test

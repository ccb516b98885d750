/*
 * Evaluates expressions outside a normal query row, as an integer count or against a map of named
 * values. Each case reduces the outcome to one string, either the value's text or the error's
 * message, so successes and failures share a table.
 */
#include "cypher/eval/row_helpers.h"

#include <gtest/gtest.h>

#include "cypher/eval/tests/eval_fixture.h"
#include "cypher/executor/value_text.h"

namespace cypher::eval::tests::row_helpers_test {
namespace {

using testing::EvalGraph;
using testing::parse_expr;

// Only the integer kind is accepted: 2.5 is refused, not rounded, and a negative count passes
// through. Errors of the evaluation itself, such as a division by zero, keep their own message.
TEST(RowHelpers, CountsAreIntegersFromLiteralsAndParameters) {
  EvalGraph g;  // $p = 1, $q = 'x'
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"3", "3"},
      {"-1", "-1"},  // the caller refuses it
      {"$p + 9", "10"},
      {"2.5", "type error: expected integer, got FLOAT"},
      {"$q", "type error: expected integer, got STRING"},
      {"null", "type error: expected integer, got NULL"},
      // A variable of the query is unbound here.
      {"i", "type error: expected integer, got NULL"},
      {"1 / 0", "type error: division by zero"},
  };
  // Must be open before the cases run, since $p and $q are not among the arguments of
  // eval_count_expr.
  frame::QueryContextScope scope(g.context);
  for (const Case& c : cases) {
    auto n = eval_count_expr(parse_expr(c.expr), g.store);
    EXPECT_EQ(n ? std::to_string(*n) : n.error().message(), c.want) << c.expr;
  }
}

// The map's names are the row's variables; any other name is unbound.
TEST(RowHelpers, MapRowsBindTheirNames) {
  // Names bound inside the expression, such as y and m, work beside those of the map.
  EvalGraph g;
  frame::QueryContextScope scope(g.context);
  ValueMap row;
  row.emplace("n", CypherValue(g.alice));
  row.emplace("x", CypherValue(2));
  const std::pair<const char*, const char*> cases[] = {
      {"n.name", "\"alice\""},
      {"n.age + x", "32"},
      {"[y IN [1, 2] | y * x]", "[2, 4]"},
      {"[(n)-->(m) | m.name]", "[\"bob\"]"},
      {"z IS NULL", "true"},
      {"$p + x", "3"},
  };
  for (const auto& [text, want] : cases) {
    auto v = eval_on_map(parse_expr(text), row, g.store);
    EXPECT_EQ(v ? executor::value_text(*v) : v.error().message(), want) << text;
  }
  // With an empty map n is unbound and reads as null, and a property of null is null again.
  EXPECT_EQ(executor::value_text(*eval_on_map(parse_expr("n.name"), ValueMap{}, g.store)), "null");
}

}  // namespace
}  // namespace cypher::eval::tests::row_helpers_test

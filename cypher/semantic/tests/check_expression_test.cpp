/*
 * Checks the semantic rules for expressions: which variables are visible, what property access,
 * operators and functions accept, and how far the helper predicates look into a tree. The table
 * tests send whole statements through check() and compare the outcome with "ok" or an exact
 * message. Their shared theme is that a type is refused when the query text itself shows it to be
 * wrong, while null and parameters are let through. The last test skips the analysis and asks the
 * fact helpers directly about parsed expressions.
 */
#include <gtest/gtest.h>

#include "cypher/semantic/check_expression.h"
#include "cypher/semantic/expression_facts.h"
#include "cypher/semantic/tests/check_helpers.h"

namespace cypher::semantic::tests::check_expression_test {
namespace {

using testing::Case;
using testing::check;

// A row compares one message, so a text with two faults also fixes the order of the checks: in
// `(NOT 1) + 'a'` the fault on the left wins over the one in the addition.
void expect_all(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(check(c.text), c.expected) << c.text;
}

// Shared by the rows whose target can be seen not to be a node, relationship or map. Paths have a
// message of their own and don't use it.
constexpr const char* kNeedsEntity = "Type mismatch: property access requires a node, relationship, or map";

// Variables of comprehensions, quantifiers and reduce end with their expression, so the `x` or `t`
// that follows is undefined.
TEST(CheckExpressionTest, VariablesAndStrictness) {
  // A pattern comprehension may introduce names, such as `b` and `p` here. A pattern inside
  // exists() may not: its `a` and `r` must be bound already, because it tests a pattern and yields
  // no bindings. Changing one of these two must not loosen the other.
  expect_all({
      {"RETURN size(x)", "Variable `x` not defined"},
      {"WITH size(x) AS s RETURN s", "ok"},  // the first WITH is not strict yet
      {"MATCH (n) RETURN m", "Variable `m` not defined"},
      {"RETURN [x IN [1] | x] AS l, x", "Variable `x` not defined"},
      {"RETURN any(x IN [1] WHERE x > 0) AS a, x", "Variable `x` not defined"},
      {"RETURN reduce(t = 0, x IN [1] | t + x) AS r, t", "Variable `t` not defined"},
      {"MATCH p = (a)-[r]->(b) RETURN reduce(t = '', x IN relationships(p) | t + type(x))", "ok"},
      {"RETURN [(a)-->(b) | b] AS bs", "ok"},
      {"RETURN [p = (a)-->(b) WHERE b.x > 0 | p] AS ps", "ok"},
      {"RETURN exists((a)-->())", "Variable `a` not defined"},
      {"MATCH (a) WHERE exists((a)-[r]->()) RETURN a", "Variable `r` not defined"},
      {"MATCH (a) WHERE (a)-->() RETURN a", "ok"},
      {"MATCH (a) WHERE EXISTS { MATCH (zz) } RETURN a", "ok"},  // subqueries are not entered
      {"RETURN CASE WHEN y THEN 1 END AS c", "Variable `y` not defined"},
      {"RETURN {a: q} AS m", "Variable `q` not defined"},
      {"MATCH (n) RETURN n {.name, .age}", "ok"},
  });
}

// The target may be a literal or a variable whose recorded kind tells what it was made from.
TEST(CheckExpressionTest, PropertyTargets) {
  // The content of a list counts: `l.x` is refused after `WITH [1] AS l` but accepted after `WITH
  // [n] AS l`, where the item is a node. The result of a property access has no known type, so
  // `n.name.first` passes, as do null and `$p`.
  expect_all({
      {"MATCH (n) RETURN n.name.first", "ok"},
      {"WITH 1 AS a RETURN a.x", kNeedsEntity},
      {"WITH [1] AS l RETURN l.x", kNeedsEntity},
      {"MATCH (n) WITH [n] AS l RETURN l.x", "ok"},
      {"WITH {k: 1} AS m RETURN m.k", "ok"},
      {"MATCH p = (a)-->(b) RETURN p.x", "Type mismatch: property access on a path is not allowed"},
      {"RETURN [1, 2].x", kNeedsEntity},
      {"RETURN 'a'.x", kNeedsEntity},
      {"RETURN null.x", "ok"},
      {"RETURN {a: 1}.a", "ok"},
      {"RETURN $p.x", "ok"},
  });
}

// Types come from the operands as written and are not followed through variables: `'a' + 1` is
// refused, but `WITH 1 AS x RETURN x + 'a'` passes.
TEST(CheckExpressionTest, OperandTypes) {
  // Addition is looser than the other operators. Two strings may be added, and a list may be added
  // to a number or a string on either side, yet `[1] - 1` and `'a' * 'b'` are refused. The message
  // lists the operand types in text order, so `1 + 'a'` and `'a' + 1` give different strings.
  expect_all({
      {"RETURN 1 IN 2", "IN requires a list on the right side"},
      {"RETURN 1 IN {a: 1}", "IN requires a list on the right side"},
      {"RETURN 1 IN null", "ok"},
      {"RETURN 1 IN $p", "ok"},
      {"RETURN NOT 1", "Type mismatch: expected Boolean but was Integer"},
      {"RETURN NOT 1.5", "Type mismatch: expected Boolean but was Float"},
      {"RETURN true AND 'x'", "Type mismatch: expected Boolean but was String"},
      {"RETURN [1] OR true", "Type mismatch: expected Boolean but was List"},
      {"RETURN false XOR {a: 1}", "Type mismatch: expected Boolean but was Map"},
      {"RETURN NOT null", "ok"},
      {"RETURN true XOR $p", "ok"},
      {"RETURN 'a' + 1", "Type mismatch: expected numeric operands but got STRING and INTEGER"},
      {"RETURN 1 + 'a'", "Type mismatch: expected numeric operands but got INTEGER and STRING"},
      {"RETURN 'a' - 1", "Type mismatch: expected numeric operands but got STRING and INTEGER"},
      {"RETURN true * false", "Type mismatch: expected numeric operands but got BOOLEAN and BOOLEAN"},
      {"RETURN [1] - 1", "Type mismatch: expected numeric operands but got LIST and INTEGER"},
      {"RETURN {a: 1} / 2.0", "Type mismatch: expected numeric operands but got MAP and FLOAT"},
      {"RETURN 'a' * 'b'", "Type mismatch: expected numeric operands but got STRING and STRING"},
      {"RETURN 'a' + 'b'", "ok"},
      {"RETURN [1] + 2", "ok"},
      {"RETURN 2 + [1]", "ok"},
      {"RETURN [1] + 'a'", "ok"},
      {"RETURN 'a' + [1]", "ok"},
      {"WITH 1 AS x RETURN x + 'a'", "ok"},
      {"RETURN null - 'a'", "ok"},
      {"RETURN 1.5 ^ 2", "ok"},
      // The left side is checked before the operator rule.
      {"RETURN (NOT 1) + 'a'", "Type mismatch: expected Boolean but was Integer"},
  });
}

// Covers argument kinds, nesting of aggregates, unknown names and the element types of
// quantifiers. Arguments are checked before the function's own name, and a dotted name such as
// `my.lib.sum` does not count as the aggregate `sum`.
TEST(CheckExpressionTest, FunctionRules) {
  // A quantifier over a literal list gives its variable the type its items share: `['a', 'b']`
  // makes `x` a STRING, so `x + 1` fails, while the mixed `['a', 1]` and the parameter `$list`
  // give no type and pass. For `1 - x` over lists the expected message puts LIST first, so text
  // order doesn't hold there. An aggregate is refused in the result part of a list comprehension
  // but accepted in its WHERE.
  expect_all({
      {"MATCH (n) RETURN type(n)", "Type mismatch: expected Relationship but got Node"},
      {"MATCH ()-[r]->() RETURN type(r)", "ok"},
      {"MATCH p = ()-->() RETURN size(p)", "Type mismatch: expected String or List but got Path"},
      {"MATCH p = ()-->() RETURN labels(p)", "Type mismatch: expected Node but got Path"},
      {"RETURN length([1])", "ok"},
      {"MATCH (n) RETURN length(n)", "Type mismatch: expected String, Path, or List but got Node"},
      {"MATCH ()-[r]->() RETURN length(r)",
       "Type mismatch: expected String, Path, or List but got Relationship"},
      {"MATCH (n) RETURN size((n)-->())", "Type mismatch: expected String or List but got pattern predicate"},
      {"RETURN properties([1])", "Type mismatch: expected Node, Relationship, or Map but got LIST"},
      {"RETURN properties(true)", "Type mismatch: expected Node, Relationship, or Map but got BOOLEAN"},
      {"RETURN properties(1)", "Type mismatch: expected Node, Relationship, or Map but got INTEGER"},
      {"RETURN properties(1.0)", "Type mismatch: expected Node, Relationship, or Map but got FLOAT"},
      {"RETURN properties('a')", "Type mismatch: expected Node, Relationship, or Map but got STRING"},
      {"RETURN properties(null)", "ok"},
      {"RETURN properties({a: 1})", "ok"},
      {"RETURN count(count(1))", "Can't use aggregate functions inside of aggregate functions."},
      {"RETURN sum(rand())", "Can't use non-constant expression with an aggregation function"},
      {"RETURN max(1 + timestamp())", "Can't use non-constant expression with an aggregation function"},
      {"RETURN count(DISTINCT 1)", "ok"},
      {"RETURN count(*)", "ok"},
      {"RETURN toUpper('a')", "ok"},
      {"RETURN date.truncate('day', date())", "ok"},
      {"RETURN frobnicate(1)", "Unknown function: frobnicate"},
      {"RETURN upper('a')", "Unknown function: upper"},
      {"RETURN size(frobnicate(1))", "Unknown function: frobnicate"},  // arguments first
      {"RETURN my.lib.sum([1])", "Unknown function: my.lib.sum"},
      {"RETURN My.Sum(1)", "Unknown function: my.sum"},
      {"WITH {a: {b: 1}} AS m RETURN m.a.b(2)", "Unknown function: m.a.b"},
      {"RETURN [x IN [1, 2] | count(x)]", "Can't use aggregate functions inside of list comprehensions"},
      {"RETURN [x IN [1, 2] WHERE count(x) > 0]", "ok"},
      {"RETURN all(x IN ['a'] WHERE x * 2 > 1)",
       "Type mismatch: expected numeric operands but got STRING and INTEGER"},
      {"RETURN any(x IN ['a', 'b'] WHERE x + 1 > 2)",
       "Type mismatch: expected numeric operands but got STRING and INTEGER"},
      {"RETURN none(x IN [[1], []] WHERE -(1 - x) > 0)",
       "Type mismatch: expected numeric operands but got LIST and INTEGER"},
      {"RETURN single(x IN [true] WHERE x = x * 1)",
       "Type mismatch: expected numeric operands but got BOOLEAN and INTEGER"},
      {"RETURN all(x IN ['a', 1] WHERE x * 2 > 1)", "ok"},
      {"RETURN all(x IN [1, 2] WHERE x * 2 > 1)", "ok"},
      {"RETURN all(x IN $list WHERE x * 2 > 1)", "ok"},
      {"RETURN all(x IN ['a'] WHERE size(x * 2) > 1)", "ok"},  // calls are not walked
  });
}

// These helpers differ in which nodes they descend into, and the false results fix those limits as
// firmly as the true ones.
TEST(CheckExpressionTest, SharedFacts) {
  // Parses without analysing, so undefined names like `x` do no harm. The plain auto return type
  // copies the expression out, which is needed because the parsed statement dies with the lambda.
  auto expr = [](std::string_view text) {
    auto parsed = parser::parse(std::string("RETURN ") + std::string(text));
    EXPECT_TRUE(parsed) << text;
    const auto& ret =
        *std::get<ast::Statement::Query>(parsed->statement.value).first.final_part.return_clause;
    return std::get<ast::ProjectionItems::Explicit>(ret.items.value).items.at(0).expr;
  };
  // The search goes through arithmetic, negation, property access, comparisons and function
  // arguments, but stops at list literals and CASE. A bare `count` is a variable, not a call.
  EXPECT_TRUE(contains_aggregate(expr("1 + count(*)")));
  EXPECT_TRUE(contains_aggregate(expr("-max(x).a < 3")));
  EXPECT_TRUE(contains_aggregate(expr("toString(sum(x))")));
  EXPECT_FALSE(contains_aggregate(expr("[count(*)]")));
  EXPECT_FALSE(contains_aggregate(expr("CASE WHEN true THEN count(*) END")));
  EXPECT_FALSE(contains_aggregate(expr("count")));
  // Unlike the aggregate search, this one enters list literals; it does stop at maps.
  EXPECT_TRUE(contains_pattern_expression(expr("[exists((a)-->())] IS NULL")));
  EXPECT_FALSE(contains_pattern_expression(expr("{k: (a)-->()}")));
  EXPECT_TRUE(is_non_deterministic(expr("abs(rand()) + 1")));
  EXPECT_FALSE(is_non_deterministic(expr("[rand()]")));
  // The name helpers compare the exact spelling, so `Count` is no match and callers must bring
  // names into the expected case first. Aggregates are kept apart from the known functions:
  // `count` is not among them, so both helpers have to be asked before a name is called unknown.
  EXPECT_TRUE(is_aggregate_name("percentiledisc"));
  EXPECT_FALSE(is_aggregate_name("Count"));
  EXPECT_TRUE(is_known_function("__has_label"));
  EXPECT_FALSE(is_known_function("count"));
  EXPECT_FALSE(is_known_function("ToUpper"));
}

}  // namespace
}  // namespace cypher::semantic::tests::check_expression_test

/*
 * Checks the semantic analysis of queries from text to verdict, then the helper texts and the
 * scopes it hands on. The first tests are tables of query and expected result, where "ok" stands
 * for a query that passes and other strings are the exact message. The later tests parse a query
 * themselves and call the projection helpers, return_column_names or analyze on the tree. Where a
 * query breaks two rules, the expected message also fixes the order in which the rules are
 * applied.
 */
#include <gtest/gtest.h>

#include "cypher/semantic/projection_rules.h"
#include "cypher/semantic/tests/check_helpers.h"

namespace cypher::semantic::tests::analyze_test {
namespace {

using testing::Case;
using testing::check;

// Uses EXPECT, so one failing row does not hide the rows after it, and prints the query text to
// identify the row.
void expect_all(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(check(c.text), c.expected) << c.text;
}

// The messages are compared whole, so a change of wording in the checks has to be repeated in
// these constants.
constexpr const char* kUnionColumns = "All sub queries in an UNION must have the same return column names";
constexpr const char* kUnionMix = "Invalid combination of UNION and UNION ALL";
constexpr const char* kGrouping =
    "Ambiguous aggregation expression: contains both aggregation and non-aggregated variables";
constexpr const char* kSortAggregate =
    "In a WITH/RETURN with no aggregation, it is not possible to sort on an aggregation function";

// Schema commands bind no variables and pass as they are. EXPLAIN is different: the query inside
// it is checked, so the unknown x is reported.
TEST(AnalyzeTest, SchemaCommandsPassUnchecked) {
  expect_all({
      {"CREATE INDEX ON :Person(name)", "ok"},
      {"DROP CONSTRAINT c", "ok"},
      {"SHOW INDEXES", "ok"},
      {"ANALYZE GRAPH", "ok"},
      {"EXPLAIN RETURN x", "Variable `x` not defined"},
  });
}

// Column names are compared with case, so A and a differ. A part that returns * or has no RETURN
// offers no names to compare and passes. The last two rows hold both faults, a name mismatch and a
// mix of UNION and UNION ALL, and the names win in each.
TEST(AnalyzeTest, Unions) {
  expect_all({
      {"MATCH (n) RETURN n UNION RETURN 1 AS n", "ok"},
      {"MATCH (n) RETURN n UNION RETURN 1 AS m", kUnionColumns},
      {"RETURN 1 AS a, 2 AS b UNION RETURN 1 AS a", kUnionColumns},
      {"RETURN 1 AS A UNION RETURN 1 AS a", kUnionColumns},
      {"RETURN 1 AS a UNION RETURN 2 AS a UNION ALL RETURN 3 AS a", kUnionMix},
      {"RETURN 1 AS a UNION ALL RETURN 2 AS a UNION ALL RETURN 3 AS a", "ok"},
      {"MATCH (n) RETURN * UNION RETURN 1 AS m", "ok"},
      {"RETURN 1 AS m UNION MATCH (n) RETURN *", "ok"},
      {"RETURN 1 AS m UNION CREATE (n)", "ok"},
      // A fault inside a part wins over the UNION rules.
      {"RETURN 1 AS a UNION RETURN x AS b", "Variable `x` not defined"},
      // Both tests are made for one part before the next part.
      {"RETURN 1 AS a UNION ALL RETURN 1 AS b UNION RETURN 1 AS a", kUnionColumns},
      {"RETURN 1 AS a UNION ALL RETURN 1 AS a UNION RETURN 1 AS b", kUnionColumns},
  });
}

// Two aliases with the same name are refused, but the plain repeat n, n is accepted. A WITH
// replaces the scope: after WITH n.name the variable n is gone, and the column is reachable as the
// quoted name `n.name`. The WHERE rows differ by aggregation: m is still visible after a plain
// WITH n, but no longer once count(*) is projected beside it.
TEST(AnalyzeTest, Projections) {
  expect_all({
      {"RETURN 1 AS x, 2 AS x", "Multiple result columns with the same name are not supported: `x`"},
      {"MATCH (n) RETURN n, n", "ok"},
      {"WITH 1 AS x, 2 AS x RETURN x", "Multiple result columns with the same name are not supported: `x`"},
      {"WITH 1 + 1 RETURN 1", "Expression in WITH must be aliased (use AS)"},
      {"MATCH (n) WITH n.name RETURN 1", "ok"},
      {"MATCH (n) WITH n.name RETURN n", "Variable `n` not defined"},
      {"MATCH (n) WITH n.name RETURN `n.name`", "ok"},
      {"WITH x AS y RETURN y", "ok"},
      {"RETURN x", "Variable `x` not defined"},
      {"MATCH (a) RETURN exists((a)-->())", "Pattern expressions are not allowed in a RETURN clause"},
      {"MATCH (a) WITH exists((a)-->()) AS e RETURN e",
       "Pattern expressions are not allowed in a WITH clause"},
      {"MATCH (n) RETURN *", "ok"},
      {"RETURN *", "RETURN * is not allowed when there are no variables in scope"},
      {"UNWIND [1] AS x RETURN *", "ok"},
      {"MATCH (n) WITH * RETURN n", "ok"},
      {"MATCH (n), (m) WITH n RETURN m", "Variable `m` not defined"},
      {"MATCH (n) WITH n AS m, m.x AS y RETURN y", "Variable `m` not defined"},
      {"MATCH (n) WITH n WHERE n.x > 1 RETURN n", "ok"},
      {"MATCH (n), (m) WITH n WHERE m.x > 1 RETURN n", "ok"},  // WHERE sees the scope before the WITH
      {"MATCH (n), (m) WITH n, count(*) AS c WHERE m.x > 1 RETURN n", "Variable `m` not defined"},
      {"MATCH (n) WITH n, count(*) AS c WHERE c > 1 RETURN n", "ok"},
      {"CREATE (n) RETURN n", "ok"},
      {"MATCH (n) SET n.x = 1", "ok"},
  });
}

// Shows the kind a WITH gives to a name by using that name as a node afterwards. [1, 2] holds
// constants alone and becomes LiteralScalar, while [a] holds a variable and is reported as List.
// null and n.x could turn out to be a node, so matching on them is accepted.
TEST(AnalyzeTest, ProjectedKinds) {
  expect_all({
      {"WITH 1 AS a, [1, 2] AS b, [a] AS c, {k: 1} AS d MATCH (a) RETURN a",
       "Variable `a` already declared as LiteralScalar, cannot use as Node"},
      {"WITH 1 AS a, [1, 2] AS b, [a] AS c, {k: 1} AS d MATCH (b) RETURN b",
       "Variable `b` already declared as LiteralScalar, cannot use as Node"},
      {"WITH 1 AS a, [1, 2] AS b, [a] AS c, {k: 1} AS d MATCH (c) RETURN c",
       "Variable `c` already declared as List, cannot use as Node"},
      {"WITH 1 AS a, [1, 2] AS b, [a] AS c, {k: 1} AS d MATCH (d) RETURN d",
       "Variable `d` already declared as MapScalar, cannot use as Node"},
      {"WITH -1 AS a MATCH (a) RETURN a",
       "Variable `a` already declared as LiteralScalar, cannot use as Node"},
      {"WITH null AS a MATCH (a) RETURN a", "ok"},
      {"MATCH ()-[r]->() WITH r AS x MATCH (x) RETURN x",
       "Variable `x` already declared as Relationship, cannot use as Node"},
      {"MATCH (n) WITH n.x AS v MATCH (v) RETURN v", "ok"},
  });
}

// Rows two to four show that keys are compared as texts: count(*) + n.age needs the key "n.age",
// and neither n.name nor the whole node n supplies it. Arguments of an aggregate are exempt, so
// sum(n.x) * 2 needs no key.
TEST(AnalyzeTest, Grouping) {
  expect_all({
      {"MATCH (n) RETURN n.name, count(*)", "ok"},
      {"MATCH (n) RETURN n.name, count(*) + n.age", kGrouping},
      {"MATCH (n) RETURN n.age, count(*) + n.age", "ok"},
      {"MATCH (n) RETURN n, count(*) + n.age", kGrouping},
      {"MATCH (n) RETURN n.age AS n, count(*) + n", "ok"},  // an alias is a key too
      {"MATCH (n) RETURN n, count(n) + size(n.tags)", kGrouping},
      {"MATCH (n) WITH n, count(*) + n.x AS c RETURN c", kGrouping},
      {"MATCH (n) RETURN count(*), sum(n.x) * 2", "ok"},
  });
}

// Sorting on an aggregate requires that the projection aggregates too, and after a WITH the same
// call has to be among the projected ones: count(*) is found, sum(n.v) is not and is reported by
// its rendered text. With RETURN DISTINCT the sort expression must follow from the projection:
// n.age is refused beside n.name, but accepted when n itself is projected.
TEST(AnalyzeTest, OrderBy) {
  expect_all({
      {"MATCH (n) RETURN n.name AS k, count(*) AS c ORDER BY k", "ok"},
      {"MATCH (n) RETURN n.name AS k, count(*) AS c ORDER BY n.age", "ok"},
      {"MATCH (n) RETURN n.name AS k, count(*) AS c ORDER BY n.age + count(*)",
       "Ambiguous aggregation expression in ORDER BY"},
      {"MATCH (n) RETURN n ORDER BY count(n)", kSortAggregate},
      {"MATCH (n) WITH n ORDER BY count(n) RETURN n", kSortAggregate},
      {"MATCH (n) WITH n ORDER BY m RETURN n", "Variable `m` not defined"},
      {"MATCH (n) WITH n ORDER BY size(m.x) RETURN n", "Variable `m` not defined"},
      {"MATCH (n) WITH n ORDER BY m + 1 RETURN n", "ok"},  // only properties and calls are followed
      {"MATCH (n) RETURN n ORDER BY m", "ok"},
      {"MATCH (n) WITH n.x AS k ORDER BY n.y RETURN k", "ok"},  // the ORDER BY scope keeps n
      {"MATCH (n) WITH n.k AS k, count(*) AS c ORDER BY count(*) RETURN k", "ok"},
      {"MATCH (n) WITH n.k AS k, count(*) AS c ORDER BY sum(n.v) RETURN k",
       "Variable `sum(n.v)` not defined"},
      {"MATCH (n) WITH count(n) + 1 AS c ORDER BY count(n) RETURN c", "Variable `count(n)` not defined"},
      {"MATCH (n) WITH count(n) + 1 AS c ORDER BY count(n) + 1 RETURN c", "Variable `count(n)` not defined"},
      {"MATCH (n) WITH sum(n.x + 1) AS s ORDER BY sum(n.x + 1) RETURN s", "ok"},
      // Aggregates are matched by structure, not by their rendering.
      {"MATCH (n) WITH sum(n.x * 1.0) AS s ORDER BY sum(n.x * 1) RETURN s",
       "Variable `sum((n.xMul1))` not defined"},
      {"MATCH (n) WITH count(DISTINCT n) AS c ORDER BY count(n) RETURN c", "Variable `count(n)` not defined"},
      {"MATCH (n) WITH n.k AS k, count(*) AS c ORDER BY n.j + count(*) RETURN k",
       "Ambiguous aggregation expression in ORDER BY"},
      {"MATCH (n) RETURN DISTINCT n.name ORDER BY n.age",
       "In a RETURN with DISTINCT, ORDER BY expression `n.age` is not part of the RETURN projection"},
      {"MATCH (n) RETURN DISTINCT n ORDER BY n.age", "ok"},
      {"MATCH (n) RETURN DISTINCT n AS m ORDER BY m.age", "ok"},
      {"MATCH (n) RETURN DISTINCT n.name ORDER BY n.name", "ok"},
      {"MATCH (n) RETURN DISTINCT n.name AS x ORDER BY x", "ok"},
      {"MATCH (n), (m) RETURN DISTINCT n ORDER BY m",
       "In a RETURN with DISTINCT, ORDER BY expression `m` is not part of the RETURN projection"},
  });
}

// Constant expressions, parameters and even the string 'a' pass here, because only the form is
// judged. The rows with two faults fix the order of the checks through the message that wins.
TEST(AnalyzeTest, SkipAndLimit) {
  expect_all({
      {"MATCH (n) RETURN n SKIP -1", "SKIP must be a non-negative integer"},
      {"MATCH (n) RETURN n LIMIT 1.5", "LIMIT must be an integer, got FLOAT"},
      {"MATCH (n) RETURN n LIMIT n.x", "LIMIT must be a non-negative integer constant"},
      {"MATCH (n) RETURN n SKIP toInteger(n.x)", "SKIP must be a non-negative integer constant"},
      {"MATCH (n) RETURN n LIMIT 1 + 2", "ok"},
      {"MATCH (n) RETURN n LIMIT $p", "ok"},
      {"MATCH (n) RETURN n LIMIT 'a'", "ok"},
      {"MATCH (n) WITH n SKIP -1 LIMIT 2 RETURN n", "SKIP must be a non-negative integer"},
      // In a WITH, ORDER BY is checked before SKIP; in a RETURN, after.
      {"MATCH (n) WITH n ORDER BY m SKIP -1 RETURN n", "Variable `m` not defined"},
      {"MATCH (n) RETURN n ORDER BY count(n) SKIP -1", "SKIP must be a non-negative integer"},
      // SKIP before LIMIT.
      {"MATCH (n) RETURN n SKIP n.x LIMIT -1", "SKIP must be a non-negative integer constant"},
  });
}

// Covers the helpers of projection_rules directly, on expressions taken from a parsed RETURN.
TEST(AnalyzeTest, ProjectionTexts) {
  // Wraps the text in a RETURN, since the parser takes whole statements, and digs out the first
  // projected item. The return type is deduced without a reference, so the expression is copied
  // and outlives the local parse result.
  auto expr = [](std::string_view text) {
    auto parsed = parser::parse(std::string("RETURN ") + std::string(text));
    EXPECT_TRUE(parsed) << text;
    const auto& ret =
        *std::get<ast::Statement::Query>(parsed->statement.value).first.final_part.return_clause;
    return std::get<ast::ProjectionItems::Explicit>(ret.items.value).items.at(0).expr;
  };
  // The pairs show what the name drops: call arguments shrink to "(...)", and operators and
  // parameters become "expr".
  const std::pair<const char*, const char*> columns[] = {
      {"n", "n"},
      {"n.name", "n.name"},
      {"a.b.c", "a.b.c"},
      {"count(*)", "count()"},
      {"head(x).name", "head(...).name"},
      {"1 + 1", "expr"},
      {"$p", "expr"},
  };
  for (const auto& [text, name] : columns) EXPECT_EQ(column_name(expr(text)), name) << text;

  // These renderings are part of the messages and are fixed as they stand: operators appear as
  // words without spaces, function names in lower case, quotes inside strings unescaped, and
  // DISTINCT is left out.
  const std::pair<const char*, const char*> aggregates[] = {
      {"count(a + 1)", "count((aAdd1))"},
      {"sum(-n.x)", "sum(Negn.x)"},
      {"max(1.0)", "max(1)"},
      {"min(1.5)", "min(1.5)"},
      {"collect('it''s')", "collect('it's')"},
      {"count(DISTINCT x)", "count(x)"},
      {"percentileCont(x, 0.5)", "percentilecont(x,0.5)"},
      {"count(null)", "count(null)"},
      {"collect([1])", "collect(ListLiteral([Literal(Integer(1))]))"},
  };
  for (const auto& [text, rendered] : aggregates) EXPECT_EQ(aggregate_text(expr(text)), rendered) << text;

  // Traced left to right: n.a gives "n.a", m.b.c gives "m.b", size is an ordinary call and gives
  // "x", count is an aggregate and gives nothing, and z is inside a list literal, which the walk
  // does not enter.
  auto refs = grouping_refs(expr("n.a + m.b.c + size(x) + count(y) + [z][0]"));
  EXPECT_EQ(refs, (std::vector<std::string>{"n.a", "m.b", "x"}));
  // Negation and nested lists keep a value constant; a null anywhere, or NOT, does not.
  EXPECT_TRUE(is_constant_literal(expr("[1, -2, ['a']]")));
  EXPECT_FALSE(is_constant_literal(expr("[1, null]")));
  EXPECT_FALSE(is_constant_literal(expr("NOT true")));
}

// An alias wins over the name built from the expression. A query that returns * or has no RETURN
// yields nullopt, which differs from an empty list of names.
TEST(AnalyzeTest, ReturnColumnNames) {
  auto names = [](std::string_view text) {
    auto parsed = parser::parse(text);
    EXPECT_TRUE(parsed) << text;
    return return_column_names(std::get<ast::Statement::Query>(parsed->statement.value).first);
  };
  EXPECT_EQ(names("MATCH (n) RETURN n, n.x AS y, count(*)"), (std::vector<std::string>{"n", "y", "count()"}));
  EXPECT_EQ(names("MATCH (n) RETURN *"), std::nullopt);
  EXPECT_EQ(names("CREATE (n)"), std::nullopt);
}

// The planner takes its scopes and names from here: what each WITH binds and
// what `*` projects, in binding order.
TEST(AnalyzeTest, HandsScopesToThePlanner) {
  using Names = std::vector<std::string>;
  // Returns the scopes by value, because the analysis is local. If the analysis fails, the result
  // is empty, so the caller's size check stops the test before it indexes.
  auto scopes = [](std::string_view text) {
    auto parsed = parser::parse(text);
    EXPECT_TRUE(parsed) << text;
    auto analysis = analyze(parsed->statement, {});
    EXPECT_TRUE(analysis) << text;
    return analysis ? analysis->queries : std::vector<QueryScopes>{};
  };
  // This local Case hides the query and message pair of the same name that the tables above use.
  struct Case {
    const char* text;
    std::vector<Names> withs;
    std::optional<Names> returns;
  };
  // withs holds one list of names per WITH, in clause order, and returns is nullopt without a
  // RETURN. Pattern variables count in the order they are written, the path name first: p, a, r,
  // b. An unaliased RETURN item is named by its source text, spaces and case included, as in
  // "COUNT( x )".
  const Case cases[] = {
      {"MATCH p = (a)-[r]->(b) RETURN *", {}, Names{"p", "a", "r", "b"}},
      {"MATCH (b), (a) WITH * RETURN *", {{"b", "a"}}, Names{"b", "a"}},
      // A WITH binds aliases and the column names of unaliased items.
      {"MATCH (n) WITH n.name, n AS m, count(*) AS c RETURN *",
       {{"n.name", "m", "c"}},
       Names{"n.name", "m", "c"}},
      {"MATCH (n) WITH `n`, n.`x` RETURN n", {{"n", "n.x"}}, Names{"n"}},
      // A RETURN names its result columns.
      {"UNWIND [1] AS x RETURN x AS y, x + 1, COUNT( x )", {}, Names{"y", "x + 1", "COUNT( x )"}},
      {"UNWIND [1] AS x WITH x AS y WITH y, y AS z RETURN *", {{"y"}, {"y", "z"}}, Names{"y", "z"}},
      {"CREATE (a)-[r:T]->(b)", {}, std::nullopt},
      {"MATCH (a) MERGE (a)-[r:T]->(b) WITH * UNWIND [1] AS x RETURN *",
       {{"a", "r", "b"}},
       Names{"a", "r", "b", "x"}},
  };
  for (const Case& c : cases) {
    const auto queries = scopes(c.text);
    // An ASSERT, since queries[0] below would be out of range on an empty result.
    ASSERT_EQ(queries.size(), 1u) << c.text;
    std::vector<Names> withs;
    // Copies each list into a plain vector, so that a mismatch is compared and printed as names.
    for (const ProjectedNames& with : queries[0].withs) withs.push_back(with.list());
    EXPECT_EQ(withs, c.withs) << c.text;
    EXPECT_EQ(queries[0].returns, c.returns) << c.text;
  }
  // Each part of a UNION gets its own scopes, in order. The first part names its column by alias,
  // the second gets a from its pattern through the star.
  const auto unions = scopes("RETURN 1 AS a UNION MATCH (a) RETURN *");
  ASSERT_EQ(unions.size(), 2u);
  EXPECT_EQ(unions[0].returns, Names{"a"});
  EXPECT_EQ(unions[1].returns, Names{"a"});
  // A schema command analyses successfully but contributes no queries.
  EXPECT_TRUE(scopes("SHOW INDEXES").empty());
}

// Names a nested form or a WITH's ORDER BY binds for itself are never
// projected, and a chain of WITH * shares one list of names.
TEST(AnalyzeTest, ScopesKeepOnlyBoundNames) {
  // Moves the whole Analysis out to the caller, since the names are inspected after the lambda
  // returns. The error is read only on failure, as a successful result holds none.
  auto analysis = [](std::string_view text) {
    auto parsed = parser::parse(text);
    EXPECT_TRUE(parsed) << text;
    auto analyzed = analyze(parsed->statement, {});
    EXPECT_TRUE(analyzed) << text << ": " << (analyzed ? "" : analyzed.error().message());
    return analyzed ? std::move(*analyzed) : Analysis{};
  };
  using Names = std::vector<std::string>;
  // The comprehensions bind x and z, and reduce binds s and y, each for its own form. None of the
  // four may show up: the first WITH projects n, the second n and b, and the final star adds u
  // from the UNWIND.
  const Analysis nested = analysis(
      "MATCH (n) WITH * WHERE [x IN [1] | x] <> [] WITH n, 1 AS b ORDER BY [z IN [b] | z] "
      "UNWIND [reduce(s = 0, y IN [1] | s)] AS u RETURN *");
  ASSERT_EQ(nested.queries.size(), 1u);
  ASSERT_EQ(nested.queries[0].withs.size(), 2u);
  EXPECT_EQ(nested.queries[0].withs[0], (Names{"n"}));
  EXPECT_EQ(nested.queries[0].withs[1], (Names{"n", "b"}));
  EXPECT_EQ(nested.queries[0].returns, (Names{"n", "b", "u"}));

  // Neither WITH * binds a new name, and the ORDER BY and WHERE between them and the RETURN leave
  // the scope as it was.
  const Analysis chain = analysis("MATCH (n), (m) WITH * WITH * ORDER BY n WHERE n <> m RETURN *");
  ASSERT_EQ(chain.queries.size(), 1u);
  const QueryScopes& q = chain.queries[0];
  ASSERT_EQ(q.withs.size(), 2u);
  // Has to be an ASSERT, because returns is dereferenced below.
  ASSERT_TRUE(q.returns);
  EXPECT_EQ(q.withs[0], (Names{"n", "m"}));
  // Equal contents would not be enough here: the two projections and the RETURN must hold the very
  // same list, so that a long chain of WITH * does not copy its names at each step.
  EXPECT_TRUE(q.withs[0].shares(q.withs[1]));
  EXPECT_TRUE(q.withs[0].shares(*q.returns));
}

}  // namespace
}  // namespace cypher::semantic::tests::analyze_test

/*
 * Checks how plan_statement turns a parsed and analyzed statement into a logical plan. Schema
 * statements go through the real front end and are compared with hand-built nodes. The union tests
 * pass their own planner for single queries instead, so they see only how the branches are
 * combined, how many scopes are required and how errors travel.
 */
#include <gtest/gtest.h>

#include "cypher/planner/index_catalog.h"
#include "cypher/planner/plan_statement.h"
#include "cypher/planner/tests/plan_builders.h"

namespace cypher::planner::tests::plan_statement_test {
namespace {

using namespace testing;

// Plans one statement against an empty index catalog. If planning fails, the expectation records
// it and an EmptyRow comes back, so the caller's comparison has a plan to look at.
LogicalPlan plan(std::string_view text) {
  auto parsed = parser::parse(text);
  EXPECT_TRUE(parsed) << text;
  auto analysis = semantic::analyze(parsed->statement, {});
  EXPECT_TRUE(analysis) << text;
  auto planned = plan_statement(parsed->statement, *analysis, IndexCatalog());
  EXPECT_TRUE(planned) << text;
  return planned ? std::move(*planned) : empty_row();
}

TEST(PlanStatementTest, SchemaStatements) {
  // Equality is on whole nodes, so generated edge index names and absent parts count too: no
  // property is nullopt, and ANALYZE GRAPH without labels holds an empty list.
  const std::pair<const char*, LogicalPlan> cases[] = {
      {"CREATE INDEX i FOR (n:Person) ON (n.name)", L::CreateIndex{"i", "Person", "name"}},
      {"DROP INDEX i", L::DropIndex{"i"}},
      {"ANALYZE GRAPH LABEL A, B", L::AnalyzeGraph{{"A", "B"}}},
      {"ANALYZE GRAPH", L::AnalyzeGraph{{}}},
      {"CREATE CONSTRAINT c FOR (p:P) REQUIRE p.e IS NOT NULL",
       L::CreateConstraint{"c", "P", "e", "NOT NULL"}},
      {"DROP CONSTRAINT c", L::DropConstraint{"c"}},
      {"CREATE EDGE INDEX ON :KNOWS", L::CreateEdgeIndex{"eidx_KNOWS", "KNOWS", std::nullopt}},
      {"CREATE EDGE INDEX ON :KNOWS(since)", L::CreateEdgeIndex{"eidx_KNOWS_since", "KNOWS", "since"}},
      {"DROP EDGE INDEX e", L::DropEdgeIndex{"e"}},
      {"SHOW INDEXES", L::ShowIndexes{}},
      {"SHOW CONSTRAINTS", L::ShowConstraints{}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(plan(text), expected) << text;
}

TEST(PlanStatementTest, UnionsAreLeftDeep) {
  // Each single query plans as a scan named after its RETURN alias.
  auto single = [](const ast::SingleQuery& q, const semantic::QueryScopes&,
                   const IndexCatalog&) -> QueryExpected<LogicalPlan> {
    const auto& items =
        std::get<ast::ProjectionItems::Explicit>(q.final_part.return_clause->items.value).items;
    // The alias "bad" makes a branch fail on demand, which the last part of the test relies on.
    if (*items[0].alias == "bad") return std::unexpected(QueryError::semantic("refused"));
    return scan(*items[0].alias);
  };
  auto parsed = parser::parse("RETURN 1 AS q1 UNION ALL RETURN 2 AS q2 UNION ALL RETURN 3 AS q3");
  ASSERT_TRUE(parsed);
  const semantic::Analysis three{{{}, {}, {}}};
  auto planned = plan_statement(parsed->statement, three, IndexCatalog(), single);
  ASSERT_TRUE(planned);
  // Unions group from the left, (q1 UNION ALL q2) UNION ALL q3, and both nodes carry true for ALL.
  const LogicalPlan expected =
      L::Union{box(L::Union{box(scan("q1")), box(scan("q2")), true}), box(scan("q3")), true};
  EXPECT_EQ(*planned, expected);

  auto one = parser::parse("RETURN 1 AS only");
  ASSERT_TRUE(one);
  const semantic::Analysis just_one{{{}}};
  // A statement with a single query gets no Union node around its plan.
  EXPECT_EQ(*plan_statement(one->statement, just_one, IndexCatalog(), single), scan("only"));

  // The analysis must belong to the statement.
  auto mismatched = plan_statement(one->statement, three, IndexCatalog(), single);
  // Three scopes meet one query here, which is reported as an internal error and not as a fault in
  // the query.
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().kind(), QueryError::Kind::Internal);

  // The first failure is returned; what was built before is released.
  for (const char* text : {"RETURN 1 AS bad UNION RETURN 2 AS q", "RETURN 1 AS q UNION RETURN 2 AS bad"}) {
    // The bad branch comes first in one text and second in the other, so the second text fails
    // when a plan for q already exists.
    auto failing = parser::parse(text);
    ASSERT_TRUE(failing);
    const semantic::Analysis two{{{}, {}}};
    auto result = plan_statement(failing->statement, two, IndexCatalog(), single);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().message(), "semantic error: refused");
  }
}

}  // namespace
}  // namespace cypher::planner::tests::plan_statement_test

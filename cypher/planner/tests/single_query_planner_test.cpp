#include <gtest/gtest.h>

#include "cypher/planner/single_query_planner.h"
#include "cypher/planner/tests/plan_text.h"

namespace cypher::planner::tests::single_query_planner_test {
namespace {

using testing::expect_plans;
using Case = testing::PlanCase;

TEST(SingleQueryPlannerTest, ProjectionShapes) {
  const Case cases[] = {
      {"RETURN 1", R"(
Projection 1
  EmptyRow
)"},
      // Without RETURN the update is the top of the plan.
      {"CREATE (n)", R"(
CreateNode (n)
  EmptyRow
)"},
      // The Sort lies below the projection and sorts by the aliased
      // expression.
      {"MATCH (n) RETURN n.name AS name ORDER BY name DESC SKIP 1 LIMIT 2", R"(
Projection n.name AS name
  Limit 2
    Skip 1
      Sort n.name DESC
        AllNodesScan n
)"},
      // Above an aggregation the Sort refers to its columns; no Projection.
      {"MATCH (n) RETURN n.city AS c, count(*) AS k ORDER BY k", R"(
Sort k
  EagerAggregation keys=[n.city AS c] aggregations=[count(*) AS k]
    AllNodesScan n
)"},
      {"MATCH (n) WITH n, count(*) AS k WHERE k > 1 RETURN n", R"(
Projection n
  Filter k > 1
    EagerAggregation keys=[n] aggregations=[count(*) AS k]
      AllNodesScan n
)"},
      {"MATCH (n) WITH n WHERE n.age > 1 RETURN n", R"(
Projection n
  Projection n filter=n.age > 1
    AllNodesScan n
)"},
      {"MATCH (n) WITH DISTINCT n.a AS a RETURN a", R"(
Projection a
  Projection n.a AS a distinct
    AllNodesScan n
)"},
      {"MATCH (n) WITH * RETURN n", R"(
Projection n
  Projection n
    AllNodesScan n
)"},
      // After WITH a AS b only b is bound: a is scanned afresh, b is met
      // again and rechecked.
      {"MATCH (a) WITH a AS b MATCH (a)-->(b) RETURN a", R"(
Projection a
  Filter id(__recheck_b_1) = id(b)
    CartesianProduct
      Projection a AS b
        AllNodesScan a
      Expand(All) (a)-[__anon_rel_0]->(__recheck_b_1)
        AllNodesScan a
)"},
      {"MATCH (a) WITH a MATCH (a)-->(b) RETURN b", R"(
Projection b
  Expand(All) (a)-[__anon_rel_0]->(b)
    Projection a
      AllNodesScan a
)"},
  };
  expect_plans(cases);
}

// Where the plain reading of the projection steps gives wrong rows, the
// plans take the sound form.
TEST(SingleQueryPlannerTest, SoundProjectionForms) {
  const Case cases[] = {
      // Duplicates are removed before rows are counted off.
      {"MATCH (n) RETURN DISTINCT n.x AS x LIMIT 2", R"(
Limit 2
  Projection n.x AS x distinct
    AllNodesScan n
)"},
      {"MATCH (n) WITH DISTINCT n.a AS a SKIP 1 WHERE a > 1 RETURN a", R"(
Projection a
  Filter a > 1
    Skip 1
      Projection n.a AS a distinct
        AllNodesScan n
)"},
      {"MATCH (n) WITH DISTINCT n.a AS a WHERE a > 1 RETURN a", R"(
Projection a
  Projection n.a AS a distinct filter=a > 1
    AllNodesScan n
)"},
      // RETURN * names the visible variables in binding order, never the
      // planner's generated names.
      {"MATCH p = (a)-[r]->(b) RETURN *", R"(
Projection p, a, r, b
  BindPath p nodes=[a, b] rels=[r]
    Expand(All) (a)-[r]->(b)
      AllNodesScan a
)"},
      {"MATCH (a)-->() RETURN DISTINCT *", R"(
Projection a distinct
  Expand(All) (a)-[__anon_rel_0]->(__anon_1)
    AllNodesScan a
)"},
      // The columns of an aggregating RETURN stay in written order.
      {"MATCH (n) RETURN count(*) AS k, n.city AS c", R"(
Projection k, c
  EagerAggregation keys=[n.city AS c] aggregations=[count(*) AS k]
    AllNodesScan n
)"},
      {"MATCH (n) RETURN n.city AS c, count(*) AS k, n.x AS x", R"(
Projection c, k, x
  EagerAggregation keys=[n.city AS c, n.x AS x] aggregations=[count(*) AS k]
    AllNodesScan n
)"},
      // An unaliased WITH item is named as the checks bound it.
      {"MATCH (n) WITH `n`, n.`x` RETURN `n.x`", R"(
Projection `n.x`
  Projection n AS n, n.x AS `n.x`
    AllNodesScan n
)"},
      // The aggregation operators look into IS NULL and string operators
      // for aggregates, so the planner does too.
      {"MATCH (n) RETURN count(n) IS NULL AS none", R"(
EagerAggregation keys=[] aggregations=[count(n) IS NULL AS none]
  AllNodesScan n
)"},
  };
  expect_plans(cases);
}

// ORDER BY expressions are matched with projected ones by structure:
// spelling, spacing and text do not matter, parentheses do.
TEST(SingleQueryPlannerTest, OrderByFindsColumnsByStructure) {
  const Case cases[] = {
      {"MATCH (n)-->(m) RETURN COUNT( m ) ORDER BY count(m)", R"(
Sort `COUNT( m )`
  EagerAggregation keys=[] aggregations=[count(m)]
    Expand(All) (n)-[__anon_rel_0]->(m)
      AllNodesScan n
)"},
      {"MATCH (n) WITH n.a + n.b AS x, count(*) AS c ORDER BY n.a + n.b RETURN x", R"(
Projection x
  Sort x
    EagerAggregation keys=[n.a + n.b AS x] aggregations=[count(*) AS c]
      AllNodesScan n
)"},
      {"UNWIND [1] AS a WITH a, a + 1 AS b, a * 2 AS c WITH a + b * c AS x, count(*) AS k "
       "ORDER BY (a + b) * c, a + b * c RETURN k",
       R"(
Projection k
  Sort (a + b) * c, x
    EagerAggregation keys=[a + b * c AS x] aggregations=[count(*) AS k]
      Projection a, a + 1 AS b, a * 2 AS c
        Unwind [1] AS a
          EmptyRow
)"},
      // Every kind is entered, comparisons and CASE included.
      {"MATCH (n) RETURN count(*) AS c ORDER BY count(*) > 1", R"(
Sort c > 1
  EagerAggregation keys=[] aggregations=[count(*) AS c]
    AllNodesScan n
)"},
      {"UNWIND [1] AS x WITH x AS k, count(*) AS c ORDER BY CASE WHEN count(*) > 1 THEN k END RETURN c", R"(
Projection c
  Sort CASE WHEN c > 1 THEN k END
    EagerAggregation keys=[x AS k] aggregations=[count(*) AS c]
      Unwind [1] AS x
        EmptyRow
)"},
      {"MATCH (n) RETURN n AS m, count(*) AS c ORDER BY n.x, m.y, c", R"(
Sort m.x, m.y, c
  EagerAggregation keys=[n AS m] aggregations=[count(*) AS c]
    AllNodesScan n
)"},
      {"MATCH (n) RETURN n.x AS k ORDER BY k + 1, CASE k WHEN 1 THEN k END", R"(
Projection n.x AS k
  Sort n.x + 1, CASE n.x WHEN 1 THEN n.x END
    AllNodesScan n
)"},
      // A comprehension's own variable is not the alias it shadows; its list
      // is outside and is rewritten.
      {"UNWIND [1] AS x WITH x AS name ORDER BY [name IN [1] | name], [y IN [1] | name] RETURN name", R"(
Projection name
  Projection x AS name
    Sort [name IN [1] | name], [y IN [1] | x]
      Unwind [1] AS x
        EmptyRow
)"},
      {"UNWIND [1] AS x WITH x, collect(x) AS xs ORDER BY [y IN collect(x) | y + x] RETURN xs", R"(
Projection xs
  Sort [y IN xs | y + x]
    EagerAggregation keys=[x] aggregations=[collect(x) AS xs]
      Unwind [1] AS x
        EmptyRow
)"},
  };
  expect_plans(cases);
}

// A sort by an alias whose item a second evaluation could answer
// differently sorts the projected values: those items are projected below
// the Sort with the input names still read, the rest above the cut. Under
// DISTINCT the Sort goes above the projection. Variables and their
// properties read the same again and keep the Sort below (see above).
TEST(SingleQueryPlannerTest, SortsByAliasesSortProjectedValues) {
  const Case cases[] = {
      {"UNWIND [1] AS r RETURN rand() AS x ORDER BY x", R"(
Projection x
  Sort x
    Projection rand() AS x
      Unwind [1] AS r
        EmptyRow
)"},
      {"MATCH (n) RETURN n.a AS a, n.b + 1 AS b, size(n.c) AS c ORDER BY b, n.d LIMIT 3", R"(
Projection n.a AS a, b, size(n.c) AS c
  Limit 3
    Sort b, n.d
      Projection n.b + 1 AS b, n
        AllNodesScan n
)"},
      {"MATCH (n) WITH rand() AS x ORDER BY x WHERE x > 0.5 RETURN x", R"(
Projection x
  Projection x filter=x > 0.5
    Sort x
      Projection rand() AS x
        AllNodesScan n
)"},
      // The alias takes the name of an input variable a later item reads:
      // every item is projected below the Sort.
      {"UNWIND [1] AS r RETURN r AS t, rand() AS r ORDER BY r", R"(
Projection t, r
  Sort r
    Projection r AS t, rand() AS r
      Unwind [1] AS r
        EmptyRow
)"},
      {"MATCH (n) RETURN DISTINCT n.a + 1 AS a ORDER BY a DESC LIMIT 2", R"(
Limit 2
  Sort a DESC
    Projection n.a + 1 AS a distinct
      AllNodesScan n
)"},
      {"MATCH (n) WITH DISTINCT n, n.a + 1 AS a ORDER BY n.b, a SKIP 1 WHERE a > 1 RETURN n", R"(
Projection n
  Filter a > 1
    Skip 1
      Sort n.b, a
        Projection n, n.a + 1 AS a distinct
          AllNodesScan n
)"},
  };
  expect_plans(cases);
}

TEST(SingleQueryPlannerTest, ScopesMustBelongToTheQuery) {
  auto parsed = parser::parse("MATCH (n) WITH n RETURN n");
  ASSERT_TRUE(parsed);
  const auto& query = std::get<ast::Statement::Query>(parsed->statement.value).first;
  const semantic::QueryScopes wrong[] = {
      {{}, semantic::ProjectedNames{"n"}},            // no WITH
      {{{"n"}}, std::nullopt},                        // no RETURN
      {{{"n", "m"}}, semantic::ProjectedNames{"n"}},  // two names for one item
  };
  for (const semantic::QueryScopes& scopes : wrong) {
    auto planned = plan_single_query(query, scopes, IndexCatalog());
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().kind(), QueryError::Kind::Internal);
  }
}

}  // namespace
}  // namespace cypher::planner::tests::single_query_planner_test

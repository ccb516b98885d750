#include <gtest/gtest.h>

#include "cypher/planner/match_planner.h"
#include "cypher/planner/tests/plan_text.h"

namespace cypher::planner {
namespace {

using testing::expect_plans;
using Case = testing::PlanCase;

TEST(MatchPlannerTest, PartsAreJoinedInWrittenOrder) {
  const Case cases[] = {
      {"MATCH (a), (b) RETURN a", R"(
Projection a
  CartesianProduct
    AllNodesScan a
    AllNodesScan b
)"},
      {"MATCH (a)-->(b), (b)-->(c) RETURN c", R"(
Projection c
  Expand(All) (b)-[__anon_rel_1]->(c)
    Expand(All) (a)-[__anon_rel_0]->(b)
      AllNodesScan a
)"},
      {"MATCH (a), (b)-->(a) RETURN b", R"(
Projection b
  Filter id(__recheck_a_1) = id(a)
    CartesianProduct
      AllNodesScan a
      Expand(All) (b)-[__anon_rel_0]->(__recheck_a_1)
        AllNodesScan b
)"},
      {"MATCH (a)-[r]->(b) MATCH (a)-[r]->(c) RETURN c", R"(
Projection c
  Filter id(__recheck_r_0) = id(r)
    Expand(All) (a)-[__recheck_r_0]->(c)
      Expand(All) (a)-[r]->(b)
        AllNodesScan a
)"},
      {"MATCH p = shortestPath((a:Person {name: 'x'})-[:KNOWS*]-(b:Person {name: 'y'})) RETURN p", R"(
Projection p
  ShortestPath p = (a)-[:KNOWS*1..4294967295]-(b)
    Filter b.name = 'y'
      CartesianProduct
        Filter a.name = 'x'
          AllNodesScan a:Person
        AllNodesScan b:Person
)"},
      {"MATCH (a), (b) MATCH allShortestPaths((a)-[*2..]->(b)) RETURN a", R"(
Projection a
  AllShortestPaths (a)-[*2..4294967295]->(b)
    CartesianProduct
      AllNodesScan a
      AllNodesScan b
)"},
      {"MATCH shortestPath(()-[*]-()) RETURN 1 AS x", R"(
Projection 1 AS x
  ShortestPath (__anon_0)-[*1..4294967295]-(__anon_1)
    CartesianProduct
      AllNodesScan __anon_0
      AllNodesScan __anon_1
)"},
      {"MATCH (a)-[r:ROAD *wShortest(r, n | r.dist) total]->(b) RETURN total", R"(
Projection total
  WeightedShortestPath (a)-[r:ROAD*]->(b) weight=dist cost=total
    CartesianProduct
      AllNodesScan a
      AllNodesScan b
)"},
      {"MATCH (b) MATCH shortestPath((a {k: b.k})-[*]-(b)) RETURN a", R"(
Projection a
  Filter a.k = b.k
    ShortestPath (a)-[*1..4294967295]-(b)
      CartesianProduct
        AllNodesScan b
        AllNodesScan a
)"},
      {"UNWIND [1] AS x MATCH p = shortestPath((a)-[r*..3]->(b)) RETURN p", R"(
Projection p
  ShortestPath p = (a)-[r*1..3]->(b)
    CartesianProduct
      CartesianProduct
        Unwind [1] AS x
          EmptyRow
        AllNodesScan a
      AllNodesScan b
)"},
  };
  expect_plans(cases);
}

TEST(MatchPlannerTest, EmptyPatternKeepsTheInput) {
  const LogicalPlan unwind =
      LogicalPlan::Unwind{ast::Expr::Variable{"xs"}, "x", PlanBox(LogicalPlan::EmptyRow{})};
  auto kept = plan_match({}, unwind, NameSet(), IndexCatalog());
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, unwind);
  auto empty = plan_match({}, LogicalPlan::EmptyRow{}, NameSet(), IndexCatalog());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is<LogicalPlan::EmptyRow>());
}

// A plan grows with the square of a part's length, so overlong parts are
// refused instead of exhausting memory.
TEST(MatchPlannerTest, OverlongPatternsAreRefused) {
  auto chain = [](size_t hops) {
    std::string query = "MATCH (a)";
    for (size_t i = 0; i < hops; ++i) query += "-->()";
    return query + " RETURN a";
  };
  EXPECT_TRUE(testing::plan_query(chain(kMaxPatternHops)));
  auto refused = testing::plan_query(chain(kMaxPatternHops + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), QueryError::Kind::Semantic);
  EXPECT_EQ(refused.error().message(),
            "semantic error: a pattern part may have at most 512 relationships, this one has 513");
}

}  // namespace
}  // namespace cypher::planner

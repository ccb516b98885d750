/*
 * Pins the text of whole plans for MATCH clauses: how the parts of a pattern are joined, how their
 * relationships are kept distinct, and what an empty pattern and an overlong part give. Most cases
 * run a query through the planner and compare the printed tree, where the root comes first and
 * each input is indented below its consumer, so data flows from the bottom up. The last two tests
 * look at the returned result itself, including the error. Generated names are numbered from 0 in
 * each expected text, although the planner draws them from one running counter.
 */
#include <gtest/gtest.h>

#include "cypher/planner/match_planner.h"
#include "cypher/planner/tests/plan_text.h"

namespace cypher::planner::tests::match_planner_test {
namespace {

using testing::expect_plans;
using Case = testing::PlanCase;

// A part that starts at a bound node is expanded on top of the plan so far; one that starts at a
// new node is planned alone and joined by a CartesianProduct. In "(a), (b)-->(a)" the second part
// starts at the new b, so its far end cannot be tied to a inside its own branch: it gets the name
// __recheck_a_1, and a Filter above the product compares the ids. Shortest paths instead need both
// ends bound first, so products supply the ends that are not.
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
  Expand(All) (b)-[__anon_rel_1]->(c) bound_rels=[__anon_rel_0]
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
  // A hop range without an upper limit is printed with the largest 32-bit unsigned value, so
  // "[*2..]" becomes 2..4294967295 and "[*]" starts at 1. In the "{k: b.k}" case the filter stands
  // above the ShortestPath, because the entry reads a name from an earlier clause and is held back
  // until the part is joined.
  expect_plans(cases);
}

// The relationships of all parts of one MATCH are told apart: a part
// grafted onto the earlier ones lists theirs in `bound_rels`; parts joined
// by a product owe one test over all relationships, placed below the next
// grafted part or on top. Earlier clauses and shortest paths take no part.
TEST(MatchPlannerTest, RelationshipsOfAllPartsAreKeptApart) {
  // In the five-part case r, s and t come from parts joined by products, so none of them has been
  // compared with the others yet. The graft of u needs that settled, which puts the test over r,
  // s, t below it, and u then lists all three in bound_rels. The part with v is joined by a
  // product again, so one more test over all five names ends up on top.
  const Case cases[] = {
      {"MATCH (a)-[r]->(b), (c)-[s]->(d) RETURN r, s", R"(
Projection r, s
  Filter __all_different(r, s)
    CartesianProduct
      Expand(All) (a)-[r]->(b)
        AllNodesScan a
      Expand(All) (c)-[s]->(d)
        AllNodesScan c
)"},
      {"MATCH (a)-[r]->(b), (b)-[s*]->(c), (c)-[t]->(d) RETURN a", R"(
Projection a
  Expand(All) (c)-[t]->(d) bound_rels=[r, s]
    Expand(All) (b)-[s*]->(c) bound_rels=[r]
      Expand(All) (a)-[r]->(b)
        AllNodesScan a
)"},
      {"MATCH (a)-[r*]->(b), (c)-[s]->(d)-[t*]->(e) RETURN a", R"(
Projection a
  Filter __all_different(r, s, t)
    CartesianProduct
      Expand(All) (a)-[r*]->(b)
        AllNodesScan a
      Expand(All) (d)-[t*]->(e) bound_rels=[s]
        Expand(All) (c)-[s]->(d)
          AllNodesScan c
)"},
      {"MATCH (a)-[r]->(b), (c)-[s]->(d), (d)-[t]-(e) RETURN a", R"(
Projection a
  Expand(Both) (d)-[t]-(e) bound_rels=[r, s]
    Filter __all_different(r, s)
      CartesianProduct
        Expand(All) (a)-[r]->(b)
          AllNodesScan a
        Expand(All) (c)-[s]->(d)
          AllNodesScan c
)"},
      {"MATCH (a)-[r]->(b), (c)-[s]->(d), (e)-[t]->(f), (f)-[u]->(g), (h)-[v]->(i) RETURN a", R"(
Projection a
  Filter __all_different(r, s, t, u, v)
    CartesianProduct
      Expand(All) (f)-[u]->(g) bound_rels=[r, s, t]
        Filter __all_different(r, s, t)
          CartesianProduct
            CartesianProduct
              Expand(All) (a)-[r]->(b)
                AllNodesScan a
              Expand(All) (c)-[s]->(d)
                AllNodesScan c
            Expand(All) (e)-[t]->(f)
              AllNodesScan e
      Expand(All) (h)-[v]->(i)
        AllNodesScan h
)"},
      {"MATCH (a)-[r]->(b), (c), (c)<--(d) RETURN a", R"(
Projection a
  Expand(Into) (c)<-[__anon_rel_0]-(d) bound_rels=[r]
    CartesianProduct
      Expand(All) (a)-[r]->(b)
        AllNodesScan a
      AllNodesScan c
)"},
      {"MATCH (a)-[r]->(b) MATCH (a)-[r]->(c), (x)-[s]->(y) RETURN s", R"(
Projection s
  Filter __all_different(__recheck_r_0, s)
    CartesianProduct
      Filter id(__recheck_r_0) = id(r)
        Expand(All) (a)-[__recheck_r_0]->(c)
          Expand(All) (a)-[r]->(b)
            AllNodesScan a
      Expand(All) (x)-[s]->(y)
        AllNodesScan x
)"},
      {"MATCH (a)-[r]->(b), p = shortestPath((a)-[*]-(b)), (b)-[s]->(c) RETURN p", R"(
Projection p
  Expand(All) (b)-[s]->(c) bound_rels=[r]
    ShortestPath p = (a)-[*1..4294967295]-(b)
      Expand(All) (a)-[r]->(b)
        AllNodesScan a
)"},
      {"MATCH (a)-[q]->() OPTIONAL MATCH (a)-[r]->(b), (b)-[s]->(c) RETURN s", R"(
Projection s
  OptionalExpand optional_variables=[a, r, b, b, s, c]
    Expand(All) (a)-[q]->(__anon_0)
      AllNodesScan a
    Expand(All) (b)-[s]->(c) bound_rels=[r]
      Expand(All) (a)-[r]->(b)
        EmptyRow
)"},
      {"MATCH ()-[r*]->() WITH r MATCH (a)-[s]->(b), (x)-[r*]->(y) RETURN a", R"(
Projection a
  Filter __all_different(s, r)
    BindPathEndpoints (x)-[r]->(y)
      CartesianProduct
        Projection r
          Expand(All) (__anon_0)-[r*]->(__anon_1)
            AllNodesScan __anon_0
        Expand(All) (a)-[s]->(b)
          AllNodesScan a
)"},
  };
  // The OPTIONAL MATCH case shows the clause boundary: q belongs to the earlier MATCH, so it is
  // missing from bound_rels of s. Its optional_variables are listed part by part, which is why b
  // appears twice. A relationship bound by an earlier clause still counts when the current MATCH
  // names it again, under its recheck name if it was expanded anew.
  expect_plans(cases);
}

// With no parts the input plan must come back equal to what went in, with no product or filter
// wrapped around it.
TEST(MatchPlannerTest, EmptyPatternKeepsTheInput) {
  const LogicalPlan unwind =
      LogicalPlan::Unwind{ast::Expr::Variable{"xs"}, "x", PlanBox(LogicalPlan::EmptyRow{})};
  auto kept = plan_match({}, unwind, NameSet(), IndexCatalog());
  // A failed planning result must not be dereferenced, so the fatal assertion leaves the test
  // before the next line reads the plan.
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, unwind);
  auto empty = plan_match({}, LogicalPlan::EmptyRow{}, NameSet(), IndexCatalog());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is<LogicalPlan::EmptyRow>());
}

// A plan grows with the square of a part's length, so overlong parts are
// refused instead of exhausting memory.
TEST(MatchPlannerTest, OverlongPatternsAreRefused) {
  // Each hop adds one relationship and one anonymous node: chain(2) gives "MATCH (a)-->()-->()
  // RETURN a".
  auto chain = [](size_t hops) {
    std::string query = "MATCH (a)";
    for (size_t i = 0; i < hops; ++i) query += "-->()";
    return query + " RETURN a";
  };
  // The limit is inclusive, so a part of exactly kMaxPatternHops must still be planned.
  EXPECT_TRUE(testing::plan_query(chain(kMaxPatternHops)));
  auto refused = testing::plan_query(chain(kMaxPatternHops + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), QueryError::Kind::Semantic);
  // The message spells the numbers out, so a change of kMaxPatternHops must be carried over here
  // as well.
  EXPECT_EQ(refused.error().message(),
            "semantic error: a pattern part may have at most 512 relationships, this one has 513");
}

}  // namespace
}  // namespace cypher::planner::tests::match_planner_test

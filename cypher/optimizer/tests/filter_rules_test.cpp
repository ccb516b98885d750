#include "cypher/optimizer/filter_rules.h"

#include <gtest/gtest.h>

#include "cypher/optimizer/tests/optimized_plan.h"
#include "cypher/planner/tests/plan_builders.h"

namespace cypher::optimizer::rewrite::tests::filter_rules_test {
namespace {

using planner::LogicalPlan;
using planner::testing::expr;
using planner::testing::filter;
using planner::testing::scan;
using testing::rules_text;
using L = LogicalPlan;

// Rules as objects (a RewriteRule refers to a callable object).
const auto split = [](LogicalPlan node) { return split_conjunctions(std::move(node)); };
const auto push = [](LogicalPlan node) { return push_down_filters(std::move(node)); };
const auto merge = [](LogicalPlan node) { return merge_filters(std::move(node)); };

struct RuleCase {
  const char* query;
  const char* plan;  // after the rules, starting with a newline
};

TEST(FilterRulesTest, SplitAndMerge) {
  const RuleCase split_cases[] = {
      {"MATCH (n) WHERE n.a = 1 AND n.b = 2 AND n.c = 3 RETURN n", R"(
Projection n
  Filter n.c = 3
    Filter n.b = 2
      Filter n.a = 1
        AllNodesScan n
)"},
      {"MATCH (n) WHERE n.a = 1 AND (n.b = 2 AND n.c = 3) RETURN n", R"(
Projection n
  Filter n.c = 3
    Filter n.b = 2
      Filter n.a = 1
        AllNodesScan n
)"},
      // Not an AND: as planned.
      {"MATCH (n) WHERE n.a = 1 OR n.b = 2 RETURN n", R"(
Projection n
  Filter n.a = 1 OR n.b = 2
    AllNodesScan n
)"},
  };
  for (const RuleCase& c : split_cases) EXPECT_EQ("\n" + rules_text(c.query, {split}), c.plan) << c.query;

  // Merging a split stack gives one Filter whose AND is left-deep, the
  // lowest conjunct first.
  LogicalPlan stack = filter(filter(filter(scan("n"), expr("n.a = 1")), expr("n.b = 2")), expr("n.c = 3"));
  const LogicalPlan merged = apply_rule(std::move(stack), merge);
  EXPECT_EQ(merged, filter(scan("n"), expr("n.a = 1 AND n.b = 2 AND n.c = 3")));
  LogicalPlan two = filter(scan("n"), expr("n.a = 1 AND n.b = 2"));
  const LogicalPlan round_trip = apply_rule(apply_rule(two, split), merge);
  EXPECT_EQ(round_trip, two);
  // A Filter over anything but a Filter stays.
  EXPECT_EQ(merge(filter(scan("n"), expr("n.a = 1"))), filter(scan("n"), expr("n.a = 1")));
}

TEST(FilterRulesTest, PushDown) {
  const RuleCase cases[] = {
      // One split / push down / merge round puts each conjunct on its side.
      {"MATCH (a), (b) WHERE a.x = 1 AND b.y = 2 RETURN a", R"(
Projection a
  CartesianProduct
    Filter a.x = 1
      AllNodesScan a
    Filter b.y = 2
      AllNodesScan b
)"},
      {"MATCH (a)-->(b) WHERE a.x = 1 RETURN b", R"(
Projection b
  Expand(All) (a)-[__anon_rel_0]->(b)
    Filter a.x = 1
      AllNodesScan a
)"},
      // Names bound by the expansion itself keep the Filter above it.
      {"MATCH (a)-[r]->(b) WHERE b.x = 1 AND r.w = 2 RETURN b", R"(
Projection b
  Filter b.x = 1 AND r.w = 2
    Expand(All) (a)-[r]->(b)
      AllNodesScan a
)"},
      {"MATCH (a), (b) WHERE a.x = b.y RETURN b", R"(
Projection b
  Filter a.x = b.y
    CartesianProduct
      AllNodesScan a
      AllNodesScan b
)"},
      // Without names: below the expansion, into the left side.
      {"MATCH (a)-->(b) WHERE 1 = 1 RETURN b", R"(
Projection b
  Expand(All) (a)-[__anon_rel_0]->(b)
    Filter 1 = 1
      AllNodesScan a
)"},
      {"MATCH (a), (b) WHERE $p = 1 RETURN b", R"(
Projection b
  CartesianProduct
    Filter $p = 1
      AllNodesScan a
    AllNodesScan b
)"},
      // A comprehension's variable is never bound below.
      {"MATCH (a)-->(b) WHERE any(x IN a.list WHERE x > 0) RETURN b", R"(
Projection b
  Filter any(x IN a.list WHERE x > 0)
    Expand(All) (a)-[__anon_rel_0]->(b)
      AllNodesScan a
)"},
      // A conjunct that must stay above the expansion does not hold up one
      // that can go below it, whichever the order.
      {"MATCH (a)-[r]->(b:L) WHERE a.x = 1 RETURN b", R"(
Projection b
  Filter b:L
    Expand(All) (a)-[r]->(b)
      Filter a.x = 1
        AllNodesScan a
)"},
      {"MATCH (a)-[r]->(b) WHERE a.x = 1 AND r.w = 2 AND b.y = 3 AND a.z = 4 RETURN b", R"(
Projection b
  Filter r.w = 2 AND b.y = 3
    Expand(All) (a)-[r]->(b)
      Filter a.x = 1 AND a.z = 4
        AllNodesScan a
)"},
      {"MATCH (a), (b) WHERE a.x = b.y AND b.z = 1 RETURN b", R"(
Projection b
  Filter a.x = b.y
    CartesianProduct
      AllNodesScan a
      Filter b.z = 1
        AllNodesScan b
)"},
      // Anything else below the Filter keeps it where it is.
      {"MATCH (a) WITH a ORDER BY a.x WHERE a.y = 1 RETURN a", R"(
Projection a
  Projection a filter=a.y = 1
    Sort a.x
      AllNodesScan a
)"},
  };
  for (const RuleCase& c : cases)
    EXPECT_EQ("\n" + rules_text(c.query, {split, push, merge}), c.plan) << c.query;
}

// A Filter moves one level per pass.
TEST(FilterRulesTest, OneLevelPerPass) {
  const char* query = "MATCH (a)-->(b)-->(c)-->(d) WHERE a.x = 1 RETURN d";
  EXPECT_EQ(rules_text(query, {push}), R"(Projection d
  Expand(All) (c)-[__anon_rel_2]->(d) bound_rels=[__anon_rel_0, __anon_rel_1]
    Filter a.x = 1
      Expand(All) (b)-[__anon_rel_1]->(c) bound_rels=[__anon_rel_0]
        Expand(All) (a)-[__anon_rel_0]->(b)
          AllNodesScan a
)");
  EXPECT_EQ(rules_text(query, {push, push, push}), R"(Projection d
  Expand(All) (c)-[__anon_rel_2]->(d) bound_rels=[__anon_rel_0, __anon_rel_1]
    Expand(All) (b)-[__anon_rel_1]->(c) bound_rels=[__anon_rel_0]
      Expand(All) (a)-[__anon_rel_0]->(b)
        Filter a.x = 1
          AllNodesScan a
)");
  // Conjuncts of a stack move independently, the lower one first.
  LogicalPlan stack =
      filter(filter(planner::testing::expand(scan("a"), "a", "r", "b"), expr("a.x = 1")), expr("a.y = 2"));
  EXPECT_EQ(planner::print_plan(apply_rule(std::move(stack), push)), R"(Expand(All) (a)-[r]->(b)
  Filter a.y = 2
    Filter a.x = 1
      AllNodesScan a
)");
}

}  // namespace
}  // namespace cypher::optimizer::rewrite::tests::filter_rules_test

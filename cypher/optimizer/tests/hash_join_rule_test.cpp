/*
 * Checks the rule that turns a Filter over a CartesianProduct into a HashJoin, run alone for one
 * pass on freshly planned queries. Equalities whose two operands belong to opposite inputs become
 * key pairs, and the remaining conjuncts stay in a Filter above the join. Without a key the
 * product is kept. The last check builds its plan by hand, to show that the rule leaves a Filter
 * over an existing join alone.
 */
#include "cypher/optimizer/hash_join_rule.h"

#include <gtest/gtest.h>

#include "cypher/optimizer/tests/optimized_plan.h"
#include "cypher/planner/tests/plan_builders.h"

namespace cypher::optimizer::rewrite::tests::hash_join_rule_test {
namespace {

using planner::LogicalPlan;
using planner::testing::box;
using planner::testing::expr;
using planner::testing::filter;
using planner::testing::scan;
using testing::rules_text;
using L = LogicalPlan;

const auto join = [](LogicalPlan node) { return introduce_hash_join(std::move(node)); };

// Keys pair up by position and go to the side that binds their names, whichever way the equality
// was written: b.j + 1 = a.j puts a.j second on the left and b.j + 1 second on the right.
TEST(HashJoinRuleTest, EqualitiesAcrossTheSidesBecomeKeys) {
  const struct {
    const char* query;
    const char* plan;
  } cases[] = {
      {"MATCH (a:A), (b:B) WHERE a.k = b.k AND a.x < b.y RETURN a", R"(
Projection a
  Filter a.x < b.y
    HashJoin left_keys=[a.k] right_keys=[b.k]
      AllNodesScan a:A
      AllNodesScan b:B
)"},
      {"MATCH (a:A), (b:B) WHERE b.k = a.k RETURN a", R"(
Projection a
  HashJoin left_keys=[a.k] right_keys=[b.k]
    AllNodesScan a:A
    AllNodesScan b:B
)"},
      {"MATCH (a), (b) WHERE a.k = b.k AND b.j + 1 = a.j RETURN a", R"(
Projection a
  HashJoin left_keys=[a.k, a.j] right_keys=[b.k, b.j + 1]
    AllNodesScan a
    AllNodesScan b
)"},
      // No key: the conjuncts are rebuilt as Filters, first innermost.
      {"MATCH (a:A), (b:B) WHERE a.x < b.y AND a.z <> b.z RETURN a", R"(
Projection a
  Filter a.z <> b.z
    Filter a.x < b.y
      CartesianProduct
        AllNodesScan a:A
        AllNodesScan b:B
)"},
      {"MATCH (a), (b) WHERE a.k = 5 AND a.k = b.k = b.j AND a.k + b.k = 1 RETURN a", R"(
Projection a
  Filter a.k + b.k = 1
    Filter a.k = b.k = b.j
      Filter a.k = 5
        CartesianProduct
          AllNodesScan a
          AllNodesScan b
)"},
      // A name of neither side keeps the equality a residual.
      {"MATCH (a), (b) WHERE a.k = [x IN b.l | x] RETURN a", R"(
Projection a
  Filter a.k = [x IN b.l | x]
    CartesianProduct
      AllNodesScan a
      AllNodesScan b
)"},
  };
  for (const auto& c : cases) EXPECT_EQ("\n" + rules_text(c.query, {join}), c.plan) << c.query;
  // A Filter over anything but a product stays.
  const LogicalPlan over_join =
      filter(L::HashJoin{box(scan("a")), box(scan("b")), {expr("a.k")}, {expr("b.k")}}, expr("a.x = b.x"));
  // The rule takes its node by value, so over_join is copied in and remains intact as the expected
  // result.
  EXPECT_EQ(join(over_join), over_join);
}

}  // namespace
}  // namespace cypher::optimizer::rewrite::tests::hash_join_rule_test

/*
 * Tests the plan walk and the whole optimizer on hand-built plans and on planned query texts. The
 * first two tests fix the order in which a rule is offered nodes and show that walking and
 * optimizing need no stack per plan level. The others check the two predicates that look for
 * updates and products in a plan, and that updating and SHOW plans leave the optimizer unchanged.
 */
#include "cypher/optimizer/optimize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cypher/optimizer/tests/optimized_plan.h"
#include "cypher/planner/tests/plan_builders.h"
#include "cypher/tests/query_stack.h"

namespace cypher::optimizer::tests::optimize_test {
namespace {

using planner::LogicalPlan;
using planner::testing::box;
using planner::testing::empty_row;
using planner::testing::expand;
using planner::testing::expr;
using planner::testing::filter;
using planner::testing::scan;
using testing::catalog_of;
using testing::expect_optimized;
using testing::optimized_text;
using Case = testing::PlanCase;
using L = LogicalPlan;

TEST(OptimizeTest, RulesSeeEachNodeOnceChildrenFirst) {
  // Product(Filter(p, scan a), Expand(scan b)); the rule wraps every scan
  // in a Filter, which it must not be offered again.
  LogicalPlan plan =
      L::CartesianProduct{box(filter(scan("a"), expr("a.x = 1"))), box(expand(scan("b"), "b", "r", "c"))};
  std::vector<std::string> seen;
  LogicalPlan out = apply_rule(std::move(plan), [&](LogicalPlan node) {
    seen.push_back(planner::describe_node(node));
    // Wrapping the scan would loop forever if the walk descended into a rule's result.
    if (node.is<L::AllNodesScan>()) return filter(std::move(node), expr("true"));
    return node;
  });
  // Five entries for the five original nodes, left subtree before right: a "Filter true" among
  // them would mean that a replacement was offered again.
  EXPECT_EQ(seen, (std::vector<std::string>{"AllNodesScan a", "Filter a.x = 1", "AllNodesScan b",
                                            "Expand(All) (b)-[r]->(c)", "CartesianProduct"}));
  EXPECT_EQ(planner::print_plan(out), R"(CartesianProduct
  Filter a.x = 1
    Filter true
      AllNodesScan a
  Expand(All) (b)-[r]->(c)
    Filter true
      AllNodesScan b
)");
}

// A plan as deep as a long statement, on a stack far too small for one
// frame per node.
TEST(OptimizeTest, DeepPlansWalkWithoutRecursion) {
  // 256 KiB over 20000 nested Limits leaves about 13 bytes per level. The plan is also destroyed
  // inside the lambda, so its destruction must fit in this stack too.
  cypher::testing::run_with_stack(
      [] {
        LogicalPlan plan = scan("n");
        const ast::Expr one = expr("1");
        for (int i = 0; i < 20000; ++i) plan = L::Limit{one, box(std::move(plan))};
        plan = L::Filter{expr("n.x = 1"), box(L::CartesianProduct{box(std::move(plan)), box(scan("m"))})};
        size_t visits = 0;
        plan = apply_rule(std::move(plan), [&](LogicalPlan node) {
          ++visits;
          return node;
        });
        // 20000 Limits, two scans, the product and the Filter on top.
        EXPECT_EQ(visits, 20004u);
        EXPECT_FALSE(has_updates(plan));
        EXPECT_TRUE(has_cartesian_product(plan));
        core::graph::GraphStore graph;
        plan = optimize(std::move(plan), graph, planner::IndexCatalog());
        // The root was a Filter on n.x; a product there now shows that the Filter was pushed below
        // it, into the side that binds n.
        EXPECT_TRUE(plan.is<L::CartesianProduct>());
      },
      size_t{256} << 10);
}

// Schema changes and ANALYZE count as updates although they create no node, while SHOW commands do
// not. The ORDER BY case has its product below a Sort, so looking at the top of the plan is not
// enough.
TEST(OptimizeTest, UpdatesAndProducts) {
  const struct {
    const char* query;
    bool updates;
    bool product;
  } cases[] = {
      {"MATCH (n) RETURN n", false, false},
      {"MATCH (a), (b) RETURN a", false, true},
      {"MATCH (a), (b) WITH a, b ORDER BY a.x RETURN a", false, true},
      {"MATCH (n) CREATE (m)", true, false},
      {"MATCH (a), (b) SET a.x = 1", true, true},
      {"MATCH (n) DETACH DELETE n", true, false},
      {"CREATE INDEX i FOR (n:P) ON (n.age)", true, false},
      {"ANALYZE GRAPH", true, false},
      {"SHOW INDEXES", false, false},
      {"SHOW CONSTRAINTS", false, false},
  };
  for (const auto& c : cases) {
    auto plan = planner::testing::plan_query(c.query);
    // Stops the test on a planning error, since the checks below dereference the plan.
    ASSERT_TRUE(plan) << c.query << ": " << plan.error().message();
    EXPECT_EQ(has_updates(*plan), c.updates) << c.query;
    EXPECT_EQ(has_cartesian_product(*plan), c.product) << c.query;
  }
}

// Plans that change anything, and SHOW commands, come back as planned.
TEST(OptimizeTest, UpdatesAndShowPassUnchanged) {
  core::graph::GraphStore graph;
  // An index on the very property that two of the queries filter on, and an equality across a
  // product in another, give the optimizer something to rewrite if it did not leave updates alone.
  const auto catalog = catalog_of({{"P", "age"}});
  for (const char* query :
       {"MATCH (n:P) WHERE n.age = 30 CREATE (m)", "MATCH (a), (b) WHERE a.x = b.x SET a.y = 1",
        "MATCH (n:P) WHERE n.age = 30 AND n.x = 1 DELETE n", "SHOW INDEXES", "SHOW CONSTRAINTS",
        "DROP INDEX i"}) {
    // Both texts use the same catalog, so any difference comes from the optimizer and not from
    // planning.
    EXPECT_EQ(optimized_text(query, graph, catalog), planner::testing::plan_text(query, catalog)) << query;
  }
}

}  // namespace
}  // namespace cypher::optimizer::tests::optimize_test

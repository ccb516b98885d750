#include "cypher/optimizer/join_order.h"

#include <gtest/gtest.h>

#include <string>

#include "cypher/optimizer/tests/optimized_plan.h"

namespace cypher::optimizer::join_order::tests::join_order_test {
namespace {

using testing::add_nodes;
using testing::expect_optimized;
using Case = testing::PlanCase;

// 100 A, 10 B and 1 C node, without statistics.
class JoinOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_nodes(graph, 100, {"A"});
    add_nodes(graph, 10, {"B"});
    add_nodes(graph, 1, {"C"});
  }
  core::graph::GraphStore graph;
};

TEST_F(JoinOrderTest, ProductsAndTheirPredicates) {
  const Case cases[] = {
      // Two inputs have one split, the first input on the left.
      {"MATCH (a:A), (b:B) WHERE a.x < b.y RETURN a", R"(
Projection a
  Filter a.x < b.y
    CartesianProduct
      AllNodesScan a:A
      AllNodesScan b:B
)"},
      // The two small inputs are joined first.
      {"MATCH (a:A), (b:B), (c:C) RETURN a", R"(
Projection a
  CartesianProduct
    AllNodesScan a:A
    CartesianProduct
      AllNodesScan b:B
      AllNodesScan c:C
)"},
      // Each predicate right above the smallest product binding its names.
      {"MATCH (a:A), (b:B), (c:C) WHERE a.x < c.y AND b.x < c.x RETURN a", R"(
Projection a
  Filter a.x < c.y
    CartesianProduct
      AllNodesScan a:A
      Filter b.x < c.x
        CartesianProduct
          AllNodesScan b:B
          AllNodesScan c:C
)"},
      // One a comprehension's variable keeps from every input: on top.
      {"MATCH (a:A), (b:B), (c:C) WHERE a.x < b.y + size([v IN c.l | v]) RETURN a", R"(
Projection a
  Filter a.x < b.y + size([v IN c.l | v])
    CartesianProduct
      AllNodesScan a:A
      CartesianProduct
        AllNodesScan b:B
        AllNodesScan c:C
)"},
      // A predicate that names nothing is tested once, above the whole
      // product (the filter rules then take it into the left input), not
      // on every input: rand() < 0.5 keeps a row at half the time.
      {"MATCH (a:A), (b:B), (c:C) WHERE rand() < 0.5 AND b.x < c.x RETURN a", R"(
Projection a
  CartesianProduct
    Filter rand() < 0.5
      AllNodesScan a:A
    Filter b.x < c.x
      CartesianProduct
        AllNodesScan b:B
        AllNodesScan c:C
)"},
      {"MATCH (a:A), (b:B) WHERE $p RETURN a", R"(
Projection a
  CartesianProduct
    Filter $p
      AllNodesScan a:A
    AllNodesScan b:B
)"},
      // Under a projection or a sort the product is ordered; under UNWIND
      // it keeps its written order.
      {"MATCH (a:A), (b:B), (c:C) WITH a, b, c ORDER BY a.x RETURN a", R"(
Projection a
  Projection a, b, c
    Sort a.x
      CartesianProduct
        AllNodesScan a:A
        CartesianProduct
          AllNodesScan b:B
          AllNodesScan c:C
)"},
      {"MATCH (a:A), (b:B), (c:C) UNWIND [1] AS x RETURN a", R"(
Projection a
  Unwind [1] AS x
    CartesianProduct
      CartesianProduct
        AllNodesScan a:A
        AllNodesScan b:B
      AllNodesScan c:C
)"},
      // The walk goes on below a Filter over an expansion.
      {"MATCH (a:A), (b:B), (c:C) MATCH (a)-[r]->(d) WHERE r.w = 1 RETURN d", R"(
Projection d
  Filter r.w = 1
    Expand(All) (a)-[r]->(d)
      CartesianProduct
        AllNodesScan a:A
        CartesianProduct
          AllNodesScan b:B
          AllNodesScan c:C
)"},
  };
  expect_optimized(cases, graph);
}

// Up to eight inputs every order is searched (bushy ones too); from nine
// on, the inputs join greedily, cheapest first, left-deep.
TEST_F(JoinOrderTest, ExhaustiveUpToEightThenGreedy) {
  auto parts = [](int n) {
    std::string q = "MATCH ";
    for (int i = 0; i < n; ++i)
      q += std::string(i ? ", " : "") + (i % 2 ? "(x" : "(y") + std::to_string(i) + (i % 2 ? ":A)" : ":C)");
    return q + " RETURN 1 AS one";
  };
  const std::string eight = testing::optimized_text(parts(8), graph);
  const std::string nine = testing::optimized_text(parts(9), graph);
  // Either way a predicate without names is tested once.
  for (int n : {8, 9}) {
    std::string query = parts(n);
    query.insert(query.find(" RETURN"), " WHERE rand() < 0.5");
    const std::string text = testing::optimized_text(query, graph);
    size_t tests = 0;
    for (size_t at = text.find("rand()"); at != std::string::npos; at = text.find("rand()", at + 1)) ++tests;
    EXPECT_EQ(tests, 1u) << text;
  }
  EXPECT_EQ("\n" + eight, R"(
Projection 1 AS one
  CartesianProduct
    CartesianProduct
      AllNodesScan x5:A
      CartesianProduct
        AllNodesScan x3:A
        CartesianProduct
          CartesianProduct
            CartesianProduct
              AllNodesScan y0:C
              AllNodesScan y2:C
            AllNodesScan y4:C
          AllNodesScan y6:C
    CartesianProduct
      AllNodesScan x1:A
      AllNodesScan x7:A
)");
  EXPECT_EQ("\n" + nine, R"(
Projection 1 AS one
  CartesianProduct
    CartesianProduct
      CartesianProduct
        CartesianProduct
          CartesianProduct
            CartesianProduct
              CartesianProduct
                CartesianProduct
                  AllNodesScan y0:C
                  AllNodesScan y2:C
                AllNodesScan y4:C
              AllNodesScan y6:C
            AllNodesScan y8:C
          AllNodesScan x1:A
        AllNodesScan x3:A
      AllNodesScan x5:A
    AllNodesScan x7:A
)");
}

}  // namespace
}  // namespace cypher::optimizer::join_order::tests::join_order_test

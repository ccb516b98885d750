#include "cypher/optimizer/expand_rules.h"

#include <gtest/gtest.h>

#include "cypher/optimizer/tests/optimized_plan.h"

namespace cypher::optimizer::rewrite::tests::expand_rules_test {
namespace {

using testing::add_nodes;
using testing::expect_optimized;
using Case = testing::PlanCase;

// 960 A nodes and 40 B nodes, with statistics.
class ExpandRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_nodes(graph, 960, {"A"});
    add_nodes(graph, 40, {"B"});
    graph.analyze_statistics({});
  }
  core::graph::GraphStore graph;
};

TEST_F(ExpandRulesTest, ChainsWalkFromTheSmallerEnd) {
  const Case cases[] = {
      {"MATCH (a:A)-[r]->(b) WHERE b.name = 'x' AND b:B RETURN b", R"(
Projection b
  Filter a:A
    Expand(Into) (b)<-[r]-(a)
      Filter b.name = 'x'
        AllNodesScan b:B
)"},
      {"MATCH (a:A)<-[r]-(b:B) RETURN b", R"(
Projection b
  Filter a:A
    Expand(All) (b)-[r]->(a)
      AllNodesScan b:B
)"},
      // The second rebuilt hop keeps the first one's relationship apart.
      {"MATCH (a:A)-[r1]->(x)-[r2]->(b:B) RETURN b", R"(
Projection b
  Filter a:A
    Expand(Into) (x)<-[r1]-(a) bound_rels=[r2]
      Expand(Into) (b)<-[r2]-(x)
        AllNodesScan b:B
)"},
      // The target's last label is scanned, the other one filtered.
      {"MATCH (a:A)-[r]->(b:A:B) RETURN b", R"(
Projection b
  Filter a:A
    Expand(Into) (b)<-[r]-(a)
      Filter b:A
        AllNodesScan b:B
)"},
      // The start keeps its scanned label and its WHERE label, above the
      // chain; the conjuncts on both ends stay above everything.
      {"MATCH (a:A)-[r]->(b:B) WHERE a:B AND a.k = b.k RETURN b", R"(
Projection b
  Filter a:A AND a:B AND a.k = b.k
    Expand(Into) (b)<-[r]-(a)
      AllNodesScan b:B
)"},
      // No label test or predicate of its own on the target: as planned.
      {"MATCH (a:A)-[r]->(b) RETURN b", R"(
Projection b
  Expand(All) (a)-[r]->(b)
    AllNodesScan a:A
)"},
      // Undirected and variable-length hops are never reversed.
      {"MATCH (a:A)-[r]-(b:B) RETURN b", R"(
Projection b
  Filter b:B
    Expand(Both) (a)-[r]-(b)
      AllNodesScan a:A
)"},
      {"MATCH (a:A)-[*2]->(b:B) RETURN b", R"(
Projection b
  Filter b:B
    Expand(All) (a)-[__anon_rel_0*2]->(b)
      AllNodesScan a:A
)"},
      // A Filter between two hops breaks the chain: the lower hop is
      // reversed alone, the upper one stays.
      {"MATCH (a:A)-[r1]->(x)-[r2]->(b) WHERE x.k = 1 AND b.name = 'y' RETURN b", R"(
Projection b
  Filter b.name = 'y'
    Expand(All) (x)-[r2]->(b) bound_rels=[r1]
      Filter a:A
        Expand(Into) (x)<-[r1]-(a)
          Filter x.k = 1
            AllNodesScan x
)"},
  };
  expect_optimized(cases, graph);
}

TEST(ExpandReversalTest, OnlyWhenLessThanHalf) {
  // 80 A and 40 B: B is exactly half of A, and half is not less.
  core::graph::GraphStore graph;
  add_nodes(graph, 80, {"A"});
  add_nodes(graph, 40, {"B"});
  const Case kept[] = {{"MATCH (a:A)-[r]->(b:B) RETURN b", R"(
Projection b
  Filter b:B
    Expand(All) (a)-[r]->(b)
      AllNodesScan a:A
)"}};
  expect_optimized(kept, graph);
  add_nodes(graph, 1, {"A"});
  const Case reversed[] = {{"MATCH (a:A)-[r]->(b:B) RETURN b", R"(
Projection b
  Filter a:A
    Expand(Into) (b)<-[r]-(a)
      AllNodesScan b:B
)"}};
  expect_optimized(reversed, graph);
}

TEST(DistinctProjectionTest, DistinctEndNodesOfATraversal) {
  core::graph::GraphStore graph;
  const Case cases[] = {
      {"MATCH (a)-[:T*]->(b) RETURN DISTINCT b", R"(
Projection b distinct
  DistinctExpand (a)-[:T*1..30]->(b) global_dedup
    AllNodesScan a
)"},
      {"MATCH (a)<-[:T*2..5]-(b) RETURN DISTINCT b", R"(
Projection b distinct
  DistinctExpand (a)<-[:T*2..5]-(b) global_dedup
    AllNodesScan a
)"},
      {"MATCH (a)-[:T]->(b)-[:T]->(c) RETURN DISTINCT c", R"(
Projection c distinct
  DistinctExpand (a)-[:T*2..2]->(c) global_dedup
    AllNodesScan a
)"},
      {"MATCH (a)-[:T*]->(b) RETURN DISTINCT b.name, b.age", R"(
Projection b.name, b.age distinct
  DistinctExpand (a)-[:T*1..30]->(b) global_dedup
    AllNodesScan a
)"},
      {"MATCH (a)-[:T*]->(b:B) WHERE b.x > 1 RETURN DISTINCT b", R"(
Projection b distinct
  DistinctExpand (a)-[:T*1..30]->(b) target_filter=b:B AND b.x > 1 global_dedup
    AllNodesScan a
)"},
      // A WITH DISTINCT keeps its own WHERE.
      {"MATCH (a)-[:T*]->(b) WITH DISTINCT b WHERE b.x > 1 RETURN b", R"(
Projection b
  Projection b distinct filter=b.x > 1
    DistinctExpand (a)-[:T*1..30]->(b) global_dedup
      AllNodesScan a
)"},
      // Nested DISTINCTs are each rewritten.
      {"MATCH (a)-[:T*]->(b) WITH DISTINCT b MATCH (b)-[:U*]->(c) RETURN DISTINCT c", R"(
Projection c distinct
  DistinctExpand (b)-[:U*1..30]->(c) global_dedup
    Projection b distinct
      DistinctExpand (a)-[:T*1..30]->(b) global_dedup
        AllNodesScan a
)"},
      {"MATCH (a)-[:T]->(b)-[:U]->(c) RETURN DISTINCT c", R"(
Projection c distinct
  Expand(All) (b)-[__anon_rel_1:U]->(c) bound_rels=[__anon_rel_0]
    Expand(All) (a)-[__anon_rel_0:T]->(b)
      AllNodesScan a
)"},
      {"MATCH (a)-[:T]->(b) RETURN DISTINCT b", R"(
Projection b distinct
  Expand(All) (a)-[__anon_rel_0:T]->(b)
    AllNodesScan a
)"},
      {"MATCH (a)-[:T*]->(b) RETURN DISTINCT a, b", R"(
Projection a, b distinct
  Expand(All) (a)-[__anon_rel_0:T*]->(b)
    AllNodesScan a
)"},
      // Two hops from one node are not a chain of two.
      {"MATCH (a)-[:T]->(b) MATCH (a)-[:T]->(c) RETURN DISTINCT c", R"(
Projection c distinct
  Expand(All) (a)-[__anon_rel_1:T]->(c)
    Expand(All) (a)-[__anon_rel_0:T]->(b)
      AllNodesScan a
)"},
      // A predicate on the relationships needs them bound.
      {"MATCH (a)-[r:T*]->(b) WHERE size(r) > 1 RETURN DISTINCT b", R"(
Projection b distinct
  Filter size(r) > 1
    Expand(All) (a)-[r:T*]->(b)
      AllNodesScan a
)"},
      // An end node that is met again, not found.
      {"MATCH (a)-[:T*]->(a) RETURN DISTINCT a", R"(
Projection a distinct
  Expand(All) (a)-[__anon_rel_0:T*]->(a)
    AllNodesScan a
)"},
  };
  expect_optimized(cases, graph);
}

}  // namespace
}  // namespace cypher::optimizer::rewrite::tests::expand_rules_test

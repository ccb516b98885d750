/*
 * Pins how one pattern part becomes a chain of plan steps: a start node that is scanned, looked up
 * in an index or taken from the row, then one expansion per relationship, with labels and property
 * maps turned into filters along the way. Most tests compare printed plans, with and without an
 * index catalog. One calls the chain planner directly to see its other results, and the rest check
 * very large property maps and the numbering of generated names. That numbering is shared by all
 * plans in the process, so texts are only comparable after their numbers are made relative.
 */
#include <gtest/gtest.h>

#include "cypher/planner/generated_names.h"
#include "cypher/planner/pattern_chain.h"
#include "cypher/planner/tests/plan_text.h"

namespace cypher::planner::tests::pattern_chain_test {
namespace {

using testing::expect_plans;
using testing::plan_text;
using Case = testing::PlanCase;

// The first label of a new start node goes into its scan and each further one becomes a Filter, so
// a:A:B:C scans a:A and then tests B and C. If the node is already bound there is no scan to carry
// a label, and all three are filters. The printed kind of an Expand follows the arrow: All for
// outgoing, Into for incoming, Both for undirected. Into therefore does not mean that the far end
// is bound.
TEST(PatternChainTest, Chains) {
  // Entries of a property map that need nothing from outside the node are tested right at its
  // scan. One that reads another name waits: in "{name: 'x', age: b.age}" the name test stays
  // below the product, while the age test sits above it, where b is in the row.
  const Case cases[] = {
      {"MATCH (n) RETURN n", R"(
Projection n
  AllNodesScan n
)"},
      {"MATCH () RETURN 1 AS x", R"(
Projection 1 AS x
  AllNodesScan __anon_0
)"},
      {"MATCH (n) MATCH (n) RETURN n", R"(
Projection n
  Filter id(__recheck_n_0) = id(n)
    CartesianProduct
      AllNodesScan n
      AllNodesScan __recheck_n_0
)"},
      {"MATCH (n) MATCH (n)-->(m) RETURN m", R"(
Projection m
  Expand(All) (n)-[__anon_rel_0]->(m)
    AllNodesScan n
)"},
      {"MATCH (a {name: 'x', age: 3}) RETURN a", R"(
Projection a
  Filter a.name = 'x' AND a.age = 3
    AllNodesScan a
)"},
      {"MATCH (b) MATCH (a {name: 'x', age: b.age}) RETURN a", R"(
Projection a
  Filter a.age = b.age
    CartesianProduct
      AllNodesScan b
      Filter a.name = 'x'
        AllNodesScan a
)"},
      {"MATCH (a:A:B:C) RETURN a", R"(
Projection a
  Filter a:C
    Filter a:B
      AllNodesScan a:A
)"},
      {"MATCH (a) MATCH (a:A:B:C {k: 1})-->(x) RETURN x", R"(
Projection x
  Expand(All) (a)-[__anon_rel_0]->(x)
    Filter a.k = 1
      Filter a:C
        Filter a:B
          Filter a:A
            AllNodesScan a
)"},
      {"MATCH (a)<-[r:T]-(b) RETURN a", R"(
Projection a
  Expand(Into) (a)<-[r:T]-(b)
    AllNodesScan a
)"},
      {"MATCH (a)-[r]-(b) RETURN a", R"(
Projection a
  Expand(Both) (a)-[r]-(b)
    AllNodesScan a
)"},
      {"MATCH (a)-[r1]->(b)-[r2]->(c) RETURN a", R"(
Projection a
  Expand(All) (b)-[r2]->(c) bound_rels=[r1]
    Expand(All) (a)-[r1]->(b)
      AllNodesScan a
)"},
      {"MATCH (a)-[*2..5 {w: 1, v: 2}]->(b) RETURN a", R"(
Projection a
  Filter all(__hop_2 IN __anon_rel_0 WHERE __hop_2.v = 2)
    Filter all(__hop_1 IN __anon_rel_0 WHERE __hop_1.w = 1)
      Expand(All) (a)-[__anon_rel_0*2..5]->(b)
        AllNodesScan a
)"},
      {"MATCH (a)-->(b)-->(a) RETURN a", R"(
Projection a
  Expand(All) (b)-[__anon_rel_1]->(a) bound_rels=[__anon_rel_0]
    Expand(All) (a)-[__anon_rel_0]->(b)
      AllNodesScan a
)"},
      {"MATCH ()-[r]->() MATCH (a)-[r]->(b) RETURN a", R"(
Projection a
  Filter id(__recheck_r_2) = id(r)
    CartesianProduct
      Expand(All) (__anon_0)-[r]->(__anon_1)
        AllNodesScan __anon_0
      Expand(All) (a)-[__recheck_r_2]->(b)
        AllNodesScan a
)"},
      {"MATCH (m) MATCH (a)-->(m) RETURN a", R"(
Projection a
  Filter id(__recheck_m_1) = id(m)
    CartesianProduct
      AllNodesScan m
      Expand(All) (a)-[__anon_rel_0]->(__recheck_m_1)
        AllNodesScan a
)"},
      {"MATCH (a), (m) MATCH (a)-->(m) RETURN a", R"(
Projection a
  Expand(All) (a)-[__anon_rel_0]->(m)
    Filter m IS NOT NULL
      CartesianProduct
        AllNodesScan a
        AllNodesScan m
)"},
      {"MATCH ()-[r*]->() MATCH (a)-[r*]->(b) RETURN a", R"(
Projection a
  BindPathEndpoints (a)-[r]->(b)
    Expand(All) (__anon_0)-[r*]->(__anon_1)
      AllNodesScan __anon_0
)"},
      {"MATCH ()-[r*]->() MATCH p = (a)-[r*]->(b) RETURN p", R"(
Projection p
  BindPath p nodes=[a, b] rels=[r]
    BindPathEndpoints (a)-[r]->(b)
      Expand(All) (__anon_0)-[r*]->(__anon_1)
        AllNodesScan __anon_0
)"},
      {"MATCH (x)-[r*]->() MATCH (x)-->(a)-[r*]->(b) RETURN a", R"(
Projection a
  Filter __all_different(__anon_rel_1, r)
    BindPathEndpoints (a)-[r]->(b)
      Expand(All) (x)-[__anon_rel_1]->(a)
        Expand(All) (x)-[r*]->(__anon_0)
          AllNodesScan x
)"},
      {"MATCH p = (a)-[r:T {w: 1}]->(b:L:M {v: a.v}) RETURN p", R"(
Projection p
  Filter b.v = a.v
    BindPath p nodes=[a, b] rels=[r]
      Filter b:M
        Filter b:L
          Filter r.w = 1
            Expand(All) (a)-[r:T]->(b)
              AllNodesScan a
)"},
  };
  // A relationship list bound earlier, as in "[r*]" used twice, is not expanded again:
  // BindPathEndpoints takes the nodes a and b from the list already in the row. A single bound
  // relationship is expanded under a recheck name and compared by id. All generated names share
  // one counter, so after __anon_0 and __anon_1 that name is __recheck_r_2, and a two-entry map on
  // "[*2..5]" uses __hop_1 and __hop_2 after __anon_rel_0.
  expect_plans(cases);
}

// An index serves only a start node that is not bound yet, and only through its first label:
// "(a:Other:Person {name: 'x'})" scans Other although Person(name) is indexed. A literal or a
// parameter gives a NodeIndexScan, a leaf that needs no input. A key computed from the row gives a
// NodeIndexSeek, which has the plan producing that row below it.
TEST(PatternChainTest, IndexStarts) {
  IndexCatalog catalog;
  catalog.insert("Person", "name");
  // Once the index has answered an entry, no Filter repeats it; the remaining entries are still
  // tested above the scan, as with a.age = 3.
  const Case indexed[] = {
      {"MATCH (a:Person {name: 'x'})-[:KNOWS]->(b:Person) RETURN b", R"(
Projection b
  Filter b:Person
    Expand(All) (a)-[__anon_rel_0:KNOWS]->(b)
      NodeIndexScan a:Person(name) = 'x'
)"},
      {"MATCH (a:Person {name: $n}) RETURN a", R"(
Projection a
  NodeIndexScan a:Person(name) = $n
)"},
      {"MATCH (b) MATCH (a:Person {age: 3, name: 'x', friend: b.name, name: 'z'}) RETURN a", R"(
Projection a
  Filter a.friend = b.name
    CartesianProduct
      AllNodesScan b
      Filter a.age = 3
        NodeIndexScan a:Person(name) = 'x'
)"},
      // A lone node whose key comes from the row: looked up per row.
      {"MATCH (b) MATCH (a:Person {name: b.name}) RETURN a", R"(
Projection a
  NodeIndexSeek a:Person(name) = b.name
    AllNodesScan b
)"},
      {"UNWIND [1] AS r MATCH (a:Person {name: toString(r + 1)}), (c:Person {name: a.name}) RETURN c", R"(
Projection c
  NodeIndexSeek c:Person(name) = a.name
    NodeIndexSeek a:Person(name) = tostring(r + 1)
      Unwind [1] AS r
        EmptyRow
)"},
      // Hops, more entries or labels, a value drawn anew per call, or a
      // name the part binds itself keep the product and the filter.
      {"MATCH (b) MATCH (a:Person {name: b.name})-->(b) RETURN a", R"(
Projection a
  Filter a.name = b.name
    Filter id(__recheck_b_1) = id(b)
      CartesianProduct
        AllNodesScan b
        Expand(All) (a)-[__anon_rel_0]->(__recheck_b_1)
          AllNodesScan a:Person
)"},
      {"MATCH (b) MATCH (a:Person {name: b.name, age: 1}) RETURN a", R"(
Projection a
  Filter a.name = b.name
    CartesianProduct
      AllNodesScan b
      Filter a.age = 1
        AllNodesScan a:Person
)"},
      {"MATCH (b) MATCH (a:Person {name: toString(rand())}) RETURN a", R"(
Projection a
  CartesianProduct
    AllNodesScan b
    Filter a.name = tostring(rand())
      AllNodesScan a:Person
)"},
      {"MATCH (b) MATCH (a:Person {name: toString(datetime.realtime())}) RETURN a", R"(
Projection a
  CartesianProduct
    AllNodesScan b
    Filter a.name = tostring(`datetime.realtime`())
      AllNodesScan a:Person
)"},
      {"MATCH (a:Other:Person {name: 'x'}) RETURN a", R"(
Projection a
  Filter a:Person
    Filter a.name = 'x'
      AllNodesScan a:Other
)"},
      {"MATCH (a {name: 'x'}) RETURN a", R"(
Projection a
  Filter a.name = 'x'
    AllNodesScan a
)"},
      {"MATCH (a) MATCH (a:Person {name: 'x'})-->(b) RETURN b", R"(
Projection b
  Expand(All) (a)-[__anon_rel_0]->(b)
    Filter a.name = 'x'
      Filter a:Person
        AllNodesScan a
)"},
      // An optional pattern starts from the index as a MATCH does, and
      // looks a key from the row up per row.
      {"MATCH (b) OPTIONAL MATCH (a:Person {name: 'x'}) RETURN a", R"(
Projection a
  OptionalExpand optional_variables=[a]
    AllNodesScan b
    NodeIndexScan a:Person(name) = 'x'
)"},
      {"MATCH (b) OPTIONAL MATCH (a:Person {name: b.name}) RETURN a", R"(
Projection a
  OptionalExpand optional_variables=[a]
    AllNodesScan b
    NodeIndexSeek a:Person(name) = b.name
      EmptyRow
)"},
  };
  // The check that follows plans the first of these queries again without the catalog, so the two
  // expected texts differ only in what the index changes.
  expect_plans(indexed, catalog);

  // Without the catalog entry the start is a label scan and a filter.
  EXPECT_EQ(plan_text("MATCH (a:Person {name: 'x'})-[:KNOWS]->(b:Person) RETURN b"), R"(Projection b
  Filter b:Person
    Expand(All) (a)-[__anon_rel_0:KNOWS]->(b)
      Filter a.name = 'x'
        AllNodesScan a:Person
)");
}

// A property map that is a parameter adds no predicate.
TEST(PatternChainTest, ParameterMapAddsNothing) {
  // The part is built by hand because the test needs the whole ChainPlan, of which a printed query
  // plan shows only the tree.
  ast::PatternPart part;
  part.element.node = ast::NodePattern{"n", {"L"}, ast::Expr::Parameter{"props"}};
  ChainPlan chain = plan_pattern_chain(part, NameSet(), IndexCatalog());
  // The label still reaches the scan, and no Filter stands above it.
  EXPECT_EQ(chain.plan, LogicalPlan(LogicalPlan::AllNodesScan{"n", "L"}));
  // No names were bound beforehand, so the chain starts from its own scan, has nothing to recheck
  // and leaves no predicate for later.
  EXPECT_FALSE(chain.anchored);
  EXPECT_TRUE(chain.rechecks.empty());
  EXPECT_TRUE(chain.deferred_predicates.empty());
}

// A map of many entries becomes one conjunction that every later walk (the
// printer, copies, releases) gets through without exhausting the stack.
TEST(PatternChainTest, HugePropertyMaps) {
  // The query reads "{k0: 0, k1: 1, ...}" up to k19999, so that each entry can be recognised in
  // the printed text by its number.
  std::string query = "MATCH (n {";
  for (int i = 0; i < 20000; ++i)
    query += (i > 0 ? ", k" : "k") + std::to_string(i) + ": " + std::to_string(i);
  query += "}) RETURN n";
  auto plan = testing::plan_query(query);
  ASSERT_TRUE(plan);
  const std::string text = print_plan(*plan);
  EXPECT_TRUE(text.starts_with("Projection n\n  Filter n.k0 = 0 AND n.k1 = 1 AND ")) << text.substr(0, 200);
  // The few closing parentheses after the last entry show that it lies only a few groups deep. A
  // conjunction nested entry by entry to the right would end in thousands of them.
  EXPECT_TRUE(text.ends_with(" AND n.k19999 = 19999))))))))))\n    AllNodesScan n\n"))
      << text.substr(text.size() - 200);
}

// Every generated name takes the next number of one counter, so planning the
// same query twice gives other names.
TEST(PatternChainTest, GeneratedNamesAreNeverReused) {
  // Reading the counter also uses up a number, so the names of the plans below start after this
  // one.
  const uint64_t before = next_generated_number();
  const std::string first = plan_text("MATCH ()-->() RETURN 1 AS x");
  auto a = testing::plan_query("MATCH ()-->() RETURN 1 AS x");
  auto b = testing::plan_query("MATCH ()-->() RETURN 1 AS x");
  ASSERT_TRUE(a && b);
  // The two plans have the same shape and differ only in their generated numbers; made relative,
  // their texts must agree.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(testing::relative_names(print_plan(*a)), testing::relative_names(print_plan(*b)));
  EXPECT_EQ(first, testing::relative_names(print_plan(*a)));
  // Each plan of "()-->()" takes three names, two for the nodes and one for the relationship, so
  // three plans take nine. If before is 10, they use 11 to 19 and the next number is at least 20,
  // which is greater than 10 + 9.
  EXPECT_GT(next_generated_number(), before + 9);
}

}  // namespace
}  // namespace cypher::planner::tests::pattern_chain_test

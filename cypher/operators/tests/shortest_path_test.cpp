/*
 * Checks the search for paths between two nodes at two levels: operators built from plans, and
 * search functions called directly on a graph. Many plans feed in every pair of nodes, equal ones
 * included. The unweighted search is held against an enumeration of paths on small random graphs,
 * then tried on a diamond, a long chain and a grid under a memory budget. The weighted one is
 * checked for least cost, refused weights and the choice between equal costs. Row slots keep one
 * order throughout: a, b, p, r, and c for the cost.
 */
#include "cypher/operators/path/shortest_path.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/platform/sanitizers.h"
#include "cypher/frame/query_context.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/path/weighted_shortest_path.h"
#include "cypher/operators/tests/operator_fixture.h"
#include "cypher/operators/var_length_paths.h"

namespace cypher::operators::path::tests::shortest_path_test {
namespace {

using namespace operators::testing;
using core::graph::Direction;
using core::graph::GraphStore;
using planner::LogicalPlan;
using planner::PlanBox;

// Every pair of nodes as rows (a, b): a product of two scans.
LogicalPlan pairs_plan() {
  // For n nodes this gives n * n rows, among them each node paired with itself, so expected counts
  // have to include zero-length paths where the bounds admit them.
  return LogicalPlan::CartesianProduct{PlanBox(LogicalPlan::AllNodesScan{"a", std::nullopt}),
                                       PlanBox(LogicalPlan::AllNodesScan{"b", std::nullopt})};
}

// The path value goes to p and its list of relationships to r. all chooses between one path for a
// pair and every path of the least length.
LogicalPlan shortest(Direction d, std::vector<std::string> types, uint64_t min, uint64_t max, bool all) {
  return LogicalPlan::ShortestPath{"a", "b", std::move(types),     ast_direction(d), min, max, "p",
                                   "r", all, PlanBox(pairs_plan())};
}

using Ids = std::vector<uint64_t>;

// The reference: the paths from s to e that use no relationship twice, of
// length lo to hi, of the least length found.
std::vector<Ids> reference(const GraphStore& g, NodeId s, NodeId e, Direction d,
                           const std::vector<std::string>& types, uint64_t min, uint64_t max) {
  // A node reaches itself only by the empty path, and only if min is 0; a cycle back to the start
  // does not count.
  if (s == e) return min == 0 ? std::vector<Ids>{Ids{}} : std::vector<Ids>{};
  // The enumeration stops at length 8 even where max is far higher, as the number of paths grows
  // fast with length. The comparison therefore relies on graphs small enough that no expected
  // answer is longer than that.
  const uint64_t cap = std::min<uint64_t>(max, 8);
  auto paths = operators::var_length_paths(g, s, d, types, std::max<uint64_t>(min, 1), cap);
  EXPECT_TRUE(paths.has_value());
  std::vector<Ids> best;
  size_t best_len = SIZE_MAX;
  for (const auto& p : *paths) {
    // The best length starts at SIZE_MAX, so the first path that ends at e is accepted. A strictly
    // shorter one clears the list and an equal one joins it: lengths 3, 2, 2, 3 leave the two of
    // length 2.
    if (p.end != e || p.relationships.size() > best_len) continue;
    if (p.relationships.size() < best_len) best.clear();
    best_len = p.relationships.size();
    Ids ids;
    for (const auto& r : p.relationships) ids.push_back(r.edge.value);
    best.push_back(ids);
  }
  // Sorted so that the result compares as a set, whatever order the enumeration found the paths
  // in.
  std::sort(best.begin(), best.end());
  return best;
}

// Slot 3 is r in the layouts used here. The value is kept in a local variable so that the loop
// does not walk the elements of a temporary.
Ids rel_ids(const frame::Frame& row) {
  Ids out;
  const CypherValue list = row[3].to_value();
  for (const CypherValue& r : list.as_list()) out.push_back(r.as_edge_ref().id.value);
  return out;
}

// Both operators against the enumeration of paths, on random graphs: the
// one path is one of the shortest, the set of all is exactly theirs, and
// the path value walks from the start node along its relationships.
TEST(ShortestPath, AgreesWithTheEnumerationOfPathsOnRandomGraphs) {
  const ExecContext ctx = layout_of({"a", "b", "p", "r"});
  // Counts the paths compared, so the test cannot pass on graphs that hold hardly any.
  size_t found = 0;
  // The sanitized suite looks for memory faults on fewer graphs; the
  // optimised one compares them all.
  const uint32_t graphs = core::platform::kSanitized ? 10 : 25;
  for (uint32_t seed = 1; seed <= graphs; ++seed) {
    // Each graph depends only on its seed, so the seed in a failure message is enough to build the
    // same graph again.
    std::mt19937 rng(seed);
    GraphStore g;
    random_graph(g, rng, 7, 12);
    for (Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
      // An empty list admits relationships of any type.
      for (const std::vector<std::string>& types :
           {std::vector<std::string>{}, std::vector<std::string>{"T"}}) {
        // The bounds cover an open upper end, zero-length paths with {0, 3}, direct neighbours
        // alone with {1, 1}, and lower bounds of 2 and 3, where a pair that is closer needs a
        // longer path to count.
        for (auto [min, max] :
             {std::pair<uint64_t, uint64_t>{1, 4294967295}, {0, 3}, {2, 4294967295}, {3, 5}, {1, 1}}) {
          for (bool all : {false, true}) {
            const LogicalPlan plan = shortest(d, types, min, max, all);
            auto op = operators::build_operator(plan);
            const auto rows = drain(*op, g, ctx);
            std::map<std::pair<uint64_t, uint64_t>, std::vector<Ids>> got;
            for (const frame::Frame& row : rows) {
              const NodeId s = row[0].as_node_ref();
              const NodeId e = row[1].as_node_ref();
              got[{s.value, e.value}].push_back(rel_ids(row));
              // The path starts at s and ends at e.
              const CypherValue path = row[2].to_value();
              // Having one node more than relationships also means the node list is not empty,
              // which front() and back() below need; hence the ASSERT.
              ASSERT_EQ(path.as_path().nodes.size(), path.as_path().edges.size() + 1);
              EXPECT_EQ(path.as_path().nodes.front().as_node_ref(), s);
              EXPECT_EQ(path.as_path().nodes.back().as_node_ref(), e);
            }
            for (NodeId s : g.all_node_ids()) {
              for (NodeId e : g.all_node_ids()) {
                const std::vector<Ids> want = reference(g, s, e, d, types, min, max);
                // Indexing the map makes an empty list for a pair that gave no row, so missing
                // pairs are compared too. The copy leaves the map's own list unsorted.
                std::vector<Ids> have = got[{s.value, e.value}];
                std::sort(have.begin(), have.end());
                if (all) {
                  ASSERT_EQ(have, want) << "seed " << seed << " all " << s.value << "->" << e.value << " min "
                                        << min << " max " << max << " d " << static_cast<int>(d);
                } else {
                  // When several paths share the least length, any one of them is right, so the
                  // number of rows and membership are checked, not a particular path.
                  ASSERT_EQ(have.size(), want.empty() ? 0u : 1u)
                      << "seed " << seed << " " << s.value << "->" << e.value << " min " << min;
                  if (!have.empty()) {
                    EXPECT_TRUE(std::find(want.begin(), want.end(), have[0]) != want.end())
                        << "seed " << seed << " " << s.value << "->" << e.value;
                  }
                }
                found += have.size();
              }
            }
          }
        }
      }
    }
  }
  EXPECT_GT(found, 1000u);
}

TEST(ShortestPath, AllShortestPathsOfADiamondInDiscoveryOrder) {
  GraphStore g;
  const NodeId s = add_node(g, {});
  const NodeId a = add_node(g, {});
  const NodeId b = add_node(g, {});
  const NodeId e = add_node(g, {});
  const EdgeId sa = add_edge(g, s, a, "T");
  const EdgeId sb = add_edge(g, s, b, "T");
  const EdgeId ae = add_edge(g, a, e, "T");
  const EdgeId be = add_edge(g, b, e, "T");
  auto paths =
      collect_all_shortest_paths(g, s, e, Direction::Outgoing, core::graph::EdgeTypeFilter(), 1, 4294967295);
  ASSERT_TRUE(paths.has_value());
  // Compared without sorting, so the order is part of the check: the path over a comes first, as
  // sa was added before sb.
  EXPECT_EQ(*paths, (std::vector<RelationshipPath>{{sa, ae}, {sb, be}}));
  // Closer than the lower bound and no longer path: nothing.
  auto none = collect_all_shortest_paths(g, s, e, Direction::Outgoing, core::graph::EdgeTypeFilter(), 3, 10);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// A chain of ten thousand relationships: both searches walk it without
// recursion.
TEST(ShortestPath, ATenThousandLevelChain) {
  GraphStore g;
  std::vector<NodeId> nodes = {add_node(g, {})};
  for (int i = 0; i < 10000; ++i) {
    nodes.push_back(add_node(g, {}));
    add_edge(g, nodes[nodes.size() - 2], nodes.back(), "T");
  }
  auto one = bidirectional_shortest_path(g, nodes.front(), nodes.back(), Direction::Both,
                                         core::graph::EdgeTypeFilter(), 4294967295);
  // The outer value says that the search ran without error, the inner one that it found a path.
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((*one)->size(), 10000u);
  auto all = collect_all_shortest_paths(g, nodes.front(), nodes.back(), Direction::Outgoing,
                                        core::graph::EdgeTypeFilter(), 1, 4294967295);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].size(), 10000u);
  // One less than the chain's length. The search still succeeds, and its answer is that there is
  // no path.
  auto bounded = bidirectional_shortest_path(g, nodes.front(), nodes.back(), Direction::Outgoing,
                                             core::graph::EdgeTypeFilter(), 9999);
  ASSERT_TRUE(bounded.has_value());
  EXPECT_FALSE(bounded->has_value());
}

// Corner to corner of a 7 by 7 grid there are 924 shortest paths. The
// search's paths, then the rows made of them, are charged to the query's
// budget: a budget short of the paths, or of the rows, stops it with the
// Memory kind; one that fits passes every path, and the charge goes back.
TEST(ShortestPath, AllShortestPathsChargeTheQueryBudget) {
  GraphStore g;
  constexpr size_t kSide = 7;
  std::vector<NodeId> grid;
  // Index 0 gets A and index 48 gets B, each used once, so the product of the two labelled scans
  // below is a single row.
  for (size_t i = 0; i < kSide * kSide; ++i)
    grid.push_back(add_node(g, {i == 0 ? "A" : i + 1 == kSide * kSide ? "B" : "C"}));
  for (size_t y = 0; y < kSide; ++y)
    for (size_t x = 0; x < kSide; ++x) {
      if (x + 1 < kSide) add_edge(g, grid[y * kSide + x], grid[y * kSide + x + 1], "GE");
      if (y + 1 < kSide) add_edge(g, grid[y * kSide + x], grid[(y + 1) * kSide + x], "GE");
    }
  const LogicalPlan corners = LogicalPlan::CartesianProduct{PlanBox(LogicalPlan::AllNodesScan{"a", "A"}),
                                                            PlanBox(LogicalPlan::AllNodesScan{"b", "B"})};
  const LogicalPlan plan = LogicalPlan::ShortestPath{
      "a", "b", {"GE"}, ast_direction(Direction::Both), 1, 4294967295, "p", "r", true, PlanBox(corners)};
  const ExecContext ctx = layout_of({"a", "b", "p", "r"});
  const auto all = drain(*operators::build_operator(plan), g, ctx);
  // Each shortest path takes 6 steps right and 6 down in some order, and 12! / (6! * 6!) = 924.
  ASSERT_EQ(all.size(), 924u);
  // The paths all have 12 relationships, so the size of the first row stands for the others.
  const uint64_t rows = all.size() * frame::row_bytes(all[0]);
  // The middle budget is one byte below what the rows alone come to; the last leaves as much again
  // for the paths of the search.
  for (const uint64_t budget : {uint64_t{64} << 10, rows - 1, 2 * rows}) {
    // Created outside the inner block, so its budget can still be read once the operator and the
    // scope are gone.
    auto context = std::make_shared<const frame::QueryContext>(ValueMap{}, std::nullopt, budget);
    {
      const frame::QueryContextScope scope(context);
      auto op = operators::build_operator(plan);
      auto first = op->next(g, ctx);
      if (budget < 2 * rows) {
        ASSERT_FALSE(first) << budget;
        EXPECT_EQ(first.error().kind(), QueryError::Kind::Memory);
        continue;
      }
      ASSERT_TRUE(first) << first.error().message();
      // One row has been handed out and 923 are still to come, so much of the charge must still be
      // held.
      EXPECT_GE(context->memory_budget().used(), rows / 2);
      const auto rest = operators::drain_rows(*op, g, ctx);
      ASSERT_TRUE(rest) << rest.error().message();
      EXPECT_EQ(rest->size(), 923u);
      // The operator still exists at this point, so the charge has to be given back as the rows
      // are drained and not by its destructor.
      EXPECT_EQ(context->memory_budget().used(), 0u);
    }
    EXPECT_EQ(context->memory_budget().used(), 0u);
  }
}

TEST(ShortestPath, SameNodeNullsAndUnknownTypes) {
  GraphStore g;
  const NodeId a = add_node(g, {});
  const NodeId b = add_node(g, {});
  add_edge(g, a, b, "T");
  add_edge(g, b, a, "T");
  const ExecContext ctx = layout_of({"a", "b", "p", "r"});
  // The plan is the lambda's own parameter, so it outlives the operator built from it.
  auto count = [&](LogicalPlan plan) { return drain(*operators::build_operator(plan), g, ctx).size(); };
  for (bool all : {false, true}) {
    // Pairs (a,a), (a,b), (b,a), (b,b); min 0 gives the two zero-length ones.
    EXPECT_EQ(count(shortest(Direction::Outgoing, {}, 0, 5, all)), 4u);
    // With min 1 the pairs (a,a) and (b,b) drop out although a -> b -> a leads back to a, which
    // leaves (a,b) and (b,a).
    EXPECT_EQ(count(shortest(Direction::Outgoing, {}, 1, 5, all)), 2u);
    EXPECT_EQ(count(shortest(Direction::Outgoing, {"Nope"}, 1, 5, all)), 0u);
    // A max below min admits no length; the result is empty and not an error.
    EXPECT_EQ(count(shortest(Direction::Outgoing, {}, 1, 0, all)), 0u);
  }
}

// The empty list stands for the relationship types, so none is excluded. The total cost goes to c,
// slot 4.
LogicalPlan weighted(Direction d, std::string weight) {
  return LogicalPlan::WeightedShortestPath{"a", "b", {},  ast_direction(d),     std::move(weight),
                                           "p", "r", "c", PlanBox(pairs_plan())};
}

TEST(WeightedShortestPath, LeastTotalWeightWithMixedNumbers) {
  GraphStore g;
  const NodeId s = add_node(g, {});
  const NodeId m = add_node(g, {});
  const NodeId e = add_node(g, {});
  add_edge(g, s, e, "T", PropertyMap({{"w", PropertyValue(int64_t{4})}}));
  const EdgeId sm = add_edge(g, s, m, "T", PropertyMap({{"w", PropertyValue(int64_t{2})}}));
  const EdgeId me = add_edge(g, m, e, "T", PropertyMap({{"w", PropertyValue(1.5)}}));
  add_edge(g, s, e, "T");  // no weight: never used
  const ExecContext ctx = layout_of({"a", "b", "p", "r", "c"});
  const auto rows =
      drain(*operators::build_operator(LogicalPlan(weighted(Direction::Outgoing, "w"))), g, ctx);
  // (s,s), (m,m), (e,e) at cost 0, (s,m), (m,e), (s,e).
  ASSERT_EQ(rows.size(), 6u);
  for (const frame::Frame& row : rows) {
    if (row[0].as_node_ref() == s && row[1].as_node_ref() == e) {
      // The direct relationship costs 4, the way over m costs 2 + 1.5 = 3.5, so the path with more
      // relationships wins. The integer and the float add up to a float.
      EXPECT_EQ(row[4].as_float(), 3.5);
      EXPECT_EQ(rel_ids(row), (Ids{sm.value, me.value}));
    }
    if (row[0].as_node_ref() == row[1].as_node_ref()) {
      // The cost is a float even where no weight was added.
      EXPECT_EQ(row[4].as_float(), 0.0);
    }
  }
}

TEST(WeightedShortestPath, RefusesWeightsThatAreNoFiniteNonNegativeNumber) {
  // Messages are compared whole. Negative infinity is reported as a negative weight, while
  // positive infinity and NaN get the text for values that are not numeric. The small weight has
  // to appear as -0.0000001, without an exponent.
  const std::pair<PropertyValue, std::string> cases[] = {
      {PropertyValue("heavy"), "type error: Weight property 'w' must be numeric"},
      {PropertyValue(int64_t{-1}), "semantic error: Negative edge weight -1 on property 'w'"},
      {PropertyValue(-0.5), "semantic error: Negative edge weight -0.5 on property 'w'"},
      {PropertyValue(-0.0000001), "semantic error: Negative edge weight -0.0000001 on property 'w'"},
      {PropertyValue(-std::numeric_limits<double>::infinity()),
       "semantic error: Negative edge weight -inf on property 'w'"},
      {PropertyValue(std::numeric_limits<double>::infinity()),
       "type error: Weight property 'w' must be numeric"},
      {PropertyValue(std::nan("")), "type error: Weight property 'w' must be numeric"},
  };
  const ExecContext ctx = layout_of({"a", "b", "p", "r", "c"});
  for (const auto& [w, message] : cases) {
    // A new graph for each case, so that the weight under test is the only one the search can
    // meet.
    GraphStore g;
    const NodeId s = add_node(g, {});
    const NodeId e = add_node(g, {});
    add_edge(g, s, e, "T", PropertyMap({{"w", w}}));
    const LogicalPlan plan = weighted(Direction::Outgoing, "w");
    auto op = operators::build_operator(plan);
    // The weight is refused while rows are drained, not when the operator is built. One bad
    // relationship fails the whole query, the zero-cost pairs of a node with itself included.
    auto rows = operators::drain_rows(*op, g, ctx);
    ASSERT_FALSE(rows.has_value()) << message;
    EXPECT_EQ(rows.error().message(), message);
  }
  // -0.0 is no negative weight.
  GraphStore g;
  // C++ does not fix which of the two add_node calls runs first; the row count is the same either
  // way.
  add_edge(g, add_node(g, {}), add_node(g, {}), "T", PropertyMap({{"w", PropertyValue(-0.0)}}));
  const LogicalPlan plan = weighted(Direction::Outgoing, "w");
  auto op = operators::build_operator(plan);
  // Three rows: each node to itself, and the one pair the relationship joins.
  EXPECT_EQ(drain(*op, g, ctx).size(), 3u);
}

// Equal total costs: the end node keeps the first path that reached it at
// that cost, and nodes of equal cost leave the heap by increasing id.
TEST(WeightedShortestPath, TiesBreakByNodeId) {
  GraphStore g;
  const NodeId s = add_node(g, {});
  const NodeId x = add_node(g, {});
  const NodeId y = add_node(g, {});
  const NodeId e = add_node(g, {});
  // Both routes cost 2; y is listed first from s, x has the smaller id.
  add_edge(g, s, y, "T", PropertyMap({{"w", PropertyValue(int64_t{1})}}));
  const EdgeId sx = add_edge(g, s, x, "T", PropertyMap({{"w", PropertyValue(int64_t{1})}}));
  add_edge(g, y, e, "T", PropertyMap({{"w", PropertyValue(int64_t{1})}}));
  const EdgeId xe = add_edge(g, x, e, "T", PropertyMap({{"w", PropertyValue(int64_t{1})}}));
  const ExecContext ctx = layout_of({"a", "b", "p", "r", "c"});
  for (const frame::Frame& row :
       drain(*operators::build_operator(LogicalPlan(weighted(Direction::Outgoing, "w"))), g, ctx))
    if (row[0].as_node_ref() == s && row[1].as_node_ref() == e) {
      // After s, both x and y wait at cost 1. x leaves the heap first and reaches e at cost 2; y
      // then offers 2 as well, which is no improvement, so the path over x stays.
      EXPECT_EQ(rel_ids(row), (Ids{sx.value, xe.value}));
    }
}

}  // namespace
}  // namespace cypher::operators::path::tests::shortest_path_test

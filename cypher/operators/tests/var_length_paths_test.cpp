#include "cypher/operators/var_length_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cypher/frame/query_context.h"
#include "cypher/row_interpreter/tests/small_graph.h"

namespace cypher::operators::tests::var_length_paths_test {
namespace {

using core::EdgeId;
using core::NodeId;
using core::graph::Direction;
using row_interpreter::testing::SmallGraph;

// Each path as its relationship ids, in result order.
std::vector<std::vector<EdgeId>> edges_of(const std::vector<VarLengthMatch>& paths) {
  std::vector<std::vector<EdgeId>> out;
  for (const VarLengthMatch& p : paths) {
    std::vector<EdgeId> ids;
    for (const auto& step : p.relationships) ids.push_back(step.edge);
    out.push_back(ids);
  }
  return out;
}

std::vector<VarLengthMatch> expand(const SmallGraph& g, NodeId start, uint64_t min, uint64_t max,
                                   Direction dir = Direction::Outgoing, std::vector<std::string> types = {}) {
  auto paths = var_length_paths(g.store, start, dir, types, min, max);
  EXPECT_TRUE(paths.has_value()) << (paths ? "" : paths.error().message());
  return paths ? std::move(*paths) : std::vector<VarLengthMatch>{};
}

TEST(VarLengthMatchTest, BoundsAndTheZeroLengthPath) {
  SmallGraph g;
  const NodeId lone = g.node();
  const auto c = g.chain(4);

  // min 0: the zero-length path comes first, also without relationships.
  auto zero = expand(g, lone, 0, 3);
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0].end, lone);
  EXPECT_TRUE(zero[0].relationships.empty());

  EXPECT_TRUE(expand(g, c[0], 3, 2).empty());             // min > max
  EXPECT_EQ(edges_of(expand(g, c[0], 0, 0)).size(), 1u);  // max 0: only the start
  EXPECT_EQ(expand(g, c[0], 2, 2).at(0).end, c[2]);       // exactly two hops
  EXPECT_EQ(expand(g, c[0], 1, 10).size(), 3u);           // the chain ends after 3
  EXPECT_EQ(expand(g, c[3], 1, 10, Direction::Incoming).size(), 3u);

  // A node the graph does not hold: an error once the graph is read.
  const NodeId missing{999};
  EXPECT_FALSE(var_length_paths(g.store, missing, Direction::Outgoing, {}, 1, 2).has_value());
  auto only_start = expand(g, missing, 0, 0);
  ASSERT_EQ(only_start.size(), 1u);
  EXPECT_EQ(only_start[0].end, missing);
}

TEST(VarLengthMatchTest, EachRelationshipOncePerPath) {
  SmallGraph g;
  // Triangle a->b->c->a, a self-loop on d, and two parallel relationships e->f.
  const NodeId a = g.node(), b = g.node(), c = g.node(), d = g.node(), e = g.node(), f = g.node();
  const EdgeId ab = g.edge(a, b), bc = g.edge(b, c), ca = g.edge(c, a);
  const EdgeId loop = g.edge(d, d);
  const EdgeId ef1 = g.edge(e, f), ef2 = g.edge(e, f);

  auto triangle = expand(g, a, 1, 5);
  EXPECT_EQ(edges_of(triangle), (std::vector<std::vector<EdgeId>>{{ab}, {ab, bc}, {ab, bc, ca}}));
  EXPECT_EQ(triangle.back().end, a);  // back at the start, and no fourth step

  EXPECT_EQ(edges_of(expand(g, d, 1, 5)), (std::vector<std::vector<EdgeId>>{{loop}}));
  // Both directions report a loop twice, and a type named twice reports
  // its relationships twice: each is still one path, not two alike.
  EXPECT_EQ(edges_of(expand(g, d, 1, 5, Direction::Both)), (std::vector<std::vector<EdgeId>>{{loop}}));
  EXPECT_EQ(edges_of(expand(g, e, 1, 2, Direction::Outgoing, {"T", "T"})),
            (std::vector<std::vector<EdgeId>>{{ef2}, {ef1}}));

  // Parallel relationships are two paths, the last reported explored first.
  EXPECT_EQ(edges_of(expand(g, e, 1, 1)), (std::vector<std::vector<EdgeId>>{{ef2}, {ef1}}));
}

TEST(VarLengthMatchTest, DepthFirstPreOrderAndTypeOrder) {
  SmallGraph g;
  //   r -A-> x -A-> y
  //   r -B-> z
  const NodeId r = g.node(), x = g.node(), y = g.node(), z = g.node();
  const EdgeId rx = g.edge(r, x, "A"), xy = g.edge(x, y, "A"), rz = g.edge(r, z, "B");

  // Every type: r's relationships reported rx then rz, so rz is explored
  // first; a path comes before its extensions.
  EXPECT_EQ(edges_of(expand(g, r, 1, 3)), (std::vector<std::vector<EdgeId>>{{rz}, {rx}, {rx, xy}}));
  // Type names in turn: the second name's relationships are explored first.
  EXPECT_EQ(edges_of(expand(g, r, 1, 3, Direction::Outgoing, {"B", "A"})),
            (std::vector<std::vector<EdgeId>>{{rx}, {rx, xy}, {rz}}));
  EXPECT_EQ(edges_of(expand(g, r, 1, 3, Direction::Outgoing, {"A"})),
            (std::vector<std::vector<EdgeId>>{{rx}, {rx, xy}}));
  EXPECT_TRUE(expand(g, r, 1, 3, Direction::Outgoing, {"NOPE"}).empty());

  // Steps keep the relationship's own direction when followed backwards.
  auto back = expand(g, y, 2, 2, Direction::Incoming);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].relationships[1].start, r);
  EXPECT_EQ(back[0].relationships[1].end, x);
  EXPECT_EQ(back[0].end, r);
}

TEST(VarLengthMatchTest, LongChainAndDeadline) {
  SmallGraph g;
  const auto c = g.chain(10001);
  auto whole = expand(g, c[0], 10000, 10000);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].end, c[10000]);
  EXPECT_EQ(whole[0].relationships.size(), 10000u);

  // A query whose deadline has passed stops the walk with its timeout.
  auto context = std::make_shared<frame::QueryContext>(ValueMap{}, uint64_t{0});
  frame::QueryContextScope scope(context);
  auto timed_out = var_length_paths(g.store, c[0], Direction::Outgoing, {}, 10000, 10000);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), frame::query_timeout_error().kind());
}

TEST(VarLengthPaths, WhatTheWalkHoldsIsChargedToTheQuery) {
  SmallGraph g;
  // Five nodes, each joined to every other both ways: paths of up to six
  // relationships number in the thousands.
  std::vector<NodeId> n;
  for (int i = 0; i < 5; ++i) n.push_back(g.node());
  for (NodeId a : n)
    for (NodeId b : n)
      if (a != b) g.edge(a, b);
  const size_t all = expand(g, n[0], 1, 6).size();
  EXPECT_GT(all, 2000u);

  auto context = std::make_shared<frame::QueryContext>(ValueMap{}, std::nullopt, uint64_t{64} << 10);
  frame::QueryContextScope scope(context);
  auto refused = var_length_paths(g.store, n[0], Direction::Outgoing, {}, 1, 6);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QueryError::Kind::Memory);
  EXPECT_EQ(context->memory_budget().used(), 0u);  // given back on the way out
  // A shallower walk fits the same budget.
  EXPECT_TRUE(var_length_paths(g.store, n[0], Direction::Outgoing, {}, 1, 1).has_value());
}

}  // namespace
}  // namespace cypher::operators::tests::var_length_paths_test

#include "cypher/row_interpreter/var_length_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cypher/frame/query_context.h"
#include "cypher/row_interpreter/tests/small_graph.h"

namespace cypher::row_interpreter {
namespace {

using core::EdgeId;
using core::NodeId;
using core::graph::Direction;
using testing::SmallGraph;

// Each path as its relationship ids, in result order.
std::vector<std::vector<EdgeId>> edges_of(const std::vector<VarLengthPath>& paths) {
  std::vector<std::vector<EdgeId>> out;
  for (const VarLengthPath& p : paths) {
    std::vector<EdgeId> ids;
    for (const auto& step : p.steps) ids.push_back(step.edge);
    out.push_back(ids);
  }
  return out;
}

std::vector<VarLengthPath> expand(const SmallGraph& g, NodeId start, uint64_t min, uint64_t max,
                                  Direction dir = Direction::Outgoing, std::vector<std::string> types = {}) {
  auto paths = expand_var_length(g.store, start, dir, types, min, max);
  EXPECT_TRUE(paths.has_value()) << (paths ? "" : paths.error().message());
  return paths ? std::move(*paths) : std::vector<VarLengthPath>{};
}

TEST(VarLengthPathTest, BoundsAndTheZeroLengthPath) {
  SmallGraph g;
  const NodeId lone = g.node();
  const auto c = g.chain(4);

  // min 0: the zero-length path comes first, also without relationships.
  auto zero = expand(g, lone, 0, 3);
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0].end, lone);
  EXPECT_TRUE(zero[0].steps.empty());

  EXPECT_TRUE(expand(g, c[0], 3, 2).empty());             // min > max
  EXPECT_EQ(edges_of(expand(g, c[0], 0, 0)).size(), 1u);  // max 0: only the start
  EXPECT_EQ(expand(g, c[0], 2, 2).at(0).end, c[2]);       // exactly two hops
  EXPECT_EQ(expand(g, c[0], 1, 10).size(), 3u);           // the chain ends after 3
  EXPECT_EQ(expand(g, c[3], 1, 10, Direction::Incoming).size(), 3u);

  // A node the graph does not hold: an error once the graph is read.
  const NodeId missing{999};
  EXPECT_FALSE(expand_var_length(g.store, missing, Direction::Outgoing, {}, 1, 2).has_value());
  auto only_start = expand(g, missing, 0, 0);
  ASSERT_EQ(only_start.size(), 1u);
  EXPECT_EQ(only_start[0].end, missing);
}

TEST(VarLengthPathTest, EachRelationshipOncePerPath) {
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
  // Both directions report a loop twice; it is still taken once per path.
  EXPECT_EQ(edges_of(expand(g, d, 1, 5, Direction::Both)),
            (std::vector<std::vector<EdgeId>>{{loop}, {loop}}));

  // Parallel relationships are two paths, the last reported explored first.
  EXPECT_EQ(edges_of(expand(g, e, 1, 1)), (std::vector<std::vector<EdgeId>>{{ef2}, {ef1}}));
}

TEST(VarLengthPathTest, DepthFirstPreOrderAndTypeOrder) {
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
  EXPECT_EQ(back[0].steps[1].start, r);
  EXPECT_EQ(back[0].steps[1].end, x);
  EXPECT_EQ(back[0].end, r);
}

TEST(VarLengthPathTest, LongChainAndDeadline) {
  SmallGraph g;
  const auto c = g.chain(10001);
  auto whole = expand(g, c[0], 10000, 10000);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].end, c[10000]);
  EXPECT_EQ(whole[0].steps.size(), 10000u);

  // A query whose deadline has passed stops the walk with its timeout.
  auto context = std::make_shared<frame::QueryContext>(ValueMap{}, uint64_t{0});
  frame::QueryContextScope scope(context);
  auto timed_out = expand_var_length(g.store, c[0], Direction::Outgoing, {}, 10000, 10000);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), frame::query_timeout_error().kind());
}

}  // namespace
}  // namespace cypher::row_interpreter

#include "core/graph/adjacency.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace core::graph {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

std::vector<uint32_t> edges_of(const Adjacency& adj, uint64_t node) {
  std::vector<uint32_t> out;
  for (const AdjacencyEntry& e : adj.slice(NodeId{node})) out.push_back(e.edge);
  return out;
}

// Node 0: edges 10, 11; node 1: none; node 2: edge 12.
Adjacency loaded() {
  return Adjacency({{0, 2}, {2, 0}, {2, 1}}, {{10, 1, 7}, {11, 2, 7}, {12, 0, 8}});
}

TEST(Adjacency, PackedListsAndNodesPastTheBuild) {
  const Adjacency adj = loaded();
  EXPECT_THAT(edges_of(adj, 0), ElementsAre(10, 11));
  EXPECT_THAT(edges_of(adj, 1), IsEmpty());
  EXPECT_THAT(edges_of(adj, 2), ElementsAre(12));
  EXPECT_EQ(adj.degree(NodeId{0}), 2u);
  EXPECT_EQ(adj.degree(NodeId{9}), 0u);  // created after the build
  EXPECT_THAT(edges_of(adj, 9), IsEmpty());
  EXPECT_FALSE(adj.overflow().has_value());
}

TEST(Adjacency, FirstChangeCopiesOnlyThatNodesList) {
  Adjacency adj = loaded();
  adj.push(NodeId{0}, {13, 2, 7});
  EXPECT_THAT(edges_of(adj, 0), ElementsAre(10, 11, 13));
  EXPECT_EQ(adj.overflow()->size(), 1u);
  EXPECT_THAT(edges_of(adj, 2), ElementsAre(12));  // still packed

  adj.push(NodeId{9}, {14, 0, 7});  // a node with no packed range
  EXPECT_THAT(edges_of(adj, 9), ElementsAre(14));
  EXPECT_EQ(adj.slice(NodeId{9}).size(), adj.degree(NodeId{9}));

  // Lists grow to twice their capacity, at least four entries.
  EXPECT_EQ(adj.overflow()->at(9).capacity(), 4u);
  for (uint32_t e = 15; e < 19; ++e) adj.push(NodeId{9}, {e, 0, 7});
  EXPECT_EQ(adj.overflow()->at(9).capacity(), 8u);
}

TEST(Adjacency, RemoveEdgeDropsEveryEntryOfIt) {
  Adjacency adj;
  for (uint32_t e : {1, 2, 1, 3}) adj.push(NodeId{4}, {e, 5, 0});
  adj.remove_edge(NodeId{4}, EdgeId{1});
  EXPECT_THAT(edges_of(adj, 4), ElementsAre(2, 3));
  adj.remove_edge(NodeId{4}, EdgeId{99});
  EXPECT_THAT(edges_of(adj, 4), ElementsAre(2, 3));
}

TEST(Adjacency, EmptyOwnedListKeepsHidingThePackedRange) {
  Adjacency adj = loaded();
  adj.remove_edge(NodeId{2}, EdgeId{12});
  EXPECT_THAT(edges_of(adj, 2), IsEmpty());
  EXPECT_EQ(adj.degree(NodeId{2}), 0u);
  adj.clear_node(NodeId{2});
  ASSERT_TRUE(adj.overflow()->contains(2));
  EXPECT_THAT(edges_of(adj, 2), IsEmpty());

  // A node without a packed list drops its owned list.
  adj.push(NodeId{9}, {14, 0, 7});
  adj.remove_edge(NodeId{9}, EdgeId{14});
  adj.clear_node(NodeId{9});
  EXPECT_FALSE(adj.overflow()->contains(9));
}

TEST(Adjacency, PackKeepsEveryListInOrder) {
  Adjacency adj = loaded();
  adj.push(NodeId{1}, {20, 0, 1});
  adj.remove_edge(NodeId{0}, EdgeId{10});
  adj.push(NodeId{0}, {21, 3, 1});
  adj.push(NodeId{3}, {22, 0, 1});
  adj.pack(4);
  EXPECT_FALSE(adj.overflow().has_value());
  EXPECT_THAT(edges_of(adj, 0), ElementsAre(11, 21));
  EXPECT_THAT(edges_of(adj, 1), ElementsAre(20));
  EXPECT_THAT(edges_of(adj, 2), ElementsAre(12));
  EXPECT_THAT(edges_of(adj, 3), ElementsAre(22));
  EXPECT_EQ(adj.entries().size(), 5u);
}

}  // namespace
}  // namespace core::graph

#include "core/graph/adjacency.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace core::graph::tests::adjacency_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

std::vector<uint32_t> edges_of(const Adjacency& adj, uint64_t node) {
  std::vector<uint32_t> out;
  for (const AdjacencyEntry& e : adj.slice(NodeId{node})) out.push_back(e.edge);
  return out;
}

// Node 0: edges 10, 11; node 1: none; node 2: edge 12.
Adjacency loaded() { return Adjacency({{0, 2}, {2, 0}, {2, 1}}, {{10, 1, 7}, {11, 2, 7}, {12, 0, 8}}); }

TEST(Adjacency, PackedListsAndNodesPastTheTable) {
  const Adjacency adj = loaded();
  EXPECT_THAT(edges_of(adj, 0), ElementsAre(10, 11));
  EXPECT_THAT(edges_of(adj, 1), IsEmpty());
  EXPECT_THAT(edges_of(adj, 2), ElementsAre(12));
  EXPECT_EQ(adj.degree(NodeId{0}), 2u);
  EXPECT_EQ(adj.degree(NodeId{9}), 0u);  // created after the build
  EXPECT_THAT(edges_of(adj, 9), IsEmpty());
  EXPECT_EQ(adj.reserved(), 3u);
}

TEST(Adjacency, AFullListMovesToTheEndWithTwiceTheRoom) {
  Adjacency adj = loaded();
  adj.push(NodeId{0}, {13, 2, 7});
  EXPECT_THAT(edges_of(adj, 0), ElementsAre(10, 11, 13));
  EXPECT_EQ(adj.offsets()[0].start, 3u);
  EXPECT_EQ(adj.offsets()[0].capacity, 4u);
  EXPECT_EQ(adj.moved(), 1u);
  EXPECT_THAT(edges_of(adj, 2), ElementsAre(12));  // untouched

  // The list now ends the array: it grows where it is.
  adj.push(NodeId{0}, {14, 2, 7});
  adj.push(NodeId{0}, {15, 2, 7});
  EXPECT_EQ(adj.offsets()[0].start, 3u);
  EXPECT_EQ(adj.offsets()[0].capacity, 8u);
  EXPECT_EQ(adj.moved(), 1u);
  EXPECT_THAT(edges_of(adj, 0), ElementsAre(10, 11, 13, 14, 15));
}

TEST(Adjacency, NewNodesInRisingOrderStayInNodeOrder) {
  Adjacency adj = loaded();
  adj.cover(100);
  for (uint32_t n = 3; n < 100; ++n) adj.push(NodeId{n}, {n, 0, 1});
  EXPECT_EQ(adj.moved(), 0u);
  for (uint32_t e = 100; e < 104; ++e) adj.push(NodeId{3}, {e, 0, 1});  // past its room
  EXPECT_EQ(adj.moved(), 1u);
  adj.push(NodeId{1}, {104, 0, 1});  // below the last listed node
  EXPECT_EQ(adj.moved(), 2u);
}

TEST(Adjacency, SparseIdsUntilCovered) {
  Adjacency adj = loaded();
  adj.push(NodeId{9}, {14, 0, 7});  // past the table
  adj.push(NodeId{9}, {15, 0, 7});
  EXPECT_THAT(edges_of(adj, 9), ElementsAre(14, 15));
  EXPECT_EQ(adj.sparse().size(), 1u);
  adj.cover(10);
  EXPECT_TRUE(adj.sparse().empty());
  EXPECT_THAT(edges_of(adj, 9), ElementsAre(14, 15));
  EXPECT_EQ(adj.offsets().size(), 10u);
}

// A removal takes the relationship's one entry, keeping the order of the
// rest, and costs its distance from the nearer end of the list and the
// entries after it: taking the last entries first (a rollback) reads a few
// each, however long the list.
TEST(Adjacency, RemoveEdgeTakesItsEntryFromTheNearerEnd) {
  Adjacency adj;
  adj.cover(5);
  for (uint32_t e = 1; e <= 1000; ++e) adj.push(NodeId{4}, {e, 5, 0});
  for (uint32_t e = 1000; e > 10; --e) {
    const uint64_t before = adj.steps();
    EXPECT_EQ(adj.remove_edge(NodeId{4}, EdgeId{e}), std::optional<uint32_t>(e - 1));
    EXPECT_LE(adj.steps() - before, 2u) << e;
  }
  EXPECT_EQ(adj.remove_edge(NodeId{4}, EdgeId{2}), std::optional<uint32_t>(1));
  EXPECT_THAT(edges_of(adj, 4), ElementsAre(1, 3, 4, 5, 6, 7, 8, 9, 10));
  EXPECT_EQ(adj.remove_edge(NodeId{4}, EdgeId{99}), std::nullopt);
  EXPECT_THAT(edges_of(adj, 4), ElementsAre(1, 3, 4, 5, 6, 7, 8, 9, 10));
  for (uint32_t e : {1, 2, 3}) adj.push(NodeId{7}, {e, 5, 0});  // a sparse list
  EXPECT_EQ(adj.remove_edge(NodeId{7}, EdgeId{3}), std::optional<uint32_t>(2));
  EXPECT_EQ(adj.remove_edge(NodeId{7}, EdgeId{1}), std::optional<uint32_t>(0));
  EXPECT_THAT(edges_of(adj, 7), ElementsAre(2));
  EXPECT_EQ(adj.remove_edge(NodeId{8}, EdgeId{1}), std::nullopt);
}

TEST(Adjacency, ClearNodeReleasesItsRoom) {
  Adjacency adj = loaded();
  adj.remove_edge(NodeId{2}, EdgeId{12});
  EXPECT_THAT(edges_of(adj, 2), IsEmpty());
  adj.clear_node(NodeId{2});
  EXPECT_EQ(adj.reserved(), 2u);
  adj.push(NodeId{9}, {14, 0, 7});
  adj.clear_node(NodeId{9});
  EXPECT_TRUE(adj.sparse().empty());
}

TEST(Adjacency, PackKeepsEveryListInOrder) {
  for (const Adjacency::Room room : {Adjacency::Room::Tight, Adjacency::Room::Spare}) {
    Adjacency adj = loaded();
    adj.cover(4);
    adj.push(NodeId{1}, {20, 0, 1});
    adj.remove_edge(NodeId{0}, EdgeId{10});
    adj.push(NodeId{0}, {21, 3, 1});
    adj.push(NodeId{3}, {22, 0, 1});
    adj.pack(room);
    EXPECT_EQ(adj.moved(), 0u);
    EXPECT_THAT(edges_of(adj, 0), ElementsAre(11, 21));
    EXPECT_THAT(edges_of(adj, 1), ElementsAre(20));
    EXPECT_THAT(edges_of(adj, 2), ElementsAre(12));
    EXPECT_THAT(edges_of(adj, 3), ElementsAre(22));
    // Node order, each list in its room.
    for (uint64_t n = 1; n < 4; ++n) EXPECT_GE(adj.offsets()[n].start, adj.offsets()[n - 1].start);
    if (room == Adjacency::Room::Tight) {
      EXPECT_EQ(adj.entries().size(), 5u);
    } else {
      EXPECT_GT(adj.offsets()[0].capacity, adj.offsets()[0].count);
    }
  }
}

// Many random changes against a plain model: the lists stay right through
// every move and automatic pack, the array stays within about twice what
// the lists reserve, and few lists stay out of node order.
TEST(Adjacency, RandomWritesStayRightAndCompact) {
  constexpr uint64_t kNodes = 5000;
  Adjacency adj;
  adj.cover(kNodes);
  std::map<uint64_t, std::vector<uint32_t>> model;
  std::mt19937_64 rng(7);
  uint32_t next_edge = 0;
  for (int step = 0; step < 60000; ++step) {
    const uint64_t n = rng() % kNodes;
    if (rng() % 5 == 0 && !model[n].empty()) {
      const uint32_t e = model[n][rng() % model[n].size()];
      adj.remove_edge(NodeId{n}, EdgeId{e});
      std::erase(model[n], e);
    } else {
      adj.push(NodeId{n}, {next_edge, static_cast<uint32_t>(n), 0});
      model[n].push_back(next_edge++);
    }
  }
  for (const auto& [n, list] : model) ASSERT_EQ(edges_of(adj, n), list) << "node " << n;
  uint64_t reserved = 0;
  for (const AdjacencyRange& r : adj.offsets()) reserved += r.capacity;
  EXPECT_EQ(reserved, adj.reserved());
  EXPECT_LE(adj.entries().size(), 2 * adj.reserved() + 4096 * 4);
  EXPECT_LE(adj.moved(), std::max<uint64_t>(4096, kNodes / 8));
}

// Scattered pushes in a batch (seven per node, like the incoming lists of a
// load) keep every list right while the pack waits for moves in proportion
// to the entries too; the ordinary rule holds again from the first change
// after the batch.
TEST(Adjacency, ABatchPacksByItsOwnRuleAndOrdinaryWritesByTheirs) {
  constexpr uint64_t kNodes = 40000;
  Adjacency adj;
  adj.cover(kNodes);
  std::vector<std::vector<uint32_t>> model(kNodes);
  std::mt19937_64 rng(11);
  uint64_t most_moved = 0;
  adj.set_batch(true);
  for (uint32_t e = 0; e < 7 * kNodes; ++e) {
    const uint64_t n = rng() % kNodes;
    adj.push(NodeId{n}, {e, static_cast<uint32_t>(n), 0});
    model[n].push_back(e);
    // More moves than the ordinary rule lets pass, but a bounded share of
    // the lists and entries.
    ASSERT_LE(adj.moved(), std::max<uint64_t>(4096, (kNodes + adj.reserved()) / 8)) << "push " << e;
    ASSERT_LE(adj.entries().size(), 2 * adj.reserved() + 4096 * 4) << "push " << e;
    most_moved = std::max(most_moved, adj.moved());
  }
  adj.set_batch(false);
  for (uint64_t n = 0; n < kNodes; ++n) ASSERT_EQ(edges_of(adj, n), model[n]) << "node " << n;
  EXPECT_GT(most_moved, kNodes / 8);

  adj.push(NodeId{3}, {7 * kNodes, 3, 0});
  model[3].push_back(7 * kNodes);
  EXPECT_LE(adj.moved(), std::max<uint64_t>(4096, kNodes / 8));
  for (uint64_t n = 0; n < kNodes; ++n) ASSERT_EQ(edges_of(adj, n), model[n]) << "node " << n;
}

}  // namespace
}  // namespace core::graph::tests::adjacency_test

// Removals noted one by one and undone together: the adjacency's batch
// removal, its insert, and insert_in_turn, against a plain vector.

#include "core/graph/list_edits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/graph/adjacency.h"

namespace core::graph::tests::list_edits_test {
namespace {

using testing::ElementsAre;

std::vector<uint32_t> edges_of(const Adjacency& adj, uint64_t node) {
  std::vector<uint32_t> out;
  for (const AdjacencyEntry& e : adj.slice(NodeId{node})) out.push_back(e.edge);
  return out;
}

TEST(ListEdits, RemovalPositionsCountOnlyEarlierRemovalsBefore) {
  // A list of 6; removed: index 4, then 1, then 5, then 0.
  const uint32_t indices[] = {4, 1, 5, 0};
  uint32_t out[4];
  removal_positions(indices, 6, out);
  EXPECT_THAT(out, ElementsAre(4, 1, 3, 0));
  // Undone the last first, they give back the list.
  std::vector<char> list{'c', 'd'};
  const std::vector<std::pair<uint32_t, char>> back{{0, 'a'}, {3, 'f'}, {1, 'b'}, {4, 'e'}};
  insert_in_turn<char>(list, back);
  EXPECT_THAT(list, ElementsAre('a', 'b', 'c', 'd', 'e', 'f'));
  // A position past the end appends.
  insert_in_turn<char>(list, std::vector<std::pair<uint32_t, char>>{{99, 'z'}, {0, 'y'}});
  EXPECT_THAT(list, ElementsAre('y', 'a', 'b', 'c', 'd', 'e', 'f', 'z'));
}

// Random lists, random removals in a random order, in the table and past it
// (the sparse lists): the batch removal leaves what one-by-one removals
// leave and notes the same positions; inserting back restores the list, one
// at a time through the adjacency or all at once through insert_in_turn.
TEST(ListEdits, BatchRemovalAgreesWithOneByOne) {
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    const uint64_t node = round % 2 == 0 ? 3 : 5000;
    Adjacency adj;
    adj.cover(10);
    const uint32_t length = 1 + rng() % 80;
    std::vector<AdjacencyEntry> model;
    for (uint32_t e = 0; e < length; ++e) {
      const AdjacencyEntry entry{e * 3 + 1, e % 5, e % 2};
      adj.push(NodeId{node}, entry);
      // Another list in between, so that lists move.
      adj.push(NodeId{1}, entry);
      model.push_back(entry);
    }
    std::vector<uint32_t> picked(length);
    for (uint32_t k = 0; k < length; ++k) picked[k] = model[k].edge;
    std::shuffle(picked.begin(), picked.end(), rng);
    picked.resize(rng() % (length + 1));

    std::vector<AdjacencyEntry> one_by_one = model;
    std::vector<uint32_t> expected;
    for (const uint32_t edge : picked) {
      const auto it = std::find_if(one_by_one.begin(), one_by_one.end(),
                                   [&](const AdjacencyEntry& e) { return e.edge == edge; });
      expected.push_back(static_cast<uint32_t>(it - one_by_one.begin()));
      one_by_one.erase(it);
    }
    std::vector<uint32_t> positions(picked.size());
    adj.remove_edges(NodeId{node}, picked, positions);
    ASSERT_EQ(positions, expected);
    std::vector<uint32_t> rest;
    for (const AdjacencyEntry& e : one_by_one) rest.push_back(e.edge);
    ASSERT_EQ(edges_of(adj, node), rest);

    std::vector<AdjacencyEntry> batch = one_by_one;
    std::vector<std::pair<uint32_t, AdjacencyEntry>> back;
    for (size_t k = picked.size(); k-- > 0;) {
      const AdjacencyEntry entry = *std::find_if(
          model.begin(), model.end(), [&](const AdjacencyEntry& e) { return e.edge == picked[k]; });
      adj.insert(NodeId{node}, positions[k], entry);
      back.emplace_back(positions[k], entry);
    }
    insert_in_turn<AdjacencyEntry>(batch, back);
    EXPECT_EQ(batch, model);
    std::vector<uint32_t> all;
    for (const AdjacencyEntry& e : model) all.push_back(e.edge);
    EXPECT_EQ(edges_of(adj, node), all);
  }
}

TEST(ListEdits, SingleRemovalTellsItsIndex) {
  Adjacency adj;
  adj.cover(4);
  for (uint32_t e = 0; e < 4; ++e) adj.push(NodeId{2}, {e, 0, 0});
  EXPECT_EQ(adj.remove_edge(NodeId{2}, EdgeId{2}), 2u);
  EXPECT_EQ(adj.remove_edge(NodeId{2}, EdgeId{2}), std::nullopt);
  EXPECT_EQ(adj.remove_edge(NodeId{3}, EdgeId{0}), std::nullopt);
  EXPECT_THAT(edges_of(adj, 2), ElementsAre(0, 1, 3));
  adj.insert(NodeId{2}, 2, {2, 0, 0});
  EXPECT_THAT(edges_of(adj, 2), ElementsAre(0, 1, 2, 3));
}

}  // namespace
}  // namespace core::graph::tests::list_edits_test

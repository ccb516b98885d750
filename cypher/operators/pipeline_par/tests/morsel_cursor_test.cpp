#include "cypher/operators/pipeline_par/morsel_cursor.h"

#include <gtest/gtest.h>

#include "core/graph/read_only_morsel_graph.h"
#include "core/graph/store.h"
#include "core/parallel/parallel.h"
#include "cypher/executor/query_scope.h"
#include "cypher/operators/morsel_input.h"

namespace cypher::operators::pipeline_par::tests::morsel_cursor_test {
namespace {

using core::NodeId;
using operators::FrameList;

std::vector<NodeId> ids(size_t n) {
  std::vector<NodeId> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = NodeId{i};
  return out;
}

// A plan that yields one row per slice whatever the slice holds, so the
// number of lists of a wave is its number of morsels.
planner::LogicalPlan one_row_per_slice() { return planner::LogicalPlan::EmptyRow{}; }

// The morsels per wave for a pool of eight: 2048 ids per thread per wave.
TEST(MorselCursor, WavesCutTheIdsIntoMorselsPerThread) {
  core::graph::GraphStore graph;
  core::parallel::Pool pool(8);
  struct Case {
    size_t ids;
    std::vector<size_t> morsels_per_wave;
  };
  const Case cases[] = {
      {10000, {5}}, {100000, {8, 8, 8, 8, 8, 8, 1}}, {16384, {8}}, {1, {1}}, {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids);
    pool.run([&] {
      executor::QueryScope scope(ValueMap{});
      MorselCursor cursor(ids(c.ids), operators::ExecContext{}, one_row_per_slice());
      std::vector<size_t> seen;
      for (;;) {
        auto wave = morsel_wave(cursor, graph);
        ASSERT_TRUE(wave.has_value()) << wave.error().message();
        if (!*wave) break;
        seen.push_back((*wave)->size());
        for (const FrameList& rows : **wave) EXPECT_EQ(rows.size(), 1u);
      }
      EXPECT_EQ(seen, c.morsels_per_wave);
      EXPECT_EQ(cursor.position(), c.ids);
      auto after = morsel_wave(cursor, graph);
      ASSERT_TRUE(after.has_value());
      EXPECT_FALSE(after->has_value());
      // No slice is left behind on the thread.
      EXPECT_FALSE(operators::take_morsel_input().has_value());
    });
  }
}

// Every morsel fails once the query's deadline has passed: the wave answers
// the timeout, its rows are gone, and the cursor has moved past it.
TEST(MorselCursor, AFailedWaveAnswersItsErrorAndMovesOn) {
  core::graph::GraphStore graph;
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    core::parallel::Pool pool(threads);
    pool.run([&] {
      executor::QueryScope scope(std::make_shared<const frame::QueryContext>(ValueMap{}, uint64_t{0}));
      MorselCursor cursor(ids(3 * kMorselSize * threads), operators::ExecContext{}, one_row_per_slice());
      auto wave = morsel_wave(cursor, graph);
      ASSERT_FALSE(wave.has_value());
      EXPECT_EQ(wave.error().kind(), QueryError::Kind::Timeout);
      EXPECT_EQ(cursor.position(), kMorselSize * threads);
    });
  }
}

TEST(MorselCursor, LiveCursorsAreCounted) {
  const size_t before = active_morsel_cursors();
  {
    MorselCursor a(ids(3), operators::ExecContext{}, one_row_per_slice());
    auto b = std::make_unique<MorselCursor>(ids(3), operators::ExecContext{}, one_row_per_slice());
    EXPECT_EQ(active_morsel_cursors(), before + 2);
    b.reset();
    EXPECT_EQ(active_morsel_cursors(), before + 1);
  }
  EXPECT_EQ(active_morsel_cursors(), before);
}

// The workers' view reads through the shareable handle it wraps, hands that
// handle on, and refuses every change.
TEST(ReadOnlyMorselGraph, ReadsThroughAndRefusesWrites) {
  core::graph::GraphStore store;
  const std::vector<std::string_view> labels{"A"};
  const NodeId node = store.create_node(labels, {}).value();
  core::graph::ReadOnlyMorselGraph view(store);
  EXPECT_EQ(view.as_sync_graph(), &store);
  EXPECT_EQ(view.all_node_ids(), std::vector<NodeId>{node});
  EXPECT_FALSE(view.node_has_label(NodeId{99}, 0));
  auto created = view.create_node(labels, {});
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().is<core::StorageError::ReadOnlyTransaction>());
  EXPECT_FALSE(view.create_edge(node, node, "T", {}).has_value());
  EXPECT_FALSE(view.delete_node(node).has_value());
  EXPECT_FALSE(view.create_index("i", "A", "k").has_value());
  EXPECT_FALSE(view.drop_edge_index("i").has_value());
  EXPECT_EQ(store.node_count(), 1u);
}

}  // namespace
}  // namespace cypher::operators::pipeline_par::tests::morsel_cursor_test

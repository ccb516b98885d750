// How a plan runs, by its shape and its number of source ids: a pull tree,
// a one-shot parallel pipeline or a morsel cursor, the one small pipeline
// that may fan out at a time, the pipelines that fan out at once, and the
// waves that run on the calling thread while every pool thread has a
// cursor. Each case is a decision that, taken otherwise, still gives the
// right rows (parallel_modes_test shows that), so only the mode shows it.

#include "cypher/operators/pipeline_par/plan_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/graph/forwarding_graph_access_impl.h"
#include "core/graph/store.h"
#include "core/parallel/parallel.h"
#include "core/tx/tx_manager.h"
#include "cypher/executor/query_scope.h"
#include "cypher/executor/run_query.h"
#include "cypher/executor/variable_slots.h"
#include "cypher/operators/pipeline_par/morsel_cursor.h"
#include "cypher/operators/pipeline_par/pipeline_match.h"
#include "cypher/operators/pipeline_par/run_pipeline.h"

namespace cypher::operators::pipeline_par::tests::plan_run_test {
namespace {

using core::graph::GraphAccess;
using operators::ExecContext;

constexpr executor::QueryOptions kPlanned{.optimize = false};

// 10,000 nodes labelled L (the first 9,999 also K) with v = i mod 7; 32
// nodes labelled D (the first 31 also E), each the start of a chain of two
// T relationships.
core::graph::GraphStore mode_graph() {
  core::graph::GraphStore store;
  for (int64_t i = 0; i < 10'000; ++i) {
    std::vector<std::string_view> labels{"L"};
    if (i < 9'999) labels.push_back("K");
    EXPECT_TRUE(store.create_node(labels, core::PropertyMap({{"v", i % 7}})).has_value());
  }
  for (int i = 0; i < 32; ++i) {
    std::vector<std::string_view> labels{"D"};
    if (i < 31) labels.push_back("E");
    const core::NodeId a = store.create_node(labels, {}).value();
    const core::NodeId b = store.create_node({}, {}).value();
    const core::NodeId c = store.create_node({}, {}).value();
    EXPECT_TRUE(store.create_edge(a, b, "T", {}).has_value());
    EXPECT_TRUE(store.create_edge(b, c, "T", {}).has_value());
  }
  return store;
}

enum class Mode { PullTree, OneShot, Cursor };

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::PullTree:
      return "pull tree";
    case Mode::OneShot:
      return "one-shot pipeline";
    case Mode::Cursor:
      return "cursor";
  }
  return "?";
}

// The mode start_plan chose for `text` over `graph`.
Mode mode_of(GraphAccess& graph, const char* text) {
  executor::QueryScope scope(ValueMap{});
  auto planned = executor::plan_query(graph, text, kPlanned);
  EXPECT_TRUE(planned.has_value()) << text;
  if (!planned) return Mode::PullTree;
  ExecContext ctx;
  executor::collect_variable_slots(planned->plan, ctx);
  auto run = start_plan(planned->plan, graph, ctx);
  EXPECT_TRUE(run.has_value()) << text << ": " << (run ? "" : run.error().message());
  if (!run) return Mode::PullTree;
  if (std::holds_alternative<PlanRun::Cursor>(run->outcome)) return Mode::Cursor;
  if (std::holds_alternative<PlanRun::Tree>(run->outcome)) return Mode::PullTree;
  return Mode::OneShot;
}

class PlanRunModes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { manager_ = new core::tx::TxManager(mode_graph()); }
  static void TearDownTestSuite() {
    delete manager_;
    manager_ = nullptr;
  }
  static core::tx::TxManager* manager_;
};

core::tx::TxManager* PlanRunModes::manager_ = nullptr;

// A pipeline runs in parallel from 10,000 source ids, or from 32 when it
// expands two hops (with DISTINCT); a plain one of 10,000 ids or more
// becomes a cursor; a sort, DISTINCT or a limit the merge reads makes a
// one-shot pipeline, and under 10,000 ids only while no other small
// pipeline holds the one turn.
TEST_F(PlanRunModes, ChosenByShapeAndSourceIds) {
  struct Case {
    const char* text;
    Mode mode;            // the turn free
    Mode mode_turn_held;  // another small pipeline fanning out
  };
  const Case cases[] = {
      {"MATCH (n:L) RETURN n", Mode::Cursor, Mode::Cursor},
      {"MATCH (n:K) RETURN n", Mode::PullTree, Mode::PullTree},
      {"MATCH (n:L) RETURN n LIMIT 5", Mode::OneShot, Mode::OneShot},
      {"MATCH (n:K) RETURN n LIMIT 5", Mode::PullTree, Mode::PullTree},
      {"MATCH (n:L) RETURN n.v AS v ORDER BY v", Mode::OneShot, Mode::OneShot},
      {"MATCH (n:K) RETURN n.v AS v ORDER BY v", Mode::PullTree, Mode::PullTree},
      {"MATCH (n:L) RETURN DISTINCT n.v AS v", Mode::OneShot, Mode::OneShot},
      {"MATCH (a:D)-->(b)-->(c) RETURN DISTINCT c", Mode::OneShot, Mode::PullTree},
      {"MATCH (a:D)-->(b)-->(c) RETURN DISTINCT c LIMIT 2", Mode::OneShot, Mode::PullTree},
      {"MATCH (a:E)-->(b)-->(c) RETURN DISTINCT c", Mode::PullTree, Mode::PullTree},
      {"MATCH (a:D)-->(b) RETURN DISTINCT b", Mode::PullTree, Mode::PullTree},
      {"MATCH (a:D)-->(b)-->(c) RETURN c", Mode::PullTree, Mode::PullTree},
  };
  core::parallel::Pool pool(4);
  pool.run([&] {
    auto reader = manager_->begin_read().value();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(mode_name(mode_of(reader, c.text)), mode_name(c.mode));
      {
        const SmallPipelineTurn other;
        ASSERT_TRUE(other.taken());
        EXPECT_EQ(mode_name(mode_of(reader, c.text)), mode_name(c.mode_turn_held));
      }
      // The turn is free again once the small pipeline is done.
      EXPECT_EQ(mode_name(mode_of(reader, c.text)), mode_name(c.mode));
      // A writer's handle cannot be shared: every plan is a pull tree.
      auto writer = manager_->begin_write();
      EXPECT_EQ(mode_name(mode_of(writer, c.text)), mode_name(Mode::PullTree));
    }
  });
}

// At most half the pool's threads' worth of one-shot pipelines fan out at
// a time; a pipeline over that bound runs its ids on the calling thread,
// as one list.
TEST_F(PlanRunModes, HalfThePoolsThreadsOfPipelinesFanOut) {
  struct Case {
    unsigned threads;
    size_t others;  // pipelines already in progress
    size_t lists;
  };
  // 10,000 ids in chunks of ⌊10,000 / t⌋ (the morsel size is larger).
  const Case cases[] = {
      {4, 0, 4}, {4, 1, 4}, {4, 2, 1}, {4, 3, 1}, {3, 0, 4}, {3, 1, 1}, {1, 0, 1}, {8, 3, 8}, {8, 4, 1},
  };
  auto reader = manager_->begin_read().value();
  executor::QueryScope scope(ValueMap{});
  auto planned = executor::plan_query(reader, "MATCH (n:L) RETURN n", kPlanned);
  ASSERT_TRUE(planned.has_value());
  ExecContext ctx;
  executor::collect_variable_slots(planned->plan, ctx);
  const std::optional<PipelineMatch> match = match_pipeline(planned->plan);
  ASSERT_TRUE(match.has_value());
  const std::vector<core::NodeId> ids = reader.nodes_by_label("L");
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} threads, {} pipelines in progress", c.threads, c.others));
    std::list<PipelineCount> others(c.others);
    core::parallel::Pool pool(c.threads);
    pool.run([&] {
      executor::QueryScope inner(scope.context());
      auto rows = run_pipeline(planned->plan, reader, ids, *match, ctx);
      ASSERT_TRUE(rows.has_value()) << rows.error().message();
      const auto* lists = std::get_if<std::vector<operators::FrameList>>(&*rows);
      ASSERT_NE(lists, nullptr);
      EXPECT_EQ(lists->size(), c.lists);
      size_t total = 0;
      for (const operators::FrameList& list : *lists) total += list.size();
      EXPECT_EQ(total, ids.size());
    });
  }
}

// A shareable view of a store that notes the threads reading through it.
// A thread's first read waits, up to `patience`, until `meet` threads have
// read: a wave that fans out shows two morsels at work at once, and one
// that must not fan out has the time to show that it does.
class ThreadsSeen final
    : public core::graph::ForwardingGraphAccess<ThreadsSeen, core::graph::ReadOnlyGraphAccess> {
 public:
  ThreadsSeen(const core::graph::GraphStore& store, size_t meet, std::chrono::milliseconds patience)
      : store_(store), meet_(meet), patience_(patience) {}
  const GraphAccess* as_sync_graph() const override { return this; }

  [[nodiscard]] std::set<std::thread::id> threads() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  friend ForwardingGraphAccess;
  static constexpr bool kOwnedRecords = false;

  template <typename F>
  decltype(auto) read(F&& fn) const {
    arrive();
    return fn(store_);
  }

  void arrive() const {
    std::unique_lock lock(mutex_);
    if (!seen_.insert(std::this_thread::get_id()).second) return;
    met_.notify_all();
    met_.wait_for(lock, patience_, [&] { return seen_.size() >= meet_; });
  }

  const core::graph::GraphStore& store_;
  const size_t meet_;
  const std::chrono::milliseconds patience_;
  mutable std::mutex mutex_;
  mutable std::condition_variable met_;
  mutable std::set<std::thread::id> seen_;
};

// A wave fans its morsels out while the live cursors are fewer than the
// pool's threads, and runs them one after another on the calling thread
// once there are as many.
TEST_F(PlanRunModes, WavesRunOnTheCallingThreadWhileEveryThreadHasACursor) {
  core::graph::GraphStore store;
  for (int64_t i = 0; i < 4 * static_cast<int64_t>(kMorselSize); ++i)
    ASSERT_TRUE(store.create_node({}, core::PropertyMap({{"v", i}})).has_value());
  constexpr unsigned kThreads = 4;
  for (const size_t others : {size_t{0}, size_t{kThreads - 1}}) {
    const bool fans_out = others + 1 < kThreads;
    SCOPED_TRACE(fmt::format("{} other cursors", others));
    // Waiting for company that comes only when the wave fans out: long
    // when it must come, short when it must not.
    ThreadsSeen view(store, 2, fans_out ? std::chrono::seconds(60) : std::chrono::seconds(1));
    std::list<MorselCursor> other_cursors;
    for (size_t i = 0; i < others; ++i)
      other_cursors.emplace_back(std::vector<core::NodeId>{}, ExecContext{},
                                 planner::LogicalPlan::EmptyRow{});
    core::parallel::Pool pool(kThreads);
    pool.run([&] {
      executor::QueryScope scope(ValueMap{});
      // Planned on the store: only the wave reads through the view.
      auto planned = executor::plan_query(store, "MATCH (n) RETURN n.v AS v", kPlanned);
      ASSERT_TRUE(planned.has_value());
      ExecContext ctx;
      executor::collect_variable_slots(planned->plan, ctx);
      MorselCursor cursor(store.all_node_ids(), ctx, planned->plan.clone());
      ASSERT_EQ(active_morsel_cursors(), others + 1);
      const std::thread::id caller = std::this_thread::get_id();
      auto wave = morsel_wave(cursor, view);
      ASSERT_TRUE(wave.has_value()) << wave.error().message();
      ASSERT_TRUE(wave->has_value());
      EXPECT_EQ((*wave)->size(), size_t{kThreads});
      for (const operators::FrameList& rows : **wave) EXPECT_EQ(rows.size(), kMorselSize);
      const std::set<std::thread::id> readers = view.threads();
      if (fans_out) {
        EXPECT_GE(readers.size(), 2u);
      } else {
        EXPECT_EQ(readers, std::set<std::thread::id>{caller});
      }
    });
  }
}

}  // namespace
}  // namespace cypher::operators::pipeline_par::tests::plan_run_test

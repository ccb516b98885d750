// The top-k picked from stored keys against the general path: each query
// runs as a pull tree (the Sort operator over every row) and as a one-shot
// pipeline on pools of 1, 3 and 8 threads, where the picked nodes' rows
// replace the chain's rows of every slice. The data holds what the pick
// must get right (ties within and across slices, nulls, integers equal to
// floats, signed zeros, infinities) and what must send it back to the
// general path (NaN, integers past 2^53, texts, a key of another kind on a
// single node). Each case also says whether the chain is one the pick
// takes and whether the read transaction's number columns serve its keys,
// so a case cannot pass by never reaching the path it is about.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/graph/store.h"
#include "core/parallel/parallel.h"
#include "core/tx/tx_manager.h"
#include "cypher/executor/prepared_query.h"
#include "cypher/executor/query_scope.h"
#include "cypher/executor/result_columns.h"
#include "cypher/executor/value_text.h"
#include "cypher/executor/variable_slots.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/pipeline_par/node_top.h"
#include "cypher/operators/pipeline_par/pipeline_match.h"
#include "cypher/operators/pipeline_par/run_pipeline.h"

namespace cypher::operators::pipeline_par::tests::node_top_test {
namespace {

using core::PropertyValue;
using core::graph::GraphAccess;
using operators::ExecContext;
using operators::FrameList;

constexpr int64_t kNodes = 5000;

// Every node N, every fourth also M. a: i mod 37 (ties); b: a value of 200
// as an integer on even nodes and a float on odd ones (1 ties 1.0); c: a
// float, absent on every fifth node, with -0.0, 0.0 and both infinities
// among them; nan, big, text, odd: like a but with one NaN, one integer
// past 2^53, texts throughout, one text among integers; zero: 1 but 0 on
// node 4000.
core::graph::GraphStore keyed_graph() {
  core::graph::GraphStore store;
  for (int64_t i = 0; i < kNodes; ++i) {
    std::vector<std::string_view> labels{"N"};
    if (i % 4 == 0) labels.push_back("M");
    const int64_t b = (i * 7919) % 200;
    std::vector<core::PropertyMap::Entry> props{
        {"a", i % 37},
        {"b", i % 2 == 0 ? PropertyValue(b) : PropertyValue(static_cast<double>(b))},
        {"nan", i == 3210 ? PropertyValue(std::nan("")) : PropertyValue(static_cast<double>(i % 37))},
        {"big", i == 2500 ? PropertyValue(int64_t{1} << 60) : PropertyValue(i % 37)},
        {"text", PropertyValue(fmt::format("t{:03}", i % 211))},
        {"odd", i == 4321 ? PropertyValue("x") : PropertyValue(i % 37)},
        {"zero", i == 4000 ? int64_t{0} : int64_t{1}},
    };
    if (i % 5 != 0) {
      double c = static_cast<double>((i * 31) % 97) - 48.5;
      if (i % 97 == 1) c = -0.0;
      if (i % 97 == 2) c = 0.0;
      if (i == 1234) c = std::numeric_limits<double>::infinity();
      if (i == 2345) c = -std::numeric_limits<double>::infinity();
      props.push_back({"c", c});
    }
    EXPECT_TRUE(store.create_node(labels, core::PropertyMap(std::move(props))).has_value());
  }
  return store;
}

struct Answer {
  std::vector<std::string> records;
  std::optional<std::string> error;
  bool operator==(const Answer&) const = default;
};

Answer records_of(std::vector<FrameList> lists, const planner::LogicalPlan& plan, const ExecContext& ctx,
                  const GraphAccess& graph) {
  std::vector<std::span<const frame::Frame>> spans(lists.begin(), lists.end());
  const std::vector<std::string> columns = executor::result_columns(plan, ctx, spans);
  const auto slots = executor::column_slots(columns, ctx);
  Answer answer;
  for (FrameList& list : lists)
    for (frame::Frame& row : list) {
      std::string text;
      for (const CypherValue& value : executor::frame_to_record(std::move(row), slots, graph))
        text += executor::value_text(value) + "|";
      answer.records.push_back(std::move(text));
    }
  return answer;
}

struct Case {
  const char* text;
  bool picked;            // whether the chain is one the pick takes
  int64_t rows;           // expected rows; -1: an error
  bool columns = picked;  // whether the keys are read from columns
};

const Case kCases[] = {
    {"MATCH (n:N) RETURN n.a AS a, n.b AS b ORDER BY a DESC, b LIMIT 10", true, 10},
    {"MATCH (n:N) RETURN n.b AS b ORDER BY b LIMIT 1", true, 1},
    // Integers and floats of one value tie; the first in scan order wins.
    {"MATCH (n:N) RETURN n.b AS b, id(n) AS i ORDER BY b DESC LIMIT 7", true, 7},
    // Nulls last ascending, first descending; zeros of both signs tie.
    {"MATCH (n:N) RETURN n.c AS c ORDER BY c LIMIT 40", true, 40},
    {"MATCH (n:N) RETURN n.c AS c, n.a AS a ORDER BY c DESC, a DESC LIMIT 1100", true, 1100},
    {"MATCH (n:M) RETURN n.c AS c ORDER BY c DESC LIMIT 3", true, 3},
    // More than a slice, more than every node.
    {"MATCH (n:N) RETURN n.a AS a ORDER BY a LIMIT 2600", true, 2600},
    {"MATCH (n:N) RETURN n.c AS c ORDER BY c LIMIT 9000", true, kNodes},
    // A key no node has: every row ties.
    {"MATCH (n:N) RETURN n.none AS x, n.a AS a ORDER BY x LIMIT 5", true, 5},
    // The node itself and a literal as columns; an item projected twice.
    {"MATCH (n:N) RETURN n AS m, n.a AS a, 1 AS one ORDER BY a DESC LIMIT 4", true, 4},
    {"MATCH (n:N) WITH n AS m RETURN m.b AS b ORDER BY b LIMIT 4", true, 4},
    // A column above the cut may be anything: it sees the kept rows only,
    // and fails when a kept row fails.
    {"MATCH (n:N) RETURN n.a AS a, 10 / n.zero AS x ORDER BY a LIMIT 3", true, 3},
    {"MATCH (n:N) RETURN n.zero AS z, 10 / n.zero AS x ORDER BY z LIMIT 1", true, -1},
    // Keys the pick does not read plainly: its slices go the general way.
    {"MATCH (n:N) RETURN n.nan AS x ORDER BY x LIMIT 6", true, 6, false},
    {"MATCH (n:N) RETURN n.big AS x ORDER BY x DESC LIMIT 6", true, 6, false},
    {"MATCH (n:N) RETURN n.text AS x ORDER BY x DESC LIMIT 6", true, 6, false},
    {"MATCH (n:N) RETURN n.odd AS x ORDER BY x LIMIT 6", true, 6, false},
    {"MATCH (n:N) RETURN n.a AS a, n.odd AS x ORDER BY a, x LIMIT 6", true, 6, false},
    // Chains it does not take.
    {"MATCH (n:N) RETURN n.a AS a ORDER BY a LIMIT 0", false, 0},
    {"MATCH (n:N) RETURN n.a * 2 AS x ORDER BY x LIMIT 5", false, 5},
    {"MATCH (n:N) WHERE n.a > 30 RETURN n.b AS b ORDER BY b LIMIT 5", false, 5},
    {"MATCH (n:N) WITH n, 10 / n.zero AS x RETURN n.a AS a, x ORDER BY a LIMIT 3", false, -1},
    {"MATCH (n:N) RETURN DISTINCT n.a AS a ORDER BY a LIMIT 3", false, 3},
};

class NodeTop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { manager_ = new core::tx::TxManager(keyed_graph()); }
  static void TearDownTestSuite() {
    delete manager_;
    manager_ = nullptr;
  }

  static planner::LogicalPlan plan_of(const GraphAccess& graph, const char* text) {
    executor::QueryScope scope(ValueMap{});
    auto planned = executor::plan_query(graph, text, executor::QueryOptions{.optimize = false});
    EXPECT_TRUE(planned.has_value()) << text;
    return planned ? std::move(planned->plan) : planner::LogicalPlan(planner::LogicalPlan::EmptyRow{});
  }

  static Answer pull_tree(const planner::LogicalPlan& plan, GraphAccess& graph) {
    executor::QueryScope scope(ValueMap{});
    ExecContext ctx;
    executor::collect_variable_slots(plan, ctx);
    operators::OperatorPtr op = operators::build_operator(plan);
    auto rows = operators::drain_rows(*op, graph, ctx);
    if (!rows) return Answer{{}, rows.error().message()};
    std::vector<FrameList> lists;
    lists.push_back(std::move(*rows));
    return records_of(std::move(lists), plan, ctx, graph);
  }

  static Answer one_shot(const planner::LogicalPlan& plan, const PipelineMatch& match,
                         const GraphAccess& graph) {
    executor::QueryScope scope(ValueMap{});
    ExecContext ctx;
    executor::collect_variable_slots(plan, ctx);
    const auto& scan = std::get<planner::LogicalPlan::AllNodesScan>(match.source->node);
    const std::vector<core::NodeId> ids = graph.nodes_by_label(*scan.label);
    auto rows = run_pipeline(plan, graph, ids, match, ctx);
    if (!rows) return Answer{{}, rows.error().message()};
    std::vector<FrameList> lists;
    lists.push_back(std::move(std::get<FrameList>(*rows)));
    return records_of(std::move(lists), plan, ctx, graph);
  }

  static core::tx::TxManager* manager_;
};

core::tx::TxManager* NodeTop::manager_ = nullptr;

TEST_F(NodeTop, PicksWhatTheGeneralSortKeeps) {
  auto tx = manager_->begin_read().value();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const planner::LogicalPlan plan = plan_of(tx, c.text);
    auto view = manager_->unregistered_view();
    const Answer expected = pull_tree(plan, view);
    EXPECT_EQ(expected.error.has_value(), c.rows < 0);
    if (c.rows >= 0) {
      EXPECT_EQ(static_cast<int64_t>(expected.records.size()), c.rows);
    }

    const auto match = match_pipeline(plan);
    ASSERT_TRUE(match.has_value());
    ASSERT_TRUE(parallel_merge_is_exact(plan, *match));
    const std::optional<uint64_t> limit = find_pipeline_limit(plan);
    std::optional<NodeTopSort> top;
    if (limit && match->sort && !match->distinct) top = match_node_top(plan, *match->source, *limit, tx);
    EXPECT_EQ(top.has_value(), c.picked);
    if (top) {
      attach_node_columns(*top, tx, kNodes);
      EXPECT_EQ(!top->columns.empty(), c.columns);
    }
    for (unsigned threads : {1u, 3u, 8u}) {
      SCOPED_TRACE(fmt::format("{} threads", threads));
      core::parallel::Pool pool(threads);
      pool.run([&] { EXPECT_EQ(one_shot(plan, *match, tx), expected); });
    }
  }
}

// The columns serve the readers of their snapshot only: after a commit
// between two reads, for a reader older than the kept columns, and beside a
// writer's uncommitted change, every pool gives the general path's answer.
TEST_F(NodeTop, ColumnsFollowTheSnapshot) {
  core::tx::TxManager manager(keyed_graph());
  const char* text = "MATCH (n:N) RETURN n.a AS a, n.b AS b, id(n) AS i ORDER BY a DESC, b LIMIT 10";
  // The answer on every path, and whether the pick read columns.
  const auto answer = [&](core::tx::ReadTx& tx, bool columns) {
    const planner::LogicalPlan plan = plan_of(tx, text);
    const Answer expected = pull_tree(plan, tx);
    const auto match = match_pipeline(plan);
    EXPECT_TRUE(match.has_value());
    if (!match) return expected;
    std::optional<NodeTopSort> top = match_node_top(plan, *match->source, 10, tx);
    EXPECT_TRUE(top.has_value());
    if (top) {
      attach_node_columns(*top, tx, kNodes);
      EXPECT_EQ(!top->columns.empty(), columns);
    }
    for (unsigned threads : {1u, 3u, 8u}) {
      SCOPED_TRACE(fmt::format("{} threads", threads));
      core::parallel::Pool pool(threads);
      pool.run([&] { EXPECT_EQ(one_shot(plan, *match, tx), expected); });
    }
    return expected;
  };
  const auto set_a = [](GraphAccess& graph, core::NodeId id, int64_t a) {
    EXPECT_TRUE(graph
                    .set_node_properties(id, core::PropertyMap(std::vector<core::PropertyMap::Entry>{
                                                 {"a", a}, {"b", int64_t{1}}}))
                    .has_value());
  };
  auto old = manager.begin_read().value();
  const std::vector<core::NodeId> ids = old.nodes_by_label("N");
  const Answer before = answer(old, true);
  {
    auto w = manager.begin_write();
    set_a(w, ids[4321], 1000);
    w.commit();
  }
  auto now = manager.begin_read().value();
  const Answer after = answer(now, true);
  EXPECT_NE(after, before);
  EXPECT_EQ(answer(old, false), before) << "older than the kept columns";
  {
    auto w = manager.begin_write();
    set_a(w, ids[17], 2000);
    auto during = manager.begin_read().value();
    EXPECT_EQ(answer(during, true), after) << "the uncommitted change unseen";
  }
}

// The pick alone: scan positions of the kept nodes against a stable sort of
// (key, position) cut to k, over keys with many ties, read from the nodes'
// lists and from columns.
TEST_F(NodeTop, PickedNodesAreTheStableSortsFirst) {
  auto tx = manager_->begin_read().value();
  const std::vector<core::NodeId> ids = tx.nodes_by_label("N");
  const uint32_t a = *tx.interner().lookup("a");
  const uint32_t c = *tx.interner().lookup("c");
  struct Sorting {
    std::vector<uint32_t> keys;
    std::vector<bool> ascending;
  };
  const Sorting sortings[] = {{{a}, {true}}, {{a}, {false}}, {{c, a}, {true, false}}, {{c}, {false}}};
  for (const Sorting& s : sortings)
    for (const uint64_t k : {uint64_t{1}, uint64_t{3}, uint64_t{36}, uint64_t{37}, uint64_t{1500},
                             uint64_t{kNodes}, uint64_t{kNodes + 5}}) {
      SCOPED_TRACE(fmt::format("{} keys, k {}", s.keys.size(), k));
      // The model: every node's keys as (null, number), sorted stably.
      std::vector<std::vector<std::optional<PropertyValue>>> values(ids.size());
      for (size_t i = 0; i < ids.size(); ++i)
        for (uint32_t key : s.keys) values[i].push_back(tx.node_property_by_key_id(ids[i], key).value());
      const auto number = [](const std::optional<PropertyValue>& v) -> std::optional<double> {
        if (!v || v->is_null()) return std::nullopt;
        if (const int64_t* x = v->get_if<int64_t>()) return static_cast<double>(*x);
        return *v->get_if<double>();
      };
      std::vector<size_t> order(ids.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        for (size_t j = 0; j < s.keys.size(); ++j) {
          const std::optional<double> vx = number(values[x][j]);
          const std::optional<double> vy = number(values[y][j]);
          if (vx.has_value() != vy.has_value()) return vx.has_value() == s.ascending[j];
          if (vx && *vx != *vy) return (*vx < *vy) == s.ascending[j];
        }
        return false;
      });
      order.resize(std::min<size_t>(order.size(), k));
      std::sort(order.begin(), order.end());
      std::vector<core::NodeId> model;
      for (size_t p : order) model.push_back(ids[p]);
      // From the stored lists, then from the read transaction's columns.
      NodeTopSort sort{s.keys, s.ascending, k, {}};
      for (const bool columns : {false, true}) {
        if (columns) attach_node_columns(sort, tx, ids.size());
        ASSERT_EQ(!sort.columns.empty(), columns);
        auto picked = pick_node_top(sort, tx, ids, aggregate::Deadline{});
        ASSERT_TRUE(picked.has_value());
        ASSERT_TRUE(picked->has_value());
        EXPECT_EQ(**picked, model) << (columns ? "columns" : "lists");
      }
    }
}

// A scan long enough to be read in several stretches between deadline
// checks, where the columns skip the rows that lose on their first key:
// the same picks as the stored lists. The nodes over again, the first
// rounds without those of the lowest and highest `a`, so that the winners
// come late and each stretch starts with a full heap.
TEST_F(NodeTop, ColumnsPickAsTheListsOverALongScan) {
  auto tx = manager_->begin_read().value();
  const std::vector<core::NodeId> once = tx.nodes_by_label("N");
  const uint32_t a = *tx.interner().lookup("a");
  std::vector<core::NodeId> ids;
  for (int round = 0; round < 60; ++round)
    for (const core::NodeId id : once) {
      const int64_t value = *tx.node_property_by_key_id(id, a).value()->get_if<int64_t>();
      if ((round >= 40 && id != once[0]) || (value >= 10 && value <= 26)) ids.push_back(id);
    }
  ASSERT_GT(ids.size(), 2 * (size_t{1} << 16));
  // The first stretch ends on a row that loses outright; the second starts
  // with the only row of the first node, the first of the lowest `a`.
  ASSERT_EQ(*tx.node_property_by_key_id(once[20], a).value()->get_if<int64_t>(), 20);
  ASSERT_EQ(*tx.node_property_by_key_id(once[0], a).value()->get_if<int64_t>(), 0);
  ids[(size_t{1} << 16) - 1] = once[20];
  ids[size_t{1} << 16] = once[0];
  const uint32_t c = *tx.interner().lookup("c");
  const std::vector<std::pair<std::vector<uint32_t>, std::vector<bool>>> sortings = {
      {{a}, {true}}, {{a}, {false}}, {{a, c}, {true, false}}, {{c, a}, {true, false}}, {{c}, {false}}};
  for (const auto& [keys, ascending] : sortings)
    for (const uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{37}}) {
      SCOPED_TRACE(fmt::format("{} keys, first ascending {}, k {}", keys.size(), bool{ascending[0]}, k));
      NodeTopSort sort{keys, ascending, k, {}};
      auto lists = pick_node_top(sort, tx, ids, aggregate::Deadline{});
      attach_node_columns(sort, tx, ids.size());
      ASSERT_FALSE(sort.columns.empty());
      auto columns = pick_node_top(sort, tx, ids, aggregate::Deadline{});
      ASSERT_TRUE(lists.has_value() && lists->has_value());
      ASSERT_TRUE(columns.has_value() && columns->has_value());
      EXPECT_EQ(**columns, **lists);
    }
}

}  // namespace
}  // namespace cypher::operators::pipeline_par::tests::node_top_test

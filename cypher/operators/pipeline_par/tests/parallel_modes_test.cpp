// One answer on every path: a table of queries over one graph of 100,000
// nodes, each run as a pull tree, as a one-shot parallel pipeline and, for
// plain chains, as a morsel cursor (driven at once and pulled frame by
// frame as a stream), on pools of several sizes; every mode must give the
// pull tree's records in the pull tree's order, or its error. An
// aggregation's input runs in whichever of those modes the driver picks for
// it, so aggregating queries also run end to end on a pool of their own. The same
// queries also go end to end through run_query, under a read transaction
// (parallel modes allowed) and under a write transaction (pull tree only).
// Plans are taken as planned, without the optimizer's rewrites (a fused scan
// is no scan chain).

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/graph/store.h"
#include "core/parallel/parallel.h"
#include "core/tx/tx_manager.h"
#include "cypher/executor/execute_plan.h"
#include "cypher/executor/prepared_query.h"
#include "cypher/executor/query_scope.h"
#include "cypher/executor/result_columns.h"
#include "cypher/executor/run_query.h"
#include "cypher/executor/value_text.h"
#include "cypher/executor/variable_slots.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/pipeline_par/morsel_cursor.h"
#include "cypher/operators/pipeline_par/pipeline_match.h"
#include "cypher/operators/pipeline_par/plan_run.h"
#include "cypher/operators/pipeline_par/run_pipeline.h"

namespace cypher::operators::pipeline_par::tests::parallel_modes_test {
namespace {

using core::graph::GraphAccess;
using operators::ExecContext;
using operators::FrameList;

constexpr int64_t kNodes = 100'000;
constexpr executor::QueryOptions kPlanned{.optimize = false};

// Nodes 0..kNodes-1 labelled N (every tenth also M) with v = i*7919 mod
// 1000 (repeating, out of order), w = i mod 7 and, every 1000th, z = 0;
// NEXT relationships i -> i+1 -> i+2 from every third node i.
core::graph::GraphStore numbered_graph() {
  core::graph::GraphStore store;
  for (int64_t i = 0; i < kNodes; ++i) {
    std::vector<std::string_view> labels{"N"};
    if (i % 10 == 0) labels.push_back("M");
    std::vector<core::PropertyMap::Entry> props{{"v", (i * 7919) % 1000}, {"w", i % 7}};
    if (i % 1000 == 999) props.push_back({"z", int64_t{0}});
    EXPECT_TRUE(store.create_node(labels, core::PropertyMap(std::move(props))).has_value());
  }
  for (int64_t i = 0; i + 1 < kNodes; ++i)
    if (i % 3 != 2) {
      EXPECT_TRUE(store
                      .create_edge(core::NodeId{static_cast<uint64_t>(i)},
                                   core::NodeId{static_cast<uint64_t>(i + 1)}, "NEXT", {})
                      .has_value());
    }
  return store;
}

// What a mode answered: the records' texts in order, or the error's text.
struct Answer {
  std::vector<std::string> columns;
  std::vector<std::string> records;
  std::optional<std::string> error;
  bool operator==(const Answer&) const = default;
};

std::string record_text(const executor::Record& record) {
  std::string text;
  for (const CypherValue& value : record) {
    text += executor::value_text(value);
    text += '|';
  }
  return text;
}

Answer error_answer(const QueryError& error) { return Answer{{}, {}, error.message()}; }

Answer records_of(std::vector<FrameList> lists, const planner::LogicalPlan& plan, const ExecContext& ctx,
                  const GraphAccess& graph) {
  std::vector<std::span<const frame::Frame>> spans(lists.begin(), lists.end());
  Answer answer;
  answer.columns = executor::result_columns(plan, ctx, spans);
  const auto slots = executor::column_slots(answer.columns, ctx);
  for (FrameList& list : lists)
    for (frame::Frame& row : list)
      answer.records.push_back(record_text(executor::frame_to_record(std::move(row), slots, graph)));
  return answer;
}

struct Query {
  const char* text;
  // Whether the chain may run in parallel: a one-shot pipeline when it
  // sorts or is limited, else a cursor.
  bool parallel;
  // Expected rows, to see the query is not vacuous (-1: an error).
  int64_t rows;
};

const Query kQueries[] = {
    {"MATCH (n:N) RETURN n.v AS v ORDER BY v LIMIT 10", true, 10},
    {"MATCH (n:N) RETURN n.v AS v, n.w AS w ORDER BY v DESC, w LIMIT 25", true, 25},
    {"MATCH (n:M) RETURN n.v AS v, n.w AS w ORDER BY w", true, kNodes / 10},
    {"MATCH (n) RETURN n.w AS w ORDER BY w DESC", true, kNodes},
    {"MATCH (n:N) WHERE n.w = 3 RETURN n.v AS v LIMIT 100", true, 100},
    {"MATCH (n:N) RETURN n.v AS v LIMIT $p", true, 17},
    {"MATCH (n:N) RETURN n.v AS v LIMIT 0", true, 0},
    {"MATCH (n:N) WHERE n.v > 990 RETURN n.v AS v, n.w AS w", true, 900},
    {"MATCH (n) RETURN n", true, kNodes},
    {"MATCH (n:N) RETURN n.v AS v ORDER BY v LIMIT 200000", true, kNodes},
    // Ties across chunks: the first rows of each tie in scan order.
    {"MATCH (n:N) RETURN n.w AS w, n.v AS v ORDER BY w DESC LIMIT 30", true, 30},
    {"MATCH (n) RETURN n.z AS z ORDER BY z LIMIT 150", true, 150},
    // Errors: the first in scan order, also when other chunks fail first;
    // none when the limit is reached before the failing node.
    {"MATCH (n:N) RETURN 10 / n.z AS x", true, -1},
    {"MATCH (n:N) UNWIND CASE WHEN n.z IS NULL THEN [1] ELSE n.w END AS x RETURN x", true, -1},
    {"MATCH (n:N) UNWIND CASE WHEN n.z IS NULL THEN [1] ELSE n.w END AS x RETURN x LIMIT 998", true, 998},
    {"MATCH (n:N) RETURN 10 / n.z AS x ORDER BY x", true, -1},
    {"MATCH (n:N) WHERE n.v < 1000 RETURN 10 / coalesce(n.z, 1) AS x LIMIT 500", true, 500},
    // Expansions.
    {"MATCH (a:N)-[:NEXT]->(b) RETURN a.v AS av, b.w AS bw ORDER BY av, bw LIMIT 20", true, 20},
    {"MATCH (a:M)-[:NEXT]->(b) RETURN b.v AS bv", true, 6667},
    // De-duplicated in every chunk and again by the merge.
    {"MATCH (n:N) RETURN DISTINCT n.w AS w", true, 7},
    {"MATCH (n:N) RETURN DISTINCT n.v AS v ORDER BY v DESC LIMIT 5", true, 5},
    {"MATCH (a:N)-[:NEXT]->(b)-[:NEXT]->(c) RETURN DISTINCT c.w AS w", true, 7},
    {"MATCH (a:N)-[:NEXT]->(b)-[:NEXT]->(c) RETURN c.w AS w LIMIT 5", false, 5},
    {"MATCH (n:M) RETURN DISTINCT n.w AS w, n.v % 3 AS r LIMIT 9", true, 9},
    // Sorted by computed aliases: projected below the Sort (above it under
    // DISTINCT), in every chunk.
    {"MATCH (n:N) RETURN n.v % 7 + n.w AS k, n.v AS v ORDER BY k DESC, v LIMIT 20", true, 20},
    {"MATCH (n:M) RETURN n.v * 2 AS k, n.w AS w ORDER BY k, w", true, kNodes / 10},
    {"MATCH (n:N) RETURN DISTINCT n.v % 13 AS k ORDER BY k DESC", true, 13},
    {"MATCH (n:N) RETURN DISTINCT n.v % 13 AS k, n.w AS w ORDER BY k, w DESC LIMIT 12", true, 12},
    // Chains the merge could not redo run as pull trees.
    {"MATCH (n:N) WITH n LIMIT 10 WHERE n.w > 2 RETURN n.v AS v", false, -2},
    {"MATCH (n:N) WITH n ORDER BY n.v LIMIT 50 RETURN n.w AS w ORDER BY w", false, 50},
    {"MATCH (n:N) WITH DISTINCT n.w AS w WHERE w > 2 RETURN w + 1 AS x", false, 4},
    {"MATCH (n:N) RETURN n.w AS w, count(*) AS c ORDER BY w", false, 7},
    {"MATCH (n:N) RETURN n.v AS v SKIP 5 LIMIT 5", false, 5},
    // Aggregations: their input runs in whatever mode the driver picks for
    // it, and the groups come out in the order of their first input row.
    {"MATCH (n:N) RETURN count(*) AS c, sum(n.v) AS s, avg(n.v) AS a, min(n.w) AS lo, max(n.z) AS hi", false,
     1},
    {"MATCH (n:N) RETURN n.w AS w, sum(n.v) AS s, collect(DISTINCT n.v % 3) AS r", false, 7},
    {"MATCH (n:M) WHERE n.v > 500 RETURN n.v % 3 AS d, n.w AS w, count(*) AS c", false, 21},
    {"MATCH (n:N) WITH n.w AS w, count(*) AS c RETURN w, c ORDER BY c DESC, w LIMIT 3", false, 3},
    {"MATCH (a:N)-[:NEXT]->(b) RETURN b.w AS w, count(*) AS c, avg(a.v) AS av", false, 7},
    {"MATCH (a:N)-[:NEXT]->(b)-[:NEXT]->(c) RETURN count(DISTINCT c) AS c, stDev(c.v) AS sd", false, 1},
    {"MATCH (n:N) RETURN n.w AS w, sum(10 / n.z) AS x", false, -1},
    {"MATCH (n:N) WHERE 10 / n.z > 1 RETURN count(*) AS c", false, -1},
    {"MATCH (n:N) WHERE n.v < 0 RETURN count(*) AS c, max(n.v) AS hi", false, 1},
    {"MATCH (n:N) WHERE n.v < 0 RETURN n.w AS w, count(*) AS c", false, 0},
};

// A chain with a limit anywhere is never a cursor.
bool plan_is_unlimited(const planner::LogicalPlan& plan) {
  for (const planner::LogicalPlan* node = &plan; node != nullptr;) {
    if (node->is<planner::LogicalPlan::Limit>()) return false;
    const auto children = node->children();
    node = children.count == 1 ? &**children.items[0] : nullptr;
  }
  return true;
}

// An aggregation on the chain from the top: its input may run in parallel
// although the plan as a whole does not.
bool plan_aggregates(const planner::LogicalPlan& plan) {
  for (const planner::LogicalPlan* node = &plan; node != nullptr;) {
    if (node->is<planner::LogicalPlan::EagerAggregation>()) return true;
    const auto children = node->children();
    node = children.count == 1 ? &**children.items[0] : nullptr;
  }
  return false;
}

class ParallelModes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { manager_ = new core::tx::TxManager(numbered_graph()); }
  static void TearDownTestSuite() {
    delete manager_;
    manager_ = nullptr;
  }

  static ValueMap params() {
    ValueMap p;
    p.emplace("p", CypherValue(int64_t{17}));
    return p;
  }

  // Whether the plan may run in parallel, as run_plan decides it (under the
  // query's parameters, which a LIMIT may read).
  static bool may_run_in_parallel(const planner::LogicalPlan& plan) {
    executor::QueryScope scope(params());
    const auto match = match_pipeline(plan);
    return match && parallel_merge_is_exact(plan, *match);
  }

  static planner::LogicalPlan plan_of(const GraphAccess& graph, const char* text) {
    executor::QueryScope scope(params());
    auto planned = executor::plan_query(graph, text, kPlanned);
    EXPECT_TRUE(planned.has_value()) << text;
    return planned ? std::move(planned->plan) : planner::LogicalPlan(planner::LogicalPlan::EmptyRow{});
  }

  // Every operator on the calling thread: a handle that cannot be shared
  // keeps the driver from running any part of the plan in parallel.
  static Answer pull_tree(const planner::LogicalPlan& plan) {
    auto view = manager_->unregistered_view();
    return pull_tree(plan, view);
  }

  static Answer pull_tree(const planner::LogicalPlan& plan, GraphAccess& graph) {
    executor::QueryScope scope(params());
    ExecContext ctx;
    executor::collect_variable_slots(plan, ctx);
    operators::OperatorPtr op = operators::build_operator(plan);
    auto rows = operators::drain_rows(*op, graph, ctx);
    if (!rows) return error_answer(rows.error());
    std::vector<FrameList> lists;
    lists.push_back(std::move(*rows));
    return records_of(std::move(lists), plan, ctx, graph);
  }

  static std::vector<core::NodeId> source_ids(const PipelineMatch& match, const GraphAccess& graph) {
    const auto* scan = match.source->get_if<planner::LogicalPlan::AllNodesScan>();
    EXPECT_NE(scan, nullptr);
    if (scan == nullptr) return {};
    return scan->label ? graph.nodes_by_label(*scan->label) : graph.all_node_ids();
  }

  static Answer one_shot(const planner::LogicalPlan& plan, const GraphAccess& graph) {
    executor::QueryScope scope(params());
    ExecContext ctx;
    executor::collect_variable_slots(plan, ctx);
    const auto match = match_pipeline(plan);
    const std::vector<core::NodeId> ids = source_ids(*match, graph);
    auto rows = run_pipeline(plan, graph, ids, *match, ctx);
    if (!rows) return error_answer(rows.error());
    std::vector<FrameList> lists;
    if (auto* merged = std::get_if<FrameList>(&*rows))
      lists.push_back(std::move(*merged));
    else
      lists = std::move(std::get<std::vector<FrameList>>(*rows));
    return records_of(std::move(lists), plan, ctx, graph);
  }

  static Answer cursor(const planner::LogicalPlan& plan, const GraphAccess& graph) {
    executor::QueryScope scope(params());
    ExecContext ctx;
    executor::collect_variable_slots(plan, ctx);
    const auto match = match_pipeline(plan);
    MorselCursor cursor(source_ids(*match, graph), ctx, plan.clone());
    auto chunks = drain_cursor(cursor, graph);
    if (!chunks) return error_answer(chunks.error());
    return records_of(std::move(chunks->lists), plan, ctx, graph);
  }

  // Run end to end and converted to the same texts.
  static Answer run_query(GraphAccess& graph, const char* text) {
    auto result = executor::run_query(graph, text, params(), kPlanned);
    if (!result) return error_answer(result.error());
    Answer answer;
    answer.columns = result->columns;
    for (const executor::Record& record : result->rows) answer.records.push_back(record_text(record));
    return answer;
  }

  // A stream pulled frame by frame.
  static Answer streamed(GraphAccess& graph, const char* text) {
    auto view = manager_->unregistered_view();
    ::testing::internal::CaptureStderr();  // the plan-trace line
    auto prepared = executor::prepare_query(view, text, params(), kPlanned);
    (void)::testing::internal::GetCapturedStderr();
    if (!prepared) return error_answer(prepared.error());
    auto started = executor::start_prepared_stream(graph, *prepared, params());
    if (!started) return error_answer(started.error());
    auto* stream = std::get_if<executor::QueryStream::Streaming>(&started->state);
    if (stream == nullptr) return Answer{};
    Answer answer;
    answer.columns = stream->columns;
    const auto slots = executor::resolve_column_slots(*stream);
    for (;;) {
      auto frame = executor::execute_batched_morsels(stream->source, graph);
      if (!frame) return error_answer(frame.error());
      if (!*frame) break;
      answer.records.push_back(record_text(executor::frame_to_record(std::move(**frame), slots, graph)));
    }
    return answer;
  }

  static core::tx::TxManager* manager_;
};

core::tx::TxManager* ParallelModes::manager_ = nullptr;

void expect_rows(const Answer& answer, int64_t rows) {
  if (rows == -1) {
    EXPECT_TRUE(answer.error.has_value());
  } else if (rows >= 0) {
    EXPECT_FALSE(answer.error.has_value()) << *answer.error;
    EXPECT_EQ(static_cast<int64_t>(answer.records.size()), rows);
  }
}

// The queries are dealt to slices (query i to slice i % kSlices) so that the
// shards share the longest test's minutes.
constexpr size_t kSlices = 8;
class ParallelModesSlice : public ParallelModes, public ::testing::WithParamInterface<size_t> {};

TEST_P(ParallelModesSlice, EveryModeGivesThePullTreesAnswer) {
  auto tx = manager_->begin_read().value();
  for (size_t i = GetParam(); i < std::size(kQueries); i += kSlices) {
    const Query& q = kQueries[i];
    SCOPED_TRACE(q.text);
    const planner::LogicalPlan plan = plan_of(tx, q.text);
    const Answer expected = pull_tree(plan);
    expect_rows(expected, q.rows);
    EXPECT_EQ(pull_tree(plan, tx), expected);

    const bool parallel = may_run_in_parallel(plan);
    EXPECT_EQ(parallel, q.parallel);
    if (parallel) {
      const auto match = match_pipeline(plan);
      const bool merges = match->sort || match->distinct || !plan_is_unlimited(plan);
      for (unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(fmt::format("{} threads", threads));
        core::parallel::Pool pool(threads);
        pool.run([&] {
          EXPECT_EQ(one_shot(plan, tx), expected);
          if (!merges) {
            EXPECT_EQ(cursor(plan, tx), expected);
          }
        });
      }
    }

    // End to end: parallel where allowed, and a pull tree under a writer.
    EXPECT_EQ(run_query(tx, q.text), expected);
    if (plan_aggregates(plan)) {
      core::parallel::Pool pool(3);
      pool.run([&] { EXPECT_EQ(run_query(tx, q.text), expected); });
    }
    EXPECT_EQ(streamed(tx, q.text), expected);
    {
      auto writer = manager_->begin_write();
      EXPECT_EQ(run_query(writer, q.text), expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Slices, ParallelModesSlice, ::testing::Range(size_t{0}, kSlices));

}  // namespace
}  // namespace cypher::operators::pipeline_par::tests::parallel_modes_test

// The parallel batched scans, ungrouped and grouped: over more than one
// chunk of node ids, on pools of several sizes, under a read transaction
// (parallel) and a write transaction (one pass), they must give the
// general path's answer: integer sums wrapping across chunks, floats met in
// a late chunk, averages whose double sums would round differently in
// parts, minima over integers and floats, and a value a sum refuses; groups
// in the order of their first node across chunks, with that node's key
// values (-3 and -3.0 in one group), groups first met in the last chunk,
// texts, numbers and missing keys in one key column. Also run under
// ThreadSanitizer.

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/graph/store.h"
#include "core/parallel/parallel.h"
#include "core/tx/tx_manager.h"
#include "cypher/executor/query_scope.h"
#include "cypher/executor/run_query.h"
#include "cypher/executor/value_text.h"
#include "cypher/executor/variable_slots.h"
#include "cypher/operators/aggregate/aggregate_par.h"
#include "cypher/operators/aggregate/batch_results.h"
#include "cypher/operators/aggregate/eager_aggregation.h"
#include "cypher/operators/aggregate/fast_aggregate.h"

namespace cypher::operators::aggregate::tests::aggregate_par_test {
namespace {

using core::PropertyValue;
using planner::LogicalPlan;

constexpr int64_t kNodes = 3 * AGG_CHUNK_IDS + 17;

// Label N on every node. i: the index (an integer everywhere); w: the
// largest integer in the first and the last node, 1 elsewhere (the sum
// wraps across chunks); big: 2^53 + 1 on every node (doubles round); f: an
// integer except one float in the last chunk; m: integers, with one float
// in the second chunk equal to a neighbouring integer; s: an integer except
// one text in the last chunk; g: a text of 13 kinds, others first met in
// the last chunk, missing on node 5, the integer 1 on node 100 and the
// float 1.0 on node 150000 (one group).
core::graph::GraphStore chunked_graph() {
  core::graph::GraphStore store;
  for (int64_t i = 0; i < kNodes; ++i) {
    const std::vector<std::string_view> labels{"N"};
    const int64_t max = std::numeric_limits<int64_t>::max();
    std::vector<core::PropertyMap::Entry> props{
        {"i", i},
        {"w", i == 0 || i == kNodes - 1 ? max : int64_t{1}},
        {"big", int64_t{9007199254740993}},
        {"f", i == kNodes - 5 ? PropertyValue(0.5) : PropertyValue(i % 3)},
        {"m", i == AGG_CHUNK_IDS + 3 ? PropertyValue(-3.0) : PropertyValue(-(i % 4))},
        {"s", i == kNodes - 2 ? PropertyValue("x") : PropertyValue(i)},
    };
    if (i == 100)
      props.push_back({"g", int64_t{1}});
    else if (i == 150000)
      props.push_back({"g", 1.0});
    else if (i >= kNodes - 100)
      props.push_back({"g", fmt::format("late{}", i % 3)});
    else if (i != 5)
      props.push_back({"g", fmt::format("g{}", (i * 7) % 13)});
    EXPECT_TRUE(store.create_node(labels, core::PropertyMap(std::move(props))).has_value());
  }
  // Relationships T (U on every fifth) from two nodes in three, and loops.
  for (int64_t i = 0; i < kNodes; ++i) {
    const core::NodeId from{static_cast<uint64_t>(i)};
    if (i % 3 != 0) {
      const core::NodeId to{static_cast<uint64_t>((i * 7 + 1) % kNodes)};
      EXPECT_TRUE(store.create_edge(from, to, i % 5 == 0 ? "U" : "T", {}).has_value());
    }
    if (i % 1000 == 7) {
      EXPECT_TRUE(store.create_edge(from, from, "T", {}).has_value());
    }
  }
  return store;
}

const char* const kQueries[] = {
    "MATCH (n:N) RETURN count(*) AS c, sum(n.i) AS s, avg(n.i) AS a, min(n.i) AS lo, max(n.i) AS hi",
    "MATCH (n) RETURN sum(n.w) AS s, count(n.w) AS c",
    "MATCH (n) RETURN avg(n.big) AS a, sum(n.big) AS s",
    "MATCH (n) RETURN sum(n.f) AS s, avg(n.f) AS a, max(n.f) AS hi",
    "MATCH (n) RETURN min(n.m) AS lo, max(n.m) AS hi",
    "MATCH (n) RETURN sum(n.s) AS s",
    "MATCH (n) WHERE n.i % 2 = 0 RETURN count(*) AS c, avg(n.i) AS a",
    "MATCH (n:N) RETURN n.g AS g, count(*) AS c, avg(n.i) AS a, min(n.m) AS lo, max(n.i) AS hi",
    "MATCH (n) RETURN n.g AS g, sum(n.f) AS s",
    "MATCH (n) RETURN n.g AS g, sum(n.s) AS s",
    "MATCH (n) RETURN n.m AS m, count(*) AS c, sum(n.w) AS w",
    "MATCH (n) RETURN n.g AS g, n.m AS m, count(*) AS c",
};

std::string answer(const QueryExpected<std::vector<frame::Frame>>& rows) {
  if (!rows) return "error " + rows.error().message();
  std::string text;
  for (const frame::Frame& row : *rows)
    for (const frame::FrameValue& cell : row.cells()) text += executor::value_text(cell.to_value()) + " | ";
  return text;
}

class ParallelScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { manager_ = new core::tx::TxManager(chunked_graph()); }
  static void TearDownTestSuite() {
    delete manager_;
    manager_ = nullptr;
  }
  // The aggregation at the top of `query`'s plan, with its slots (under
  // the caller's query scope).
  struct Aggregation {
    LogicalPlan plan;
    operators::ExecContext ctx;
    [[nodiscard]] const LogicalPlan::EagerAggregation& node() const {
      return *plan.get_if<LogicalPlan::EagerAggregation>();
    }
  };
  static std::optional<Aggregation> plan_aggregation(const core::graph::GraphAccess& graph, const char* query,
                                                     bool optimize) {
    auto planned = executor::plan_query(graph, query, executor::QueryOptions{.optimize = optimize});
    EXPECT_TRUE(planned.has_value());
    if (!planned || !planned->plan.is<LogicalPlan::EagerAggregation>()) return std::nullopt;
    Aggregation aggregation{std::move(planned->plan), {}};
    executor::collect_variable_slots(aggregation.plan, aggregation.ctx);
    return aggregation;
  }

  static core::tx::TxManager* manager_;
};

core::tx::TxManager* ParallelScan::manager_ = nullptr;

// The queries are dealt to slices (query i to slice i % kSlices) so that the
// shards share the longest test's minutes.
constexpr size_t kSlices = 4;
class ParallelScanSlice : public ParallelScan, public ::testing::WithParamInterface<size_t> {};

TEST_P(ParallelScanSlice, GivesTheGeneralPathsAnswerOnEveryHandleAndPool) {
  auto reader = manager_->begin_read().value();
  for (size_t i = GetParam(); i < std::size(kQueries); i += kSlices) {
    const char* query = kQueries[i];
    SCOPED_TRACE(query);
    executor::QueryScope scope(ValueMap{});
    const std::optional<Aggregation> aggregation = plan_aggregation(reader, query, false);
    ASSERT_TRUE(aggregation.has_value());
    const LogicalPlan::EagerAggregation* node = &aggregation->node();
    const operators::ExecContext& ctx = aggregation->ctx;

    auto writer = manager_->begin_write();
    const std::string expected = answer(aggregate_generally(*node, writer, ctx));
    auto sequential = aggregate_batched(*node, writer, ctx);
    ASSERT_TRUE(sequential.has_value());
    if (!*sequential) {
      // Only a refused value steps aside.
      EXPECT_TRUE(expected.starts_with("error"));
    } else {
      EXPECT_EQ(answer(std::move(**sequential)), expected);
    }
    for (unsigned threads : {1u, 3u, 8u}) {
      SCOPED_TRACE(fmt::format("{} threads", threads));
      core::parallel::Pool pool(threads);
      pool.run([&] {
        auto parallel = aggregate_batched(*node, reader, ctx);
        ASSERT_TRUE(parallel.has_value());
        ASSERT_EQ(parallel->has_value(), sequential->has_value());
        if (*parallel) {
          EXPECT_EQ(answer(std::move(**parallel)), expected);
        }
      });
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Slices, ParallelScanSlice, ::testing::Range(size_t{0}, kSlices));

// Counts of the relationships of every scanned node, added up over chunks
// on the pool, are the general path's.
TEST_F(ParallelScan, CountsOfExpansionsAreTheGeneralPaths) {
  auto reader = manager_->begin_read().value();
  const char* const queries[] = {
      "MATCH (:N)-[r:T]->(:N) RETURN count(r) AS c",
      "MATCH (a)-[r]-(b) RETURN count(*) AS c, count(r) AS cr",
      "MATCH (a:N)<-[r:U]-(b) RETURN count(b) AS c",
      "MATCH (a)-[r:T]->(a) RETURN count(*) AS c",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    executor::QueryScope scope(ValueMap{});
    const std::optional<Aggregation> aggregation = plan_aggregation(reader, query, true);
    ASSERT_TRUE(aggregation.has_value());
    const LogicalPlan::EagerAggregation* node = &aggregation->node();
    const operators::ExecContext& ctx = aggregation->ctx;
    auto writer = manager_->begin_write();
    const std::string expected = answer(aggregate_generally(*node, writer, ctx));
    EXPECT_FALSE(expected.starts_with("error"));
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(fmt::format("{} threads", threads));
      core::parallel::Pool pool(threads);
      pool.run([&] {
        auto fast = fast_aggregate(*node, reader, ctx);
        ASSERT_TRUE(fast.has_value());
        if (*fast) {
          EXPECT_EQ(answer(std::move(**fast)), expected);
        }
      });
    }
  }
}

// A chunk that meets the deadline stops the scan with the timeout error.
TEST_F(ParallelScan, StopsAtTheDeadline) {
  auto reader = manager_->begin_read().value();
  const std::vector<core::NodeId> ids = static_cast<const core::graph::GraphAccess&>(reader).all_node_ids();
  const std::vector<BatchAggItem> aggs{{"i", 0, BatchAggKind::Sum}};
  const std::vector<size_t> columns{0};
  const std::vector<uint32_t> key_ids{
      *static_cast<const core::graph::GraphAccess&>(reader).interner().lookup("i")};
  std::vector<BatchAccumulator> accs = new_accumulators(aggs);
  executor::QueryScope scope(std::make_shared<const frame::QueryContext>(ValueMap{}, uint64_t{0}));
  auto result = aggregate_ungrouped_parallel(reader, ids, aggs, columns, key_ids, accs);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), QueryError::Kind::Timeout);
}

}  // namespace
}  // namespace cypher::operators::aggregate::tests::aggregate_par_test

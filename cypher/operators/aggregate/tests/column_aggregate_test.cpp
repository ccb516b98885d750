// Grouping by one text key from a read transaction's columns against the
// general path (the input drained and grouped row by row): a table of
// queries, each saying whether the columns serve it, so that a case cannot
// pass by never reaching the path it is about, every one run on pools of
// 1, 3 and 8 threads over more than one chunk of ids. The data holds what
// the columns must get right (missing keys and nulls in one group, the
// empty text, a text first met in the last node, integers and floats kept
// apart, signed zeros, float sums whose rounding follows the scan order,
// integer averages past 2^53 in total) and what must send the query
// elsewhere (a number among texts, a number key, a tagged temporal text,
// NaN, integers past 2^53, kinds a sum would mix, small scans). Also run
// under ThreadSanitizer.

#include <gtest/gtest.h>

#include <cmath>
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
#include "cypher/operators/aggregate/batch_plan.h"
#include "cypher/operators/aggregate/column_aggregate.h"
#include "cypher/operators/aggregate/eager_aggregation.h"
#include "cypher/operators/aggregate/tests/aggregation_of.h"

namespace cypher::operators::aggregate::tests::column_aggregate_test {
namespace {

using core::PropertyValue;
using planner::LogicalPlan;

constexpr int64_t kNodes = 50000;

// Label P on every node, Q on every third, R on every tenth.
// city: one of seven texts, the empty text among them; missing on every
// eleventh node, and a text of its own on the last node. age: an integer.
// score: a float whose sums round by their order (1e16 beside tenths),
// with infinities. zero: 0.0, -0.0 or 1.5. mixed: an integer on even
// nodes, a float on odd ones. huge: 2^52 + n (averages past 2^53 in
// total, whose double sums round).
// big: 2^53 + 1 on one node. nanv: NaN on one node. odd: a city, or a
// number on one node. tagged: a city, or a tagged temporal text on one.
// k: a number.
core::graph::GraphStore city_graph() {
  const char* const cities[] = {"Oslo", "Zürich", "", "Lima", "Oslo ", "Kyiv", "Nara"};
  core::graph::GraphStore store;
  for (int64_t n = 0; n < kNodes; ++n) {
    std::vector<std::string_view> labels{"P"};
    if (n % 3 == 0) labels.push_back("Q");
    if (n % 10 == 0) labels.push_back("R");
    const std::string city = n == kNodes - 1 ? "late" : cities[(n * n + n / 7) % 7];
    double score = n % 5 == 0 ? 1e16 : static_cast<double>(n % 17) / 10.0;
    if (n == 4321) score = std::numeric_limits<double>::infinity();
    std::vector<core::PropertyMap::Entry> props{
        {"age", 18 + (n * 7919) % 63},
        {"score", score},
        {"zero", n % 3 == 0 ? 0.0 : (n % 3 == 1 ? -0.0 : 1.5)},
        {"mixed", n % 2 == 0 ? PropertyValue(n % 9) : PropertyValue(static_cast<double>(n % 9) + 0.25)},
        {"huge", (int64_t{1} << 52) + n},
        {"big", n == 777 ? int64_t{9007199254740993} : n},
        {"nanv", n == 30000 ? std::nan("") : 1.0},
        {"odd", n == 40000 ? PropertyValue(int64_t{3}) : PropertyValue(city)},
        {"tagged", n == 20000 ? PropertyValue("__cypher_date:2020-01-01") : PropertyValue(city)},
        {"k", n % 13},
    };
    if (n % 11 != 0) props.emplace_back("city", city);
    EXPECT_TRUE(store.create_node(labels, core::PropertyMap(std::move(props))).has_value());
  }
  return store;
}

struct Case {
  const char* query;
  bool columns;  // whether the columns serve it
};

const Case kCases[] = {
    {"MATCH (p:P) RETURN p.city AS city, count(*) AS c, avg(p.age) AS a ORDER BY c DESC, city LIMIT 10",
     true},
    {"MATCH (p) RETURN p.city AS city, count(p) AS c, count(p.age) AS n, sum(p.age) AS s, min(p.age) AS lo, "
     "max(p.age) AS hi",
     true},
    {"MATCH (p:Q) RETURN p.city AS city, count(*) AS c, sum(p.score) AS s, avg(p.score) AS a", true},
    {"MATCH (p:P) RETURN p.city AS city, min(p.score) AS lo, max(p.score) AS hi, min(p.zero) AS z, "
     "max(p.zero) AS zz",
     true},
    {"MATCH (p:P) RETURN p.city AS city, avg(p.mixed) AS a, count(p.mixed) AS c", true},
    {"MATCH (p:P) RETURN p.city AS city, avg(p.huge) AS a, sum(p.huge) AS s", true},
    {"MATCH (p:P) RETURN p.never AS x, count(*) AS c, sum(p.never) AS s, avg(p.never) AS a, max(p.never) AS "
     "m",
     true},
    {"MATCH (p:P) RETURN p.city AS city, count(*) AS c, sum(p.never) AS s", true},
    // Kinds a sum, minimum or maximum would mix; values no column holds.
    {"MATCH (p:P) RETURN p.city AS city, sum(p.mixed) AS s", false},
    {"MATCH (p:P) RETURN p.city AS city, min(p.mixed) AS m", false},
    {"MATCH (p:P) RETURN p.city AS city, avg(p.big) AS a", false},
    {"MATCH (p:P) RETURN p.city AS city, max(p.nanv) AS m", false},
    {"MATCH (p:P) RETURN p.city AS city, count(p.city) AS c", false},
    // Keys the text column does not hold.
    {"MATCH (p:P) RETURN p.odd AS odd, count(*) AS c", false},
    {"MATCH (p:P) RETURN p.tagged AS t, count(*) AS c", false},
    {"MATCH (p:P) RETURN p.k AS k, count(*) AS c, avg(p.age) AS a", false},
    // Other shapes and small scans.
    {"MATCH (p:P) RETURN p.city AS city, p.k AS k, count(*) AS c", false},
    {"MATCH (p:P) WHERE p.age > 40 RETURN p.city AS city, count(*) AS c", false},
    {"MATCH (p:P) RETURN p.city AS city, count(DISTINCT p.age) AS c", false},
    {"MATCH (p:R) RETURN p.city AS city, count(*) AS c", false},
    {"MATCH (p:Nope) RETURN p.city AS city, count(*) AS c", false},
};

struct Answer {
  std::vector<std::string> rows;
  std::optional<std::string> error;
  bool operator==(const Answer&) const = default;
};

Answer answer_of(const QueryExpected<std::vector<frame::Frame>>& rows) {
  if (!rows) return Answer{{}, rows.error().message()};
  Answer answer;
  for (const frame::Frame& row : *rows) {
    std::string text;
    // value_text shows -0.0 and 0.0 alike; the sign is part of the answer.
    for (const frame::FrameValue& cell : row.cells()) {
      const CypherValue v = cell.to_value();
      text += executor::value_text(v);
      if (v.kind() == CypherValue::Kind::Float && std::signbit(v.as_float())) text += "(-)";
      text += " | ";
    }
    answer.rows.push_back(std::move(text));
  }
  return answer;
}

// The query's aggregation: planned over `tx`, answered by the general
// path, by the column form alone (none when it steps aside) and by the
// batched path that chooses it, on pools of 1, 3 and 8 threads. Returns the
// general answer; `served` says whether the columns served every pool.
Answer check(core::tx::ReadTx& tx, const char* query, bool served) {
  SCOPED_TRACE(query);
  executor::QueryScope scope(ValueMap{});
  auto planned = executor::plan_query(tx, query, executor::QueryOptions{.optimize = true});
  EXPECT_TRUE(planned.has_value()) << planned.error().message();
  if (!planned) return {};
  const LogicalPlan::EagerAggregation* node = aggregation_of(planned->plan);
  EXPECT_NE(node, nullptr);
  if (node == nullptr) return {};
  operators::ExecContext ctx;
  executor::collect_variable_slots(planned->plan, ctx);
  const Answer general = answer_of(aggregate_generally(*node, tx, ctx));
  EXPECT_FALSE(general.error.has_value()) << *general.error;
  for (const unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    core::parallel::Pool pool(threads);
    pool.run([&] {
      bool columns = false;
      if (const std::optional<BatchPlan> plan = match_batch_plan(*node); plan && node->keys.size() == 1) {
        const QueryExpected<BatchJob> job = prepare_batch_job(*plan, tx, ctx);
        ASSERT_TRUE(job.has_value());
        BatchOutcome outcome = column_aggregate(tx, *plan, *job, node->keys[0], node->aggregations, ctx);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        columns = outcome->has_value();
        if (columns) {
          EXPECT_EQ(answer_of(std::move(**outcome)), general);
        }
      }
      EXPECT_EQ(columns, served);
      BatchOutcome batched = aggregate_batched(*node, tx, ctx);
      ASSERT_TRUE(batched.has_value()) << batched.error().message();
      if (*batched) {
        EXPECT_EQ(answer_of(std::move(**batched)), general);
      }
    });
  }
  return general;
}

class ColumnAggregate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { manager_ = new core::tx::TxManager(city_graph()); }
  static void TearDownTestSuite() {
    delete manager_;
    manager_ = nullptr;
  }
  static core::tx::TxManager* manager_;
};

core::tx::TxManager* ColumnAggregate::manager_ = nullptr;

TEST_F(ColumnAggregate, GivesTheGeneralPathsAnswer) {
  auto tx = manager_->begin_read().value();
  for (const Case& c : kCases) check(tx, c.query, c.columns);
}

// A scan of a label reads the node list that the snapshot keeps for it,
// not a list of its own per query (at ten million nodes the copy cost more
// than the aggregation); a filtered scan, and a reader whose snapshot keeps
// no list, list their own nodes.
TEST_F(ColumnAggregate, ScansTheLabelListTheSnapshotKeeps) {
  core::tx::TxManager manager(city_graph());
  auto old = manager.begin_read().value();
  const auto job_of = [](core::tx::ReadTx& tx, const char* query) {
    executor::QueryScope scope(ValueMap{});
    auto planned = executor::plan_query(tx, query, executor::QueryOptions{.optimize = true});
    EXPECT_TRUE(planned.has_value());
    operators::ExecContext ctx;
    executor::collect_variable_slots(planned->plan, ctx);
    const std::optional<BatchPlan> plan = match_batch_plan(*aggregation_of(planned->plan));
    EXPECT_TRUE(plan.has_value());
    QueryExpected<BatchJob> job = prepare_batch_job(*plan, tx, ctx);
    EXPECT_TRUE(job.has_value());
    return std::move(*job);
  };
  const char* grouped = "MATCH (p:Q) RETURN p.city AS city, count(*) AS c";
  const auto kept = old.label_node_ids("Q");
  ASSERT_NE(kept, nullptr);
  const BatchJob job = job_of(old, grouped);
  EXPECT_EQ(job.node_ids().data(), kept->ids.data());
  EXPECT_EQ(job_of(old, "MATCH (p:P) RETURN count(p.age) AS n").node_ids().data(),
            old.label_node_ids("P")->ids.data());
  const BatchJob filtered = job_of(old, "MATCH (p:Q) WHERE p.age > 40 RETURN p.city AS city, count(*) AS c");
  EXPECT_NE(filtered.node_ids().data(), kept->ids.data());
  EXPECT_LT(filtered.node_ids().size(), kept->ids.size());

  {
    auto w = manager.begin_write();
    ASSERT_TRUE(w.create_node(std::vector<std::string_view>{"Q"}, core::PropertyMap{}).has_value());
    w.commit();
  }
  auto now = manager.begin_read().value();
  ASSERT_NE(now.label_node_ids("Q"), nullptr);
  ASSERT_EQ(old.label_node_ids("Q"), nullptr);
  const BatchJob own = job_of(old, grouped);
  EXPECT_EQ(std::vector<core::NodeId>(own.node_ids().begin(), own.node_ids().end()), kept->ids);
  EXPECT_EQ(job_of(now, grouped).node_ids().size(), kept->ids.size() + 1);
}

// The columns are those of the reader's snapshot: after a commit between
// two reads the newer reader gets new ones, and the older reader, whose
// columns are no longer kept, is answered by the other paths.
TEST_F(ColumnAggregate, FollowsTheSnapshot) {
  core::tx::TxManager manager(city_graph());
  const char* query = "MATCH (p:P) RETURN p.city AS city, count(*) AS c, avg(p.age) AS a";
  auto old = manager.begin_read().value();
  const Answer before = check(old, query, true);
  {
    auto w = manager.begin_write();
    const std::vector<core::NodeId> ids = w.nodes_by_label("P");
    for (const size_t n : {size_t{0}, size_t{12345}, ids.size() - 2})
      ASSERT_TRUE(w.set_node_properties(ids[n], core::PropertyMap(std::vector<core::PropertyMap::Entry>{
                                                    {"city", PropertyValue("new")}, {"age", int64_t{99}}}))
                      .has_value());
    w.commit();
  }
  auto now = manager.begin_read().value();
  const Answer after = check(now, query, true);
  EXPECT_NE(after, before);
  EXPECT_EQ(check(old, query, false), before) << "older than the kept columns";
}

}  // namespace
}  // namespace cypher::operators::aggregate::tests::column_aggregate_test

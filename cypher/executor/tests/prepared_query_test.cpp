#include "cypher/executor/prepared_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/graph/store.h"
#include "core/parallel/parallel.h"
#include "core/tx/tx_manager.h"
#include "cypher/executor/query_scope.h"
#include "cypher/executor/run_query.h"
#include "cypher/executor/value_text.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/frame/query_context.h"

namespace cypher::executor::tests::prepared_query_test {
namespace {

using std::chrono::nanoseconds;

ValueMap param(std::string_view name, CypherValue value) {
  ValueMap params;
  params.emplace(std::string(name), std::move(value));
  return params;
}

PreparedQuery prepare_ok(const core::graph::GraphAccess& view, std::string_view text,
                         const ValueMap& params = {}) {
  auto prepared = prepare_query(view, text, params);
  EXPECT_TRUE(prepared.has_value()) << text << ": " << (prepared ? "" : prepared.error().message());
  return prepared ? std::move(*prepared) : PreparedQuery{{}, planner::LogicalPlan::EmptyRow{}};
}

size_t count_lines_with(const std::string& text, std::string_view needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(PreparedQuery, ShortDurationTexts) {
  const std::pair<int64_t, const char*> cases[] = {
      {3'000'000, "3ms"},
      {1'250'000, "1.25ms"},
      {420'000, "420µs"},
      {2'000'031'000, "2.000031s"},
      {512, "512ns"},
      {0, "0ns"},
      {1'000, "1µs"},
      {1'000'000'000, "1s"},
      {999'999'999, "999.999999ms"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(short_duration_text(nanoseconds(ns)), text) << ns;
}

// Exactly one trace line per successful preparation, none for a failed
// one, and the query's state is gone afterwards either way.
TEST(PreparedQuery, TraceLineOnlyForSuccess) {
  core::graph::GraphStore graph;
  ::testing::internal::CaptureStderr();
  auto failed = prepare_query(graph, "RETURN (", param("p", CypherValue(1)));
  const std::string after_failure = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), QueryError::Kind::Syntax);
  EXPECT_EQ(count_lines_with(after_failure, "[plan-trace]"), 0u);
  EXPECT_EQ(frame::current_query_context(), nullptr);

  ::testing::internal::CaptureStderr();
  const PreparedQuery prepared = prepare_ok(graph, "RETURN 1 AS x");
  const std::string after_success = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_lines_with(after_success, "[plan-trace] hints="), 1u) << after_success;
  EXPECT_NE(after_success.find(" planner="), std::string::npos);
  EXPECT_NE(after_success.find(" optimizer="), std::string::npos);
  EXPECT_NE(after_success.find(" total="), std::string::npos);
  EXPECT_EQ(after_success.back(), '\n');
  EXPECT_EQ(frame::current_query_context(), nullptr);
}

// RUN plans once; the kept plan runs again and again, each time with the
// parameters of its own call, and describes itself without running.
TEST(PreparedQuery, PreparedOnceRunsManyTimes) {
  core::tx::TxManager manager{core::graph::GraphStore{}};
  auto view = manager.unregistered_view();
  const PreparedQuery prepared = prepare_ok(view, "RETURN $p AS p", param("p", CypherValue(1)));
  EXPECT_EQ(prepared.columns, std::vector<std::string>{"p"});
  EXPECT_EQ(prepared.mode, parser::ExplainMode::Normal);
  EXPECT_EQ(prepared.query_type, QueryType::Read);
  EXPECT_EQ(frame::current_query_context(), nullptr);

  auto tx = manager.begin_read().value();
  for (int64_t p : {7, 8}) {
    auto result = execute_prepared(tx, prepared, param("p", CypherValue(p)));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_EQ(result->rows.size(), 1u);
    EXPECT_EQ(result->rows[0][0].as_int(), p);
    EXPECT_EQ(frame::current_query_context(), nullptr);
  }

  const PreparedQuery explain = prepare_ok(view, "EXPLAIN CREATE (n:A) RETURN n");
  EXPECT_EQ(explain.mode, parser::ExplainMode::Explain);
  EXPECT_EQ(explain.query_type, QueryType::ReadWrite);
  auto described = start_prepared_stream(tx, explain, {});
  ASSERT_TRUE(described.has_value());
  const auto* complete = std::get_if<QueryStream::Complete>(&described->state);
  ASSERT_NE(complete, nullptr);
  EXPECT_TRUE(complete->result.plan.has_value());
  EXPECT_TRUE(complete->result.rows.empty());
  EXPECT_EQ(tx.node_count(), 0u);
}

// A stream of rows hands them out one by one and keeps answering the end;
// the same stream consumed at once gives the same records.
TEST(PreparedQuery, StreamHandsOutFramesThenEndForever) {
  core::tx::TxManager manager{core::graph::GraphStore{}};
  auto view = manager.unregistered_view();
  const PreparedQuery prepared = prepare_ok(view, "RETURN $p AS p, 2 AS q");
  auto tx = manager.begin_read().value();

  auto started = start_prepared_stream(tx, prepared, param("p", CypherValue("a")));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(frame::current_query_context(), nullptr);
  auto* stream = std::get_if<QueryStream::Streaming>(&started->state);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->columns, (std::vector<std::string>{"p", "q"}));
  // A pull tree left to its pulls: nothing was produced at the start.
  EXPECT_TRUE(std::holds_alternative<StreamSource::Tree>(stream->source.state));
  EXPECT_EQ(stream->row_estimate, 0u);
  const std::vector<std::optional<size_t>> slots = resolve_column_slots(*stream);
  ASSERT_EQ(slots.size(), 2u);
  ASSERT_TRUE(slots[0] && slots[1]);

  auto first = execute_batched_morsels(stream->source, tx);
  ASSERT_TRUE(first.has_value() && first->has_value());
  const Record record = frame_to_record(std::move(**first), slots, tx);
  EXPECT_EQ(record[0].as_string(), "a");
  EXPECT_EQ(record[1].as_int(), 2);
  for (int i = 0; i < 3; ++i) {
    auto end = execute_batched_morsels(stream->source, tx);
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }

  auto again = start_prepared_stream(tx, prepared, param("p", CypherValue("b")));
  ASSERT_TRUE(again.has_value());
  auto all = stream_batched_records(std::get<QueryStream::Streaming>(std::move(again->state)), tx);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->columns, (std::vector<std::string>{"p", "q"}));
  ASSERT_EQ(all->rows.size(), 1u);
  EXPECT_EQ(all->rows[0][0].as_string(), "b");
}

// Chunks are handed out in chunk order, empty ones skipped; a column
// without a slot reads null; a huge estimate reserves nothing up front but
// every row still comes back.
TEST(PreparedQuery, ChunkedStreamWithUnknownColumnAndHugeEstimate) {
  core::graph::GraphStore graph;
  QueryStream::Streaming stream;
  stream.ctx.declare("x", frame::FrameLayout::kDeclaredSlotKind);
  auto row = [](int64_t x) {
    frame::Frame f = frame::take_row_sized(1);
    f[0] = frame::FrameValue::from_value(CypherValue(x));
    return f;
  };
  std::vector<operators::FrameList> lists(4);
  lists[0].push_back(row(1));
  lists[0].push_back(row(2));
  lists[2].push_back(row(3));
  stream.source.state = StreamSource::Chunks{std::move(lists)};
  stream.columns = {"x", "missing"};
  stream.row_estimate = 10'000'000;
  const std::vector<std::optional<size_t>> slots = resolve_column_slots(stream);
  EXPECT_EQ(slots, (std::vector<std::optional<size_t>>{0, std::nullopt}));

  auto result = stream_batched_records(std::move(stream), graph);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->rows.size(), 3u);
  for (int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result->rows[i][0].as_int(), i + 1);
    EXPECT_TRUE(result->rows[i][1].is_null());
  }
}

// A cursor stream runs a wave only when the frames of the last one are used
// up, each time for the query that started the stream (bound around the
// wave, whatever the pulling thread has bound), and answers the end for
// good once the ids are used up.
TEST(PreparedQuery, CursorStreamRunsWavesOnDemandForItsQuery) {
  core::graph::GraphStore graph;
  core::parallel::Pool pool(2);
  pool.run([&] {
    constexpr size_t kMorsel = operators::pipeline_par::kMorselSize;
    std::vector<core::NodeId> ids(4 * kMorsel + 5);
    StreamSource source;
    auto query = std::make_shared<const frame::QueryContext>(param("p", CypherValue(1)));
    // One row per morsel, whatever it holds.
    source.state =
        StreamCursor{std::make_unique<operators::pipeline_par::MorselCursor>(
                         std::move(ids), operators::ExecContext{}, planner::LogicalPlan::EmptyRow{}),
                     {},
                     0,
                     0,
                     query};
    auto& cursor = *std::get<StreamCursor>(source.state).cursor;
    EXPECT_EQ(cursor.position(), 0u);
    std::vector<size_t> positions;
    for (;;) {
      auto frame = execute_batched_morsels(source, graph);
      ASSERT_TRUE(frame.has_value()) << frame.error().message();
      if (!*frame) break;
      positions.push_back(cursor.position());
      EXPECT_EQ(frame::current_query_context(), nullptr);
    }
    EXPECT_EQ(positions,
              (std::vector<size_t>{2 * kMorsel, 2 * kMorsel, 4 * kMorsel, 4 * kMorsel, 4 * kMorsel + 5}));
    for (int i = 0; i < 2; ++i) {
      auto end = execute_batched_morsels(source, graph);
      ASSERT_TRUE(end.has_value());
      EXPECT_FALSE(end->has_value());
    }

    // The stream's query has run out of time: its next wave says so.
    StreamSource late;
    late.state = StreamCursor{
        std::make_unique<operators::pipeline_par::MorselCursor>(
            std::vector<core::NodeId>(3), operators::ExecContext{}, planner::LogicalPlan::EmptyRow{}),
        {},
        0,
        0,
        std::make_shared<const frame::QueryContext>(ValueMap{}, uint64_t{0})};
    auto timed_out = execute_batched_morsels(late, graph);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind(), QueryError::Kind::Timeout);
  });
}

// What a read answers: its columns and records as text, or its error.
struct Answer {
  std::vector<std::string> columns;
  std::vector<std::string> records;
  std::string error;
  bool operator==(const Answer&) const = default;
};

std::string record_text(const Record& record) {
  std::string text;
  for (const CypherValue& value : record) text += value_text(value) + '|';
  return text;
}

// The read run whole, in one call.
Answer run_whole(core::graph::GraphAccess& graph, const PreparedQuery& prepared) {
  auto result = execute_prepared(graph, prepared, {});
  if (!result) return Answer{{}, {}, result.error().message()};
  Answer answer{result->columns, {}, {}};
  for (const Record& record : result->rows) answer.records.push_back(record_text(record));
  return answer;
}

// The read started and then pulled a frame at a time; `tree` tells whether
// it was a pull tree left to its pulls.
Answer run_streamed(core::graph::GraphAccess& graph, const PreparedQuery& prepared, bool& tree) {
  auto started = start_prepared_stream(graph, prepared, {});
  if (!started) return Answer{{}, {}, started.error().message()};
  auto& stream = std::get<QueryStream::Streaming>(started->state);
  tree = std::holds_alternative<StreamSource::Tree>(stream.source.state);
  Answer answer{stream.columns, {}, {}};
  const std::vector<std::optional<size_t>> slots = resolve_column_slots(stream);
  for (;;) {
    auto frame = execute_batched_morsels(stream.source, graph);
    // Records sent before an error stay sent; the answer is the error.
    if (!frame) return Answer{{}, {}, frame.error().message()};
    if (!*frame) return answer;
    answer.records.push_back(record_text(frame_to_record(std::move(**frame), slots, graph)));
  }
}

class StreamedReads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    manager_ = new core::tx::TxManager(core::graph::GraphStore{});
    auto w = manager_->begin_write();
    const char* setup[] = {
        "UNWIND range(1, 3000) AS i CREATE (:P {i: i, g: i % 7, name: 'p' + toString(i)})",
        "CREATE (:P {i: 0})",  // no name, no g
        "MATCH (a:P), (b:P) WHERE a.i < 200 AND b.i = a.i + 1 CREATE (a)-[:KNOWS {w: a.i}]->(b)",
    };
    for (const char* text : setup) ASSERT_TRUE(run_query(w, text, {}).has_value()) << text;
    w.commit();
  }
  static void TearDownTestSuite() {
    delete manager_;
    manager_ = nullptr;
  }
  static core::tx::TxManager* manager_;
};

core::tx::TxManager* StreamedReads::manager_ = nullptr;

// A read streamed a frame at a time answers what the same plan run whole
// does (columns, records in order, the error), whether its plan streams
// (UNWIND, scans with filters and projections, expansions, OPTIONAL MATCH,
// subqueries per row) or must still hold its rows (ORDER BY, aggregation,
// DISTINCT, UNION: inside their operators, at the first pull); every one
// is left to its pulls.
TEST_F(StreamedReads, GiveTheWholeRunsAnswer) {
  const char* const cases[] = {
      "UNWIND range(1, 10000) AS i RETURN i, i * 2 AS d",
      "UNWIND range(1, 9000) AS i WITH i WHERE i % 2 = 0 RETURN i",
      "MATCH (n:P) WHERE n.i % 3 = 0 RETURN n.i AS i, n.name AS name",
      "MATCH (n:P) RETURN n.i + 1 AS j, toUpper(n.name) AS u, n.g AS g",
      "MATCH (n:P) WHERE n.i > 2990 OR n.i = 0 RETURN n",
      "MATCH (n:P) RETURN n.i AS i SKIP 100 LIMIT 2500",
      "MATCH (n:P) WITH n.i AS i RETURN i, [x IN range(1, 3) | x * i] AS l LIMIT 7000",
      "MATCH (a:P)-[r:KNOWS]->(b) WHERE a.i < 150 RETURN a.i, r.w, b.name",
      "MATCH (n:P) WHERE n.i < 250 OPTIONAL MATCH (n)-[:KNOWS]->(m) RETURN n.i, m.i",
      "MATCH (n:P) WHERE n.i < 60 RETURN n.i, [(n)-[:KNOWS]->(m) | m.i] AS next",
      "MATCH (n:P) WHERE exists { (n)-[:KNOWS]->() } AND n.i % 2 = 1 RETURN n.i",
      "MATCH (n:P) RETURN n.i AS i ORDER BY i DESC LIMIT 20",
      "MATCH (n:P) RETURN n.g AS g, count(*) AS c ORDER BY g",
      "MATCH (n:P) RETURN DISTINCT n.g AS g",
      "MATCH (n:P) WHERE n.i <= 3 RETURN n.i AS i UNION MATCH (n:P) WHERE n.i <= 5 RETURN n.i AS i",
      // Unions, DISTINCT and products that stream: first occurrences across
      // batches and parts, the left part first, left-major combinations.
      "MATCH (n:P) WHERE n.i <= 2000 RETURN n.i AS i UNION ALL UNWIND range(1, 5000) AS i RETURN i",
      "MATCH (n:P) RETURN n.g AS g UNION MATCH (n:P) RETURN n.i % 5 AS g",
      "UNWIND range(1, 10000) AS i RETURN i % 3 AS a UNION UNWIND range(1, 9000) AS i RETURN i % 4 AS a",
      "UNWIND range(1, 10000) AS i RETURN DISTINCT i % 13 AS r, i % 2 AS odd",
      "UNWIND range(1, 10000) AS i WITH DISTINCT (10000 - i) % 4099 AS r RETURN r",
      "MATCH (n:P) WHERE n.i > 10 RETURN DISTINCT n.g AS g, n.i % 2 AS odd",
      "MATCH (a:P), (b:P) WHERE a.i <= 300 AND b.i <= 30 RETURN a.i AS x, b.i AS y",
      "MATCH (a:P) WHERE a.i < 5 MATCH (b:P) WHERE b.i > 2995 RETURN a.i AS x, b.name AS y",
      "MATCH (n:P) RETURN count(*) AS c",
      // Errors, late in the rows: the same error, whatever came before it.
      "UNWIND range(1, 10000) AS i RETURN 1 / (i - 9000) AS x",
      "MATCH (n:P) RETURN n.i / (n.i - 2500) AS x",
      "MATCH (n:P) WHERE n.i / (n.i - 2700) > -5 RETURN n.i",
      "UNWIND range(1, 5000) AS i RETURN i UNION UNWIND range(1, 5000) AS i RETURN 1 / (i - 4000) AS i",
      "UNWIND range(1, 10000) AS i RETURN DISTINCT 1 / (i - 9000) AS x",
      "MATCH (a:P), (b:P) WHERE b.i < 3 RETURN a.i / (a.i - 2000) AS x, b.i AS y",
      "MATCH (a:P), (b:P) WHERE a.i < 3 RETURN a.i AS x, b.i / (b.i - 2000) AS y",
  };
  core::tx::ReadTx tx = manager_->begin_read().value();
  auto view = manager_->unregistered_view();
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    ::testing::internal::CaptureStderr();  // the plan-trace line
    const PreparedQuery prepared = prepare_ok(view, text);
    (void)::testing::internal::GetCapturedStderr();
    const Answer whole = run_whole(tx, prepared);
    bool tree = false;
    const Answer streamed = run_streamed(tx, prepared, tree);
    EXPECT_EQ(streamed, whole);
    EXPECT_TRUE(tree) << "a read over a pull tree is left to its pulls";
    EXPECT_TRUE(whole.records.size() > 0 || !whole.error.empty());
    EXPECT_EQ(frame::current_query_context(), nullptr);
  }
}

// A streamed read makes its rows as they are pulled: the first come before
// a failure far down the rows is reached; its deadline, armed when it
// started, stops it at a later pull; and what its operators hold is charged
// to its query's memory budget at the pulls.
TEST_F(StreamedReads, MakeTheirRowsAsTheyArePulled) {
  core::tx::ReadTx tx = manager_->begin_read().value();
  auto view = manager_->unregistered_view();
  ::testing::internal::CaptureStderr();
  const PreparedQuery late_failure =
      prepare_ok(view, "UNWIND range(1, 1000000) AS i RETURN 1 / (i - 900000) AS x");
  const PreparedQuery endless =
      prepare_ok(view, "UNWIND range(1, 3000) AS a UNWIND range(1, 3000) AS b RETURN a, b");
  (void)::testing::internal::GetCapturedStderr();

  auto started = start_prepared_stream(tx, late_failure, {});
  ASSERT_TRUE(started.has_value());
  auto& stream = std::get<QueryStream::Streaming>(started->state);
  for (int i = 0; i < 10; ++i) {
    auto frame = execute_batched_morsels(stream.source, tx);
    ASSERT_TRUE(frame.has_value() && frame->has_value()) << i;
  }

  // The deadline covers the whole stream, not only its start.
  set_query_deadline(std::chrono::milliseconds(300));
  auto timed = start_prepared_stream(tx, endless, {});
  clear_query_deadline();
  ASSERT_TRUE(timed.has_value());
  auto& slow = std::get<QueryStream::Streaming>(timed->state);
  ASSERT_TRUE(execute_batched_morsels(slow.source, tx).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(320));
  std::optional<QueryError> stopped;
  for (uint64_t i = 0; i <= 2 * operators::kDeadlineInterval && !stopped; ++i) {
    auto frame = execute_batched_morsels(slow.source, tx);
    if (!frame) stopped = frame.error();
  }
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->kind(), QueryError::Kind::Timeout);
  // After the error, the end.
  auto after = execute_batched_morsels(slow.source, tx);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
  EXPECT_EQ(frame::current_query_context(), nullptr);

  // Under a budget far below the whole result, the rows stream through,
  // also through a union (its parts in turn, the keys of a distinct one),
  // DISTINCT (the keys of the rows seen) and a product (its right side held
  // only); a sort that holds them all is stopped by the same budget at its
  // pull.
  ::testing::internal::CaptureStderr();
  const PreparedQuery flowing =
      prepare_ok(view, "MATCH (n:P) UNWIND range(1, 20) AS k RETURN n.name AS s, k");
  const std::pair<const char*, size_t> held_before[] = {
      {"MATCH (n:P) UNWIND range(1, 20) AS k RETURN n.name AS s, k "
       "UNION ALL MATCH (n:P) UNWIND range(1, 20) AS k RETURN n.name AS s, k",
       2 * 3001 * 20},
      {"MATCH (n:P) UNWIND range(1, 20) AS k RETURN n.g AS s, k "
       "UNION MATCH (n:P) UNWIND range(1, 20) AS k RETURN n.g AS s, k + 10 AS k",
       8 * 30},
      {"MATCH (n:P) UNWIND range(1, 40) AS k RETURN DISTINCT n.g AS g, k", 8 * 40},
      {"MATCH (n:P) UNWIND range(1, 20) AS k MATCH (b:P) WHERE b.i < 3 RETURN n.name AS s, k, b.i AS y",
       3001 * 20 * 3},
  };
  std::vector<PreparedQuery> streaming;
  for (const auto& [text, rows] : held_before) streaming.push_back(prepare_ok(view, text));
  const PreparedQuery sorted =
      prepare_ok(view, "MATCH (n:P) UNWIND range(1, 20) AS k RETURN n.name AS s, k ORDER BY s");
  (void)::testing::internal::GetCapturedStderr();
  frame::set_query_memory_budget(2 << 20);
  bool tree = false;
  const Answer flowed = run_streamed(tx, flowing, tree);
  EXPECT_TRUE(flowed.error.empty()) << flowed.error;
  EXPECT_EQ(flowed.records.size(), 3001u * 20);
  for (size_t i = 0; i < streaming.size(); ++i) {
    SCOPED_TRACE(held_before[i].first);
    const Answer answer = run_streamed(tx, streaming[i], tree);
    EXPECT_TRUE(answer.error.empty()) << answer.error;
    EXPECT_EQ(answer.records.size(), held_before[i].second);
  }
  auto held = start_prepared_stream(tx, sorted, {});
  ASSERT_TRUE(held.has_value());
  auto first = execute_batched_morsels(std::get<QueryStream::Streaming>(held->state).source, tx);
  frame::set_query_memory_budget(0);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), QueryError::Kind::Memory);
}

}  // namespace
}  // namespace cypher::executor::tests::prepared_query_test

namespace cypher::executor::tests::prepared_query_test {
namespace {

// The graph as text: every node with its labels and properties, every
// relationship with its ends' keys, sorted.
std::vector<std::string> graph_text(core::tx::TxManager& manager) {
  auto tx = manager.begin_read();
  EXPECT_TRUE(tx.has_value());
  std::vector<std::string> out;
  for (const char* query :
       {"MATCH (n) RETURN labels(n) AS l, properties(n) AS p",
        "MATCH (a)-[r]->(b) RETURN a.k AS a, type(r) AS t, properties(r) AS p, b.k AS b"}) {
    auto result = run_query(*tx, query, {});
    EXPECT_TRUE(result.has_value()) << query;
    if (!result) continue;
    for (const auto& record : result->rows) {
      std::string line;
      for (const auto& value : record) line += value_text(value) + " | ";
      out.push_back(line);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A write whose rows nobody reads (no RETURN) is pulled to its end with each
// row dropped as it comes: it changes the graph and counts its changes as
// the same write does when its rows are counted after it, on the road of a
// stream (Bolt, the HTTP query) and on that of a whole run.
TEST(PreparedQuery, WritesWithoutRowsDoWhatTheirCountedFormDoes) {
  const char* const setup = "UNWIND range(1, 50) AS i CREATE (:S {k: i, g: i % 4})";
  const char* const writes[] = {
      "UNWIND range(1, 5000) AS i CREATE (:N {k: 1000 + i, sq: i * i})",
      "MATCH (s:S) WHERE s.g = 1 CREATE (s)-[:R {w: s.k}]->(:M {k: 2000 + s.k})",
      "MATCH (a:S), (b:S) WHERE b.k = a.k + 1 CREATE (a)-[:NEXT]->(b)",
      "MATCH (s:S) WHERE s.k % 3 = 0 SET s.third = true, s:T",
      "UNWIND [3, 3, 4] AS k MERGE (m:S {k: k}) ON MATCH SET m.seen = coalesce(m.seen, 0) + 1",
      "MATCH (s:S) WHERE s.k > 45 DETACH DELETE s",
      "MATCH (s:S) WHERE s.k < 5 REMOVE s.g",
      ("MATCH (s:S) WITH collect(s) AS all UNWIND range(0, size(all) - 2) AS i "
       "WITH all[i] AS a, all[i + 1] AS b CREATE (a)-[:PAIR {i: a.k}]->(b)"),
  };
  for (const char* write : writes) {
    core::tx::TxManager streamed(core::graph::GraphStore{}), whole(core::graph::GraphStore{}),
        counted(core::graph::GraphStore{});
    std::vector<QueryStats> stats;
    for (core::tx::TxManager* manager : {&streamed, &whole, &counted}) {
      auto w = manager->begin_write();
      ASSERT_TRUE(run_query(w, setup, {}).has_value());
      if (manager == &streamed) {
        const PreparedQuery prepared = prepare_ok(w, write);
        auto stream = start_prepared_stream(w, prepared, {});
        ASSERT_TRUE(stream.has_value()) << write << ": " << stream.error().message();
        auto* complete = std::get_if<QueryStream::Complete>(&stream->state);
        ASSERT_NE(complete, nullptr) << write;
        EXPECT_TRUE(complete->result.rows.empty()) << write;
        stats.push_back(complete->result.stats);
      } else {
        const std::string text =
            manager == &whole ? std::string(write) : std::string(write) + " WITH count(*) AS c RETURN c";
        auto result = run_query(w, text, {});
        ASSERT_TRUE(result.has_value()) << text << ": " << result.error().message();
        stats.push_back(result->stats);
      }
      w.commit();
    }
    EXPECT_TRUE(stats[0] == stats[2]) << write;
    EXPECT_TRUE(stats[1] == stats[2]) << write;
    EXPECT_TRUE(stats[2].any()) << write;
    const std::vector<std::string> expected = graph_text(counted);
    EXPECT_EQ(graph_text(streamed), expected) << write;
    EXPECT_EQ(graph_text(whole), expected) << write;
  }
}

}  // namespace
}  // namespace cypher::executor::tests::prepared_query_test

#include "cypher/executor/prepared_query.h"

#include <gtest/gtest.h>

#include "core/graph/store.h"
#include "core/parallel/parallel.h"
#include "core/tx/tx_manager.h"
#include "cypher/frame/query_context.h"

namespace cypher::executor {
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
  EXPECT_EQ(stream->row_estimate, 1u);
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

}  // namespace
}  // namespace cypher::executor

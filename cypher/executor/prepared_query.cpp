/*
 * Prepares statements and runs prepared ones, either to completion or as a stream pulled row by
 * row. Starting a stream yields a complete result, or a source holding finished rows, finished
 * chunks, a cursor or an operator tree. execute_batched_morsels hides the differences between
 * those sources and gives one frame per call, which the consumers turn into records. Cursor and
 * tree sources do work after the start has returned, so they keep the query's context and bind it
 * again for their pulls. Column slots must be resolved before the column names are moved into a
 * result.
 */
#include "cypher/executor/prepared_query.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "core/platform/clock.h"
#include "core/platform/memory.h"
#include "core/util/assert.h"
#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/executor/prepare_normalized.h"
#include "cypher/executor/query_scope.h"
#include "cypher/executor/result_columns.h"
#include "cypher/executor/variable_slots.h"
#include "cypher/frame/row_bytes.h"

namespace cypher::executor {

namespace {

using core::graph::GraphAccess;
using operators::pipeline_par::PlanRun;

// Streams with a larger estimate grow their record list as they go rather
// than reserving it all up front.
constexpr uint64_t kMaxReservedRecords = 10'000'000;

// The next frame of `lists` from (list, position) on, releasing each list
// once it is used up.
std::optional<frame::Frame> next_of_lists(std::vector<operators::FrameList>& lists, size_t& list,
                                          size_t& position) {
  // Empty lists are passed over: sizes 2, 0 and 1 give three frames and then nothing. At the end
  // `list` equals the number of lists, so further calls keep answering nothing.
  while (list < lists.size()) {
    operators::FrameList& current = lists[list];
    if (position < current.size()) return std::move(current[position++]);
    current.clear();
    // Clearing alone would keep the buffer allocated while the later lists are read.
    current.shrink_to_fit();
    ++list;
    position = 0;
  }
  return std::nullopt;
}

}  // namespace

std::string short_duration_text(std::chrono::nanoseconds duration) {
  // A negative duration becomes zero; the cast would otherwise wrap it to a huge number.
  const uint64_t ns = duration.count() > 0 ? static_cast<uint64_t>(duration.count()) : 0;
  struct Unit {
    uint64_t size;
    int digits;  // of the remainder
    const char* suffix;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"},
      {1'000'000, 6, "ms"},
      {1'000, 3, "µs"},
  };
  // The largest unit that fits wins. 1,500,000 ns is 1 ms with a rest of 500000, which trims to
  // "1.5ms". 1,050 ns is 1 µs with a rest of 50, padded to "050" and trimmed to "1.05µs"; without
  // the padding it would read 1.5.
  for (const Unit& unit : kUnits) {
    if (ns < unit.size) continue;
    const uint64_t whole = ns / unit.size;
    const uint64_t rest = ns % unit.size;
    // Returning here on a zero rest means the trimming below always meets a nonzero digit and
    // cannot empty the string.
    if (rest == 0) return fmt::format("{}{}", whole, unit.suffix);
    std::string fraction = fmt::format("{:0{}}", rest, unit.digits);
    while (fraction.back() == '0') fraction.pop_back();
    return fmt::format("{}.{}{}", whole, fraction, unit.suffix);
  }
  return fmt::format("{}ns", ns);
}

PreparedQuery finish_prepared(PlannedStatement planned, PlanningTimes times) {
  const uint64_t classify_start = core::platform::clock::monotonic_nanos();
  // The columns and the type are read from the plan before it is moved into the result.
  std::vector<std::string> columns = planned.plan.output_columns();
  const QueryType type = classify_plan(planned.plan);
  const uint64_t classify_end = core::platform::clock::monotonic_nanos();
  // The difference is unsigned, so an end reading not above the start counts as zero.
  times.classify =
      std::chrono::nanoseconds(classify_end > classify_start ? classify_end - classify_start : 0);
  // Parse time is not part of this sum; it is handed on as a value of its own.
  const std::chrono::nanoseconds total = times.catalog + times.planner + times.optimizer + times.classify;
  fmt::print(stderr, "[plan-trace] hints={} planner={} optimizer={} total={}\n",
             short_duration_text(times.catalog), short_duration_text(times.planner),
             short_duration_text(times.optimizer), short_duration_text(total));
  return PreparedQuery{std::move(columns), std::move(planned.plan), planned.mode, type, times.parse, total};
}

QueryExpected<PreparedQuery> prepare_query(const GraphAccess& view, std::string_view text,
                                           const ValueMap& params, QueryOptions options) {
  return frame::guard_allocations([&]() -> QueryExpected<PreparedQuery> {
    // Binds the parameters to the thread for the planning; the scope ends when the lambda returns,
    // on success or failure.
    QueryScope scope(params);
    PlanningTimes times;
    PlannedStatement planned = TRY(plan_query(view, text, options, &times));
    return finish_prepared(std::move(planned), times);
  });
}

QueryExpected<QueryResult> execute_prepared(GraphAccess& graph, const PreparedQuery& prepared,
                                            const ValueMap& params) {
  return frame::guard_allocations([&]() -> QueryExpected<QueryResult> {
    QueryScope scope(params);
    return run_planned(prepared.plan, prepared.mode, graph);
  });
}

namespace {

// Starts `prepared` for the query `scope` binds.
QueryExpected<QueryStream> start_in_scope(const QueryScope& scope, GraphAccess& graph,
                                          const PreparedQuery& prepared) {
  // In the other modes the statement is run to its end here, so the caller gets a Complete stream
  // with nothing left to pull.
  if (prepared.mode != parser::ExplainMode::Normal) {
    QueryResult result = TRY(run_planned(prepared.plan, prepared.mode, graph));
    return QueryStream{QueryStream::Complete{std::move(result)}};
  }
  const planner::LogicalPlan& plan = prepared.plan;
  QueryStream::Streaming stream;
  collect_variable_slots(plan, stream.ctx);
  // A read that names its columns can wait for its pulls; anything else
  // runs now (a write's effects belong to its start).
  std::optional<std::vector<std::string>> named;
  // `named` stays empty for writes, schema commands and plans without rows, which sends them to
  // the immediate runs below.
  if (plan.returns_rows() && !plan.has_writes() && !plan.is_schema_command()) named = planned_columns(plan);
  std::unique_ptr<const planner::LogicalPlan> kept;
  // A stream may be pulled long after this call, so it starts from a copy of the plan rather than
  // the caller's. The copy is on the heap: its address stays the same when ownership moves into
  // the Tree state.
  if (named) kept = std::make_unique<const planner::LogicalPlan>(plan.clone());
  PlanRun run = named ? TRY(operators::pipeline_par::start_plan(*kept, graph, stream.ctx))
                : plan.returns_rows()
                    ? TRY(operators::pipeline_par::run_plan(plan, graph, stream.ctx))
                    : TRY(operators::pipeline_par::run_plan_dropping_rows(plan, graph, stream.ctx));
  // Counters and type are fixed at the start; the consumers below report these values when the
  // stream ends.
  stream.stats = current_stats();
  stream.query_type = classify_run(plan, stream.stats);
  if (!plan.returns_rows()) {
    QueryResult result;
    result.stats = stream.stats;
    result.query_type = stream.query_type;
    return QueryStream{QueryStream::Complete{std::move(result)}};
  }

  std::vector<std::span<const frame::Frame>> produced;
  std::visit(core::util::Overloaded{
                 [&](const PlanRun::Rows& r) { produced.emplace_back(r.frames); },
                 [&](const PlanRun::Chunks& c) {
                   for (const operators::FrameList& list : c.lists) produced.emplace_back(list);
                 },
                 [](const PlanRun::Cursor&) {},
                 [](const PlanRun::Tree&) {},
             },
             run.outcome);
  // `produced` views the frames in `run`, so the columns must be settled before the next visit
  // moves those frames into the source.
  stream.columns = named ? std::move(*named) : result_columns(plan, stream.ctx, produced);
  std::visit(core::util::Overloaded{
                 [&](PlanRun::Rows& r) {
                   stream.row_estimate = r.frames.size();
                   stream.source.state = StreamSource::Rows{std::move(r.frames)};
                 },
                 [&](PlanRun::Chunks& c) {
                   // The estimate is exact for finished chunks: lists of 3 and 4 rows give 7. A
                   // cursor or tree has no count yet and leaves the field as it was.
                   for (const operators::FrameList& list : c.lists) stream.row_estimate += list.size();
                   stream.source.state = StreamSource::Chunks{std::move(c.lists)};
                 },
                 [&](PlanRun::Cursor& c) {
                   // The context goes into the source because `scope` ends with the start, while
                   // the waves come later.
                   stream.source.state = StreamSource::Cursor{std::move(c.cursor), {}, 0, 0, scope.context()};
                 },
                 [&](PlanRun::Tree& t) {
                   VERIFY(kept != nullptr);  // only a read that names its columns is built unpulled
                   // The tree gets a copy of the slots; `stream.ctx` must remain filled for
                   // resolve_column_slots.
                   stream.source.state =
                       StreamSource::Tree{std::move(kept), stream.ctx, std::move(t.root), scope.context(), 0};
                 },
             },
             run.outcome);
  return QueryStream{std::move(stream)};
}

// What a record holds, as row_bytes counts a row: its slot, its buffer as
// the allocator takes it, and what its values own.
uint64_t record_bytes(const Record& record) {
  // The buffer is counted by the record's size, not its capacity, and rounded as the allocator
  // does. An empty record counts just its own object.
  uint64_t bytes = sizeof(Record);
  if (!record.empty())
    bytes += core::platform::mem::allocator_block_bytes(record.size() * sizeof(CypherValue));
  for (const CypherValue& value : record) bytes += frame::value_heap_bytes(value);
  return bytes;
}

}  // namespace

QueryExpected<QueryStream> start_prepared_stream(GraphAccess& graph, const PreparedQuery& prepared,
                                                 const ValueMap& params) {
  return frame::guard_allocations([&]() -> QueryExpected<QueryStream> {
    const QueryScope scope(params);
    return start_in_scope(scope, graph, prepared);
  });
}

// The sink sees the columns first, then one take per row, then finish, whether the result was
// complete or is streamed. An error from a pull or from the sink ends the run at once, and finish
// is then not called.
QueryExpected<CappedResult> execute_prepared_each(GraphAccess& graph, const PreparedQuery& prepared,
                                                  const ValueMap& params, RecordSink& sink) {
  return frame::guard_allocations([&]() -> QueryExpected<CappedResult> {
    const QueryScope scope(params);
    QueryStream started = TRY(start_in_scope(scope, graph, prepared));
    CappedResult each;
    // One charge is passed to the sink throughout and lives until this call returns, so a sink may
    // keep its address between calls.
    frame::BudgetCharge held;
    if (auto* complete = std::get_if<QueryStream::Complete>(&started.state)) {
      each.result = std::move(complete->result);
      // The rows leave the result before they are handed out, so what is returned carries columns,
      // counters and type but no records.
      std::vector<Record> rows = std::exchange(each.result.rows, {});
      sink.columns(each.result.columns);
      for (Record& record : rows) {
        // Counted before the sink decides, so rows it drops are in the total too.
        ++each.total_rows;
        TRY(sink.take(std::move(record), held));
      }
      TRY(sink.finish(held));
      return each;
    }
    QueryStream::Streaming& stream = std::get<QueryStream::Streaming>(started.state);
    // Resolved once for all rows, and before the names are moved out of the stream at the end.
    const std::vector<std::optional<size_t>> slots = resolve_column_slots(stream);
    sink.columns(stream.columns);
    for (;;) {
      std::optional<frame::Frame> row = TRY(execute_batched_morsels(stream.source, graph));
      if (!row) break;
      ++each.total_rows;
      TRY(sink.take(frame_to_record(std::move(*row), slots, graph), held));
    }
    TRY(sink.finish(held));
    each.result.columns = std::move(stream.columns);
    each.result.stats = stream.stats;
    each.result.query_type = stream.query_type;
    return each;
  });
}

// The query runs to its end even when enough records are held: with `keep` 2 and five rows, the
// result has two records and a total of 5.
QueryExpected<CappedResult> execute_prepared_capped(GraphAccess& graph, const PreparedQuery& prepared,
                                                    const ValueMap& params, size_t keep) {
  // Keeps the first `keep` records, charged in steps as they come.
  class KeepFirst final : public RecordSink {
   public:
    explicit KeepFirst(size_t keep) : keep_(keep) {}
    QueryExpected<void> take(Record record, frame::BudgetCharge& held) override {
      // Success rather than an error, since an error would stop the run and cut the total short.
      if (rows.size() >= keep_) return {};
      // Created with the first record kept, because the charge is first seen here. It stores the
      // address of `held`, which is the same object in every take of one run.
      if (!steps_) steps_.emplace(&held);
      // Charged before the record is stored; if the charge fails, the error ends the query and the
      // record is dropped.
      TRY(steps_->add_bytes(record_bytes(record)));
      rows.push_back(std::move(record));
      return {};
    }
    QueryExpected<void> finish(frame::BudgetCharge& held) override {
      (void)held;
      // Passes on what the steps have not yet charged. When no record was kept there are no steps
      // and nothing to flush.
      return steps_ ? steps_->flush() : QueryExpected<void>();
    }
    std::vector<Record> rows;

   private:
    size_t keep_;
    std::optional<frame::ChargeSteps> steps_;
  };
  KeepFirst kept(keep);
  CappedResult capped = TRY(execute_prepared_each(graph, prepared, params, kept));
  capped.result.rows = std::move(kept.rows);
  return capped;
}

// Gives the next frame, nothing at the end, or an error. Frames are moved out of the source, so
// each is handed out once and the source cannot be rewound.
QueryExpected<std::optional<frame::Frame>> execute_batched_morsels(StreamSource& source, GraphAccess& graph) {
  return frame::guard_allocations([&]() -> QueryExpected<std::optional<frame::Frame>> {
    if (auto* tree = std::get_if<StreamSource::Tree>(&source.state)) {
      // The root is dropped at the end or on an error, so a later call answers with no row instead
      // of pulling a finished tree.
      if (!tree->root) return std::nullopt;
      // The pull runs for the query that started the stream.
      const QueryScope scope(tree->query);
      QueryExpected<std::optional<frame::Frame>> row = tree->root->next(graph, tree->ctx);
      // Only real rows are counted, as the increment comes after both tests. On each multiple of
      // the interval a missed deadline replaces the row just pulled with the error, which then
      // also releases the tree.
      if (row && *row && ++tree->pulled % operators::kDeadlineInterval == 0) {
        if (QueryExpected<void> in_time = operators::check_query_deadline(); !in_time)
          row = std::unexpected(std::move(in_time).error());
      }
      // What the operators hold goes back at the end, not with the stream.
      if (!row || !*row) tree->root.reset();
      return row;
    }
    if (auto* rows = std::get_if<StreamSource::Rows>(&source.state)) {
      // The position moves on as the frame is taken; once past the last one, the buffer is
      // released and later calls find an empty list.
      if (rows->position < rows->frames.size()) return std::move(rows->frames[rows->position++]);
      rows->frames.clear();
      rows->frames.shrink_to_fit();
      rows->position = 0;
      return std::nullopt;
    }
    if (auto* chunks = std::get_if<StreamSource::Chunks>(&source.state))
      return next_of_lists(chunks->lists, chunks->list, chunks->position);
    auto& cursor = std::get<StreamSource::Cursor>(source.state);
    // Loops because a wave may hold nothing but empty lists; that is not the end of the stream, so
    // the next wave is asked for. Only an absent wave ends it.
    for (;;) {
      if (std::optional<frame::Frame> frame = next_of_lists(cursor.lists, cursor.list, cursor.position))
        return frame;
      const GraphAccess* sync = graph.as_sync_graph();
      VERIFY(sync != nullptr);  // a cursor stream is pulled through the handle it started on
      // The wave runs for the query that started the stream.
      const QueryScope scope(cursor.query);
      std::optional<std::vector<operators::FrameList>> wave =
          TRY(operators::pipeline_par::morsel_wave(*cursor.cursor, *sync));
      // The place is reset along with the lists, as the old indexes stand past the end of the used
      // wave and would skip rows of the new one.
      cursor.lists.clear();
      cursor.list = 0;
      cursor.position = 0;
      if (!wave) return std::nullopt;
      cursor.lists = std::move(*wave);
    }
  });
}

// Needs the stream's column names still in place, so call it before they are moved into a result.
std::vector<std::optional<size_t>> resolve_column_slots(const QueryStream::Streaming& stream) {
  return column_slots(stream.columns, stream.ctx);
}

QueryExpected<QueryResult> stream_batched_records(QueryStream::Streaming stream, GraphAccess& graph) {
  return frame::guard_allocations([&]() -> QueryExpected<QueryResult> {
    QueryResult result;
    // Zero means no estimate is known. An estimate of 9,999,999 is reserved in full, while
    // 10,000,000 is left to grow.
    if (stream.row_estimate > 0 && stream.row_estimate < kMaxReservedRecords)
      result.rows.reserve(stream.row_estimate);
    const std::vector<std::optional<size_t>> slots = resolve_column_slots(stream);
    for (;;) {
      std::optional<frame::Frame> frame = TRY(execute_batched_morsels(stream.source, graph));
      if (!frame) break;
      result.rows.push_back(frame_to_record(std::move(*frame), slots, graph));
    }
    // The names can go now, since the records were built through the slots resolved above.
    result.columns = std::move(stream.columns);
    result.stats = stream.stats;
    result.query_type = stream.query_type;
    return result;
  });
}

}  // namespace cypher::executor

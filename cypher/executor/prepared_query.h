#pragma once

// The two-step road of the Bolt protocol's reads: RUN plans a query without
// running it (prepare_query), PULL starts the kept plan as a stream
// (start_prepared_stream) and hands its records out, all at once
// (stream_batched_records) or frame by frame (execute_batched_morsels with
// resolve_column_slots). A plan that runs as a morsel cursor runs one wave
// whenever the frames of the last one are used up, so the first records
// come after one wave rather than after the whole scan; a read that runs as
// a pull tree is pulled a row at a time as frames are asked for, so only
// what its operators hold (a sort, an aggregation, a projection's batch) is
// ever in memory. execute_prepared runs a kept plan in one call.
//
// Each entry point opens its own query scope, as run_query does. A stream
// keeps its query's context (parameters, statement clock, deadline, memory
// budget) and binds it again around every wave or pull it runs later: they
// see the parameters they were started with, and the query's deadline keeps
// bounding the whole stream (docs/behaviours.md).
//
// Threads: a stream is used by one thread at a time; its waves fan out to
// the work-stealing pool.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/executor/execute_plan.h"
#include "cypher/executor/query_result.h"
#include "cypher/executor/run_query.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/frame/query_context.h"
#include "cypher/parser/parse.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::executor {

// A planned query kept between RUN and PULL; only read by the calls that
// run it, so it can run any number of times.
struct PreparedQuery {
  std::vector<std::string> columns;  // the plan's output columns
  planner::LogicalPlan plan;
  parser::ExplainMode mode = parser::ExplainMode::Normal;
  QueryType query_type = QueryType::Read;  // from the plan alone
  std::chrono::nanoseconds parse_time{0};  // parsing and the checks
  std::chrono::nanoseconds plan_time{0};   // index catalog to classification
};

// The frames a stream still has to hand out, in order: the rows of a pull
// tree or a merged pipeline, the chunks of a pipeline, or a cursor with the
// rows of its latest wave.
struct StreamRows {
  operators::FrameList frames;
  size_t position = 0;
};
struct StreamChunks {
  std::vector<operators::FrameList> lists;
  size_t list = 0;
  size_t position = 0;
};
struct StreamCursor {
  std::unique_ptr<operators::pipeline_par::MorselCursor> cursor;
  std::vector<operators::FrameList> lists;  // of the latest wave
  size_t list = 0;
  size_t position = 0;
  // The query the waves run for, bound on the pulling thread around each
  // wave.
  std::shared_ptr<const frame::QueryContext> query;
};
// A read's pull tree, pulled as frames are asked for.
struct StreamTree {
  // The tree's own copy of the plan, which its operators borrow (declared
  // first: it goes last).
  std::unique_ptr<const planner::LogicalPlan> plan;
  operators::ExecContext ctx;
  operators::OperatorPtr root;  // released at the end and on an error
  std::shared_ptr<const frame::QueryContext> query;
  uint64_t pulled = 0;
};
struct StreamSource {
  using Rows = StreamRows;
  using Chunks = StreamChunks;
  using Cursor = StreamCursor;
  using Tree = StreamTree;
  std::variant<Rows, Chunks, Cursor, Tree> state;
};

// A query started for PULL: finished already, or rows still to hand out.
struct QueryStream {
  // EXPLAIN, PROFILE, or a plan that returns no rows.
  struct Complete {
    QueryResult result;
  };
  struct Streaming {
    std::vector<std::string> columns;
    operators::ExecContext ctx;
    StreamSource source;
    QueryStats stats;  // as they stood right after the plan ran
    // The frames produced when the stream started (0 for a cursor or a
    // tree, which have not run).
    uint64_t row_estimate = 0;
    QueryType query_type = QueryType::Read;
  };
  std::variant<Complete, Streaming> state;
};

// Parses, checks, plans and optimises `text` against `view` (the
// unregistered view of the database's store) without running it; on
// success writes one "[plan-trace] hints={} planner={} optimizer={}
// total={}" line to standard error.
[[nodiscard]] QueryExpected<PreparedQuery> prepare_query(const core::graph::GraphAccess& view,
                                                         std::string_view text, const ValueMap& params,
                                                         QueryOptions options = {});

// Runs, describes (EXPLAIN) or both (PROFILE) a prepared query in one call.
[[nodiscard]] QueryExpected<QueryResult> execute_prepared(core::graph::GraphAccess& graph,
                                                          const PreparedQuery& prepared,
                                                          const ValueMap& params);

// A result of which only the first rows are held.
struct CappedResult {
  QueryResult result;       // its rows: the first ones, up to the cap
  uint64_t total_rows = 0;  // every row the query made
};

// Takes a running query's records one at a time, in order, instead of a
// whole result: what it keeps of them it charges to `held`, which counts
// against the query's memory budget until the query's run ends. An error
// it returns ends the query with that error.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // The result's columns, before its first record.
  virtual void columns(const std::vector<std::string>& names) { (void)names; }
  [[nodiscard]] virtual QueryExpected<void> take(Record record, frame::BudgetCharge& held) = 0;
  // After the last record.
  [[nodiscard]] virtual QueryExpected<void> finish(frame::BudgetCharge& held) {
    (void)held;
    return {};
  }
};

// Runs a prepared query as execute_prepared does, handing each record to
// `sink` as it is made: the result's rows stay empty, and total_rows counts
// the records handed over.
[[nodiscard]] QueryExpected<CappedResult> execute_prepared_each(core::graph::GraphAccess& graph,
                                                                const PreparedQuery& prepared,
                                                                const ValueMap& params, RecordSink& sink);

// Runs a prepared query as execute_prepared does, holding the records of
// its first `keep` rows only: later rows are made and counted but never
// held (a write still runs to its end). The records held are charged to
// the query's memory budget as they are made.
[[nodiscard]] QueryExpected<CappedResult> execute_prepared_capped(core::graph::GraphAccess& graph,
                                                                  const PreparedQuery& prepared,
                                                                  const ValueMap& params, size_t keep);

// Starts a prepared query: runs its plan as far as its execution mode runs
// at once and keeps the rest for later pulls. A read whose plan runs as a
// pull tree and names its columns is only built, its rows made as they are
// pulled; `graph` must then outlive the stream. A query that writes runs
// to its end here.
[[nodiscard]] QueryExpected<QueryStream> start_prepared_stream(core::graph::GraphAccess& graph,
                                                               const PreparedQuery& prepared,
                                                               const ValueMap& params);

// Every remaining row of the stream, as records.
[[nodiscard]] QueryExpected<QueryResult> stream_batched_records(QueryStream::Streaming stream,
                                                                core::graph::GraphAccess& graph);

// The next frame of `source` (nullopt at the end, and at every call after
// it), running the cursor's next wave when the frames of the last one are
// used up, or pulling the tree's root; `graph` must give a shareable handle
// when the source is a cursor, and be the handle the stream started on when
// it is a tree. A tree checks its query's deadline every
// operators::kDeadlineInterval frames; after an error it answers the end.
[[nodiscard]] QueryExpected<std::optional<frame::Frame>> execute_batched_morsels(
    StreamSource& source, core::graph::GraphAccess& graph);

// The slot of each column of the stream, in column order; absent for a
// column without one.
[[nodiscard]] std::vector<std::optional<size_t>> resolve_column_slots(const QueryStream::Streaming& stream);

// The short text of a duration: "3ms", "1.25ms", "420µs", "2.000031s",
// "512ns".
[[nodiscard]] std::string short_duration_text(std::chrono::nanoseconds duration);

}  // namespace cypher::executor

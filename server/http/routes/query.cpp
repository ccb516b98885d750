#include "server/http/routes/query.h"

#include <fmt/format.h>

#include <chrono>

#include "core/format/json_writer.h"
#include "core/platform/clock.h"
#include "core/util/try.h"
#include "cypher/executor/query_scope.h"
#include "cypher/executor/run_query.h"
#include "server/http/body.h"
#include "server/http/routes/json_values.h"
#include "server/lib/is_write_query.h"
#include "server/lib/plan_writes.h"
#include "server/lib/query_timing.h"
#include "server/logging/log.h"
#include "server/runtime/runtime.h"
#include "server/startup/process_limits.h"

namespace server::http::routes {

namespace {

constexpr std::string_view kLogTarget = "skelvorn_server::http::routes";

using cypher::executor::QueryType;
using cypher::executor::TimedQueryResult;
using std::chrono::nanoseconds;

std::string_view query_type_name(QueryType type) {
  switch (type) {
    case QueryType::Read:
      return "Read";
    case QueryType::Write:
      return "Write";
    case QueryType::ReadWrite:
      return "ReadWrite";
    case QueryType::Schema:
      return "Schema";
  }
  VERIFY_NOT_REACHED();
}

// Seconds with nanosecond precision as a double, times 1000.
double millis(nanoseconds d) {
  const int64_t ns = std::max<int64_t>(d.count(), 0);
  const double seconds =
      static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  return seconds * 1000.0;
}

std::string answer_text(const TimedQueryResult& timed, nanoseconds elapsed) {
  const auto& result = timed.result;
  std::string out;
  core::format::JsonWriter w(out);
  w.begin_object();
  w.key("columns");
  w.begin_array();
  for (const std::string& column : result.columns) w.string(column);
  w.end_array();
  w.key("execution_time_ms");
  w.number(millis(timed.exec_time));
  w.key("parsing_time_ms");
  w.number(millis(timed.parse_time));
  w.key("planning_time_ms");
  w.number(millis(timed.plan_time));
  w.key("query_type");
  w.string(query_type_name(result.query_type));
  w.key("rows");
  w.begin_array();
  const size_t shown = std::min(result.rows.size(), kMaxRows);
  for (size_t i = 0; i < shown; ++i) {
    w.begin_array();
    for (const cypher::CypherValue& value : result.rows[i]) cypher_value_to_json(w, value);
    w.end_array();
  }
  w.end_array();
  w.key("stats");
  w.begin_object();
  const auto& stats = result.stats;
  w.key("labels_added");
  w.unsigned_integer(stats.labels_added);
  w.key("labels_removed");
  w.unsigned_integer(stats.labels_removed);
  w.key("nodes_created");
  w.unsigned_integer(stats.nodes_created);
  w.key("nodes_deleted");
  w.unsigned_integer(stats.nodes_deleted);
  w.key("properties_set");
  w.unsigned_integer(stats.properties_set);
  w.key("relationships_created");
  w.unsigned_integer(stats.relationships_created);
  w.key("relationships_deleted");
  w.unsigned_integer(stats.relationships_deleted);
  w.end_object();
  w.key("time_ms");
  w.number(millis(elapsed));
  w.key("total_rows");
  w.unsigned_integer(result.rows.size());
  w.key("truncated");
  w.boolean(result.rows.size() > kMaxRows);
  w.end_object();
  return out;
}

// What running one statement came to: refused before it ran (403 for a
// write on a read-only database, 500 for a full reader table), or the
// statement's own outcome.
struct Run {
  std::optional<Response> refusal;
  cypher::QueryExpected<TimedQueryResult> outcome;
};

// EXPLAIN only describes its plan, which needs no writer then.
bool needs_write(const cypher::executor::PlannedStatement& planned) {
  return planned.mode != cypher::parser::ExplainMode::Explain && lib::plan_needs_writer(planned.plan);
}

// Plans the statement under a read transaction and runs it there when its
// plan only reads; a plan that writes (ANALYZE GRAPH and the procedures that
// write have no write keyword, and a keyword in a literal writes nothing)
// is planned again under the write transaction it then runs in, so its
// index choices are those of the state it changes. With every reader slot
// taken, the plan is made against the unregistered view instead, so a write
// still runs and only a read is refused. A successful write is committed
// and marks the database dirty; a failed one rolls back as its transaction
// ends.
Run run_statement(registry::DatabaseEntry& entry, std::string_view name, std::string_view text,
                  const cypher::ValueMap& params, std::optional<std::chrono::milliseconds> timeout) {
  using core::platform::clock::monotonic_nanos;
  using cypher::executor::PlannedStatement;
  using cypher::executor::PlanningTimes;
  const lib::DeadlineScope deadline(timeout);
  // The deadline is armed first: the query takes it when its scope opens.
  const cypher::executor::QueryScope scope(params);
  TimedQueryResult timed;
  const auto plan = [&](const core::graph::GraphAccess& graph) -> cypher::QueryExpected<PlannedStatement> {
    PlanningTimes times;
    auto planned = cypher::executor::plan_query(graph, text, {}, &times);
    timed.parse_time += times.parse;
    timed.plan_time += times.catalog + times.planner + times.optimizer;
    return planned;
  };
  const auto execute = [&](const PlannedStatement& planned,
                           core::graph::GraphAccess& graph) -> cypher::QueryExpected<TimedQueryResult> {
    const uint64_t t0 = monotonic_nanos();
    timed.result = TRY(cypher::executor::run_planned(planned.plan, planned.mode, graph));
    const uint64_t t1 = monotonic_nanos();
    timed.exec_time = nanoseconds(t1 > t0 ? static_cast<int64_t>(t1 - t0) : 0);
    return std::move(timed);
  };

  std::optional<core::tx::ReadTx> reader;
  std::optional<core::StorageError> no_slot;
  if (auto begun = entry.tx_manager->begin_read())
    reader.emplace(std::move(*begun));
  else
    no_slot = std::move(begun).error();
  cypher::QueryExpected<PlannedStatement> first =
      reader ? plan(*reader) : plan(entry.tx_manager->unregistered_view());
  if (!first) return Run{.outcome = std::unexpected(std::move(first).error())};
  if (!needs_write(*first)) {
    if (!reader) return Run{.refusal = Response::error(500, no_slot->message())};
    return Run{.outcome = execute(*first, *reader)};
  }
  if (entry.read_only.load())
    return Run{.refusal = Response::error(403, fmt::format("database '{}' is read-only", name))};
  reader.reset();
  core::tx::WriteTx writer = entry.tx_manager->begin_write();
  cypher::QueryExpected<PlannedStatement> planned = plan(writer);
  if (!planned) return Run{.outcome = std::unexpected(std::move(planned).error())};
  Run run{.outcome = execute(*planned, writer)};
  if (run.outcome) {
    writer.commit();
    entry.dirty = true;
  }
  return run;
}

}  // namespace

Response answer_query(const AppState& state, const boost::json::value& body, const QueryLimits& limits) {
  const boost::json::object* request = body.if_object();
  const boost::json::value* query_member = request ? request->if_contains("query") : nullptr;
  if (!query_member || !query_member->is_string()) return Response::error(400, "missing 'query' field");
  const std::string text(query_member->get_string());

  const boost::json::value* database_member = request->if_contains("database");
  const std::string name = database_member && database_member->is_string()
                               ? std::string(database_member->get_string())
                               : state.registry->default_name();
  const std::shared_ptr<registry::DatabaseEntry> entry = state.registry->get(name);
  if (!entry) return Response::error(404, fmt::format("database '{}' not found", name));

  const boost::json::value* parameters = request->if_contains("parameters");
  const cypher::ValueMap params = parameters ? json_to_params(*parameters) : cypher::ValueMap();

  const uint64_t start = core::platform::clock::monotonic_nanos();
  // Write keywords alone refuse a statement on a read-only database, even
  // one inside a string literal; the transaction itself follows the plan.
  if (entry->read_only.load() && lib::is_write_query(text))
    return Response::error(403, fmt::format("database '{}' is read-only", name));

  Run run = run_statement(*entry, name, text, params, limits.timeout);
  if (run.refusal) return std::move(*run.refusal);
  cypher::QueryExpected<TimedQueryResult>& outcome = run.outcome;
  const uint64_t end = core::platform::clock::monotonic_nanos();
  const nanoseconds elapsed(end > start ? end - start : 0);

  if (auto message =
          lib::slow_query_message(elapsed, limits.slow_query_threshold, text, lib::CutMark::None)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    SKV_EVENT(logging::Level::Warn, kLogTarget, logging::fields("elapsed_ms", ms), "{}", *message);
  }

  if (!outcome) return Response::error(400, outcome.error().message());
  return Response::json(200, answer_text(*outcome, elapsed));
}

boost::asio::awaitable<Response> query(const AppState& state, Request& request) {
  auto body = co_await read_json_body(request);
  if (!body) co_return std::move(body).error();
  const QueryLimits limits{
      .timeout = startup::QUERY_TIMEOUT.get().value_or(std::nullopt),
      .slow_query_threshold = startup::SLOW_QUERY_THRESHOLD.get().value_or(std::nullopt)};
  auto work = [&state, value = std::move(*body), limits]() { return answer_query(state, value, limits); };
  co_return co_await runtime::run_blocking(*state.pool, std::move(work));
}

}  // namespace server::http::routes

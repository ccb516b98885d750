#include "server/statement/run.h"

#include <fmt/format.h>

#include "core/platform/clock.h"
#include "core/util/try.h"
#include "cypher/executor/query_scope.h"
#include "server/lib/is_write_query.h"
#include "server/lib/query_timing.h"
#include "server/statement/prepare.h"

namespace server::statement {

namespace {

using cypher::executor::TimedQueryResult;
using std::chrono::nanoseconds;

StatementRun refused(StatementRun::Refusal refusal, std::string message) {
  StatementRun run;
  run.refusal = refusal;
  run.refusal_message = std::move(message);
  return run;
}

StatementRun read_only(std::string_view name) {
  return refused(StatementRun::Refusal::ReadOnly, fmt::format("database '{}' is read-only", name));
}

// Hands records on to a statement's sink with the columns named as the
// client wrote them.
class ClientColumns final : public cypher::executor::RecordSink {
 public:
  ClientColumns(StatementSink& to, const PreparedStatement& prepared) : to_(to), prepared_(prepared) {}
  void columns(const std::vector<std::string>& names) override {
    to_.columns(client_columns(prepared_, names));
  }
  cypher::QueryExpected<void> take(cypher::executor::Record record,
                                   cypher::frame::BudgetCharge& held) override {
    return to_.take(std::move(record), held);
  }
  cypher::QueryExpected<void> finish(cypher::frame::BudgetCharge& held) override { return to_.finish(held); }

 private:
  StatementSink& to_;
  const PreparedStatement& prepared_;
};

// Prepares the statement against the database's view (through its plan
// cache) and runs it in the transaction its plan asks for: a read in a read
// transaction, anything else under the writer, planned again there when
// the indexes moved meanwhile. With every reader slot taken only a read is
// refused. A successful write is committed and marks the database dirty; a
// failed one rolls back as its transaction ends.
StatementRun run_in_transaction(registry::DatabaseEntry& entry, std::string_view name, std::string_view text,
                                const cypher::ValueMap& params,
                                std::optional<std::chrono::milliseconds> timeout,
                                std::optional<size_t> keep_rows, StatementSink* sink) {
  using core::platform::clock::monotonic_nanos;
  const lib::DeadlineScope deadline(timeout);
  uint64_t total_rows = 0;
  std::optional<PreparedStatement> prepared;
  {
    const core::tx::UnregisteredReadView view = entry.tx_manager->unregistered_view();
    auto made =
        prepare(PlanTarget{view, view.index_version(), entry.plan_cache.get()}, text, params, std::nullopt);
    // Without a role nothing is refused by it.
    if (!made) return StatementRun{.outcome = std::unexpected(std::get<cypher::QueryError>(made.error()))};
    prepared = std::move(*made);
  }
  const auto execute = [&](core::graph::GraphAccess& graph) -> cypher::QueryExpected<TimedQueryResult> {
    TimedQueryResult timed;
    timed.parse_time = prepared->query.parse_time;
    timed.plan_time = prepared->query.plan_time;
    const uint64_t t0 = monotonic_nanos();
    if (sink) {
      ClientColumns named(*sink, *prepared);
      cypher::executor::CappedResult each =
          TRY(cypher::executor::execute_prepared_each(graph, prepared->query, prepared->params, named));
      timed.result = std::move(each.result);
      total_rows = each.total_rows;
    } else if (keep_rows) {
      cypher::executor::CappedResult capped = TRY(
          cypher::executor::execute_prepared_capped(graph, prepared->query, prepared->params, *keep_rows));
      timed.result = std::move(capped.result);
      total_rows = capped.total_rows;
    } else {
      timed.result = TRY(cypher::executor::execute_prepared(graph, prepared->query, prepared->params));
      total_rows = timed.result.rows.size();
    }
    const uint64_t t1 = monotonic_nanos();
    timed.exec_time = nanoseconds(t1 > t0 ? static_cast<int64_t>(t1 - t0) : 0);
    timed.result.columns = client_columns(*prepared, std::move(timed.result.columns));
    return timed;
  };
  if (prepared->access == Access::Read) {
    auto reader = entry.tx_manager->begin_read();
    if (!reader) return refused(StatementRun::Refusal::NoReaderSlot, reader.error().message());
    if (sink) sink->reads_only = true;
    StatementRun run{.outcome = execute(*reader)};
    run.total_rows = total_rows;
    return run;
  }
  if (entry.read_only.load()) {
    StatementRun run = read_only(name);
    run.access = prepared->access;
    return run;
  }
  core::tx::WriteTx writer = entry.tx_manager->begin_write();
  if (auto replanned = replan_if_stale(*prepared, *entry.tx_manager, writer); !replanned)
    return StatementRun{.access = prepared->access, .outcome = std::unexpected(std::move(replanned).error())};
  if (sink) sink->reads_only = false;
  StatementRun run{.access = prepared->access, .outcome = execute(writer)};
  run.total_rows = total_rows;
  if (run.outcome) {
    writer.commit();
    entry.dirty = true;
    forget_plans_after(entry, run.outcome->result.stats);
  }
  return run;
}

// Runs the statement, its records held (up to `keep_rows`) or handed to `sink`.
StatementRun run_timed(registry::DatabaseEntry& entry, std::string_view name, std::string_view text,
                       const cypher::ValueMap& params, std::optional<std::chrono::milliseconds> timeout,
                       std::optional<size_t> keep_rows, StatementSink* sink) {
  // Write keywords alone refuse a statement on a read-only database, even
  // one inside a string literal; the transaction itself follows the plan.
  if (entry.read_only.load() && lib::is_write_query(text)) return read_only(name);
  const uint64_t start = core::platform::clock::monotonic_nanos();
  StatementRun run = run_in_transaction(entry, name, text, params, timeout, keep_rows, sink);
  const uint64_t end = core::platform::clock::monotonic_nanos();
  run.elapsed = nanoseconds(end > start ? static_cast<int64_t>(end - start) : 0);
  return run;
}

}  // namespace

StatementRun run_statement(registry::DatabaseEntry& entry, std::string_view name, std::string_view text,
                           const cypher::ValueMap& params, std::optional<std::chrono::milliseconds> timeout,
                           std::optional<size_t> keep_rows) {
  return run_timed(entry, name, text, params, timeout, keep_rows, nullptr);
}

StatementRun run_statement(registry::DatabaseEntry& entry, std::string_view name, std::string_view text,
                           const cypher::ValueMap& params, std::optional<std::chrono::milliseconds> timeout,
                           StatementSink& sink) {
  return run_timed(entry, name, text, params, timeout, std::nullopt, &sink);
}

}  // namespace server::statement

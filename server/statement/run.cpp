#include "server/statement/run.h"

#include <fmt/format.h>

#include "core/platform/clock.h"
#include "core/util/try.h"
#include "cypher/executor/query_scope.h"
#include "server/lib/is_write_query.h"
#include "server/lib/query_timing.h"

namespace server::statement {

namespace {

using cypher::executor::TimedQueryResult;
using std::chrono::nanoseconds;

// EXPLAIN only describes its plan, which needs no writer then.
bool needs_write(const cypher::executor::PlannedStatement& planned) {
  return plan_access(planned) != Access::Read;
}

StatementRun refused(StatementRun::Refusal refusal, std::string message) {
  StatementRun run;
  run.refusal = refusal;
  run.refusal_message = std::move(message);
  return run;
}

StatementRun read_only(std::string_view name) {
  return refused(StatementRun::Refusal::ReadOnly, fmt::format("database '{}' is read-only", name));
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
StatementRun run_in_transaction(registry::DatabaseEntry& entry, std::string_view name, std::string_view text,
                                const cypher::ValueMap& params,
                                std::optional<std::chrono::milliseconds> timeout) {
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
  if (!first) return StatementRun{.outcome = std::unexpected(std::move(first).error())};
  if (!needs_write(*first)) {
    if (!reader) return refused(StatementRun::Refusal::NoReaderSlot, no_slot->message());
    return StatementRun{.outcome = execute(*first, *reader)};
  }
  if (entry.read_only.load()) {
    StatementRun run = read_only(name);
    run.access = plan_access(*first);
    return run;
  }
  reader.reset();
  core::tx::WriteTx writer = entry.tx_manager->begin_write();
  cypher::QueryExpected<PlannedStatement> planned = plan(writer);
  if (!planned)
    return StatementRun{.access = plan_access(*first),
                        .outcome = std::unexpected(std::move(planned).error())};
  StatementRun run{.access = plan_access(*planned), .outcome = execute(*planned, writer)};
  if (run.outcome) {
    writer.commit();
    entry.dirty = true;
  }
  return run;
}

}  // namespace

StatementRun run_statement(registry::DatabaseEntry& entry, std::string_view name, std::string_view text,
                           const cypher::ValueMap& params, std::optional<std::chrono::milliseconds> timeout) {
  // Write keywords alone refuse a statement on a read-only database, even
  // one inside a string literal; the transaction itself follows the plan.
  if (entry.read_only.load() && lib::is_write_query(text)) return read_only(name);
  const uint64_t start = core::platform::clock::monotonic_nanos();
  StatementRun run = run_in_transaction(entry, name, text, params, timeout);
  const uint64_t end = core::platform::clock::monotonic_nanos();
  run.elapsed = nanoseconds(end > start ? static_cast<int64_t>(end - start) : 0);
  return run;
}

CheckedRun run_with_role(core::graph::GraphAccess& graph, std::string_view text,
                         const cypher::ValueMap& params, std::optional<auth::Role> role) {
  using core::platform::clock::monotonic_nanos;
  const cypher::executor::QueryScope scope(params);
  cypher::executor::PlanningTimes times;
  auto planned = cypher::executor::plan_query(graph, text, {}, &times);
  if (!planned) return CheckedRun{.outcome = std::unexpected(std::move(planned).error())};
  if (const std::optional<std::string_view> refusal = privilege_refusal(plan_access(*planned), role))
    return CheckedRun{.refusal = refusal};
  TimedQueryResult timed;
  timed.parse_time = times.parse;
  timed.plan_time = times.catalog + times.planner + times.optimizer;
  const uint64_t t0 = monotonic_nanos();
  auto result = cypher::executor::run_planned(planned->plan, planned->mode, graph);
  if (!result) return CheckedRun{.outcome = std::unexpected(std::move(result).error())};
  const uint64_t t1 = monotonic_nanos();
  timed.result = std::move(*result);
  timed.exec_time = nanoseconds(t1 > t0 ? static_cast<int64_t>(t1 - t0) : 0);
  return CheckedRun{.outcome = std::move(timed)};
}

}  // namespace server::statement

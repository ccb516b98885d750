/*
 * Runs a plan to its end and turns the frames it leaves into records addressed by column. The
 * plan's variables get slots first, the run fills frames by those slots, and the column names are
 * then mapped back to slots so that each record reads its values by index. References found in
 * those values are replaced in place by full values. The counters are read from the context bound
 * to the calling thread and decide, with the plan, the query type.
 */
#include "cypher/executor/execute_plan.h"

#include "core/util/assert.h"
#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/executor/result_columns.h"
#include "cypher/executor/variable_slots.h"
#include "cypher/frame/query_context.h"
#include "cypher/stored_values/stored_values.h"

namespace cypher::executor {

namespace {

using core::graph::GraphAccess;
using operators::pipeline_par::PlanRun;
using planner::LogicalPlan;

}  // namespace

QueryStats current_stats() {
  const frame::QueryContext* context = frame::current_query_context();
  return context == nullptr ? QueryStats{} : context->counters().snapshot();
}

QueryType classify_plan(const LogicalPlan& plan) {
  if (plan.is_schema_command()) return QueryType::Schema;
  if (plan.has_writes()) return plan.returns_rows() ? QueryType::ReadWrite : QueryType::Write;
  return QueryType::Read;
}

// The counters can only turn a read into a write: a plan without writes that returns rows and
// changed one counter is ReadWrite here, though classify_plan calls it Read. Schema commands are
// settled first, whatever they counted.
QueryType classify_run(const LogicalPlan& plan, const QueryStats& stats) {
  if (plan.is_schema_command()) return QueryType::Schema;
  if (plan.has_writes() || stats.any()) return plan.returns_rows() ? QueryType::ReadWrite : QueryType::Write;
  return QueryType::Read;
}

std::vector<std::optional<size_t>> column_slots(std::span<const std::string> columns,
                                                const operators::ExecContext& ctx) {
  std::vector<std::optional<size_t>> slots;
  slots.reserve(columns.size());
  for (const std::string& column : columns) slots.push_back(ctx.slot_of(column));
  return slots;
}

Record frame_to_record(frame::Frame frame, std::span<const std::optional<size_t>> slots,
                       const GraphAccess& graph) {
  Record record;
  record.reserve(slots.size());
  for (const std::optional<size_t>& slot : slots) {
    if (!slot) {
      record.emplace_back();
      continue;
    }
    // Slots and frame must come from the same ExecContext; a slot beyond the frame's width would
    // read out of bounds.
    VERIFY(*slot < frame.size());
    // Read in place: two columns of one name read the same slot.
    record.push_back(materialize_value(frame[*slot].to_value(), graph));
  }
  return record;
}

CypherValue materialize_value(CypherValue value, const GraphAccess& graph) {
  using Kind = CypherValue::Kind;
  // Values nest without bound: walk them with a stack of places to fix.
  std::vector<CypherValue*> work{&value};
  // The stack holds addresses inside `value`, so no list or map may be resized during the walk;
  // places are only overwritten. The order does not matter, as each place is fixed on its own. A
  // materialised node or edge is not pushed again.
  while (!work.empty()) {
    CypherValue* v = work.back();
    work.pop_back();
    switch (v->kind()) {
      case Kind::NodeRef:
      case Kind::EdgeRef:
        *v = stored_values::materialize(std::move(*v), graph);
        break;
      case Kind::List:
        for (CypherValue& item : v->mutable_list()) work.push_back(&item);
        break;
      case Kind::Map: {
        CypherMap& map = v->mutable_map();
        // The entries are iterated as const, so the writable place of each value is looked up by
        // its key.
        for (const auto& entry : map.entries()) work.push_back(map.find(entry.first));
        break;
      }
      case Kind::Path: {
        // The path is rebuilt in a local and stored back whole. Its nodes and edges are
        // materialised directly instead of being pushed, since the stack must not point into this
        // local.
        CypherPath path = v->as_path();
        for (CypherValue& node : path.nodes) node = stored_values::materialize(std::move(node), graph);
        for (CypherValue& edge : path.edges) edge = stored_values::materialize(std::move(edge), graph);
        *v = CypherValue(std::move(path));
        break;
      }
      case Kind::Null:
      case Kind::Bool:
      case Kind::Integer:
      case Kind::Float:
      case Kind::String:
      case Kind::Node:
      case Kind::Edge:
      case Kind::Date:
      case Kind::LocalTime:
      case Kind::Time:
      case Kind::LocalDateTime:
      case Kind::DateTime:
      case Kind::Duration:
        break;
    }
  }
  return value;
}

QueryExpected<QueryResult> execute_plan(const LogicalPlan& plan, GraphAccess& graph) {
  operators::ExecContext ctx;
  // Must come before the run, which receives the slots through `ctx`; the column lookup below uses
  // the same slots.
  collect_variable_slots(plan, ctx);
  PlanRun run = plan.returns_rows() ? TRY(operators::pipeline_par::run_plan(plan, graph, ctx))
                                    : TRY(operators::pipeline_par::run_plan_dropping_rows(plan, graph, ctx));

  QueryResult result;
  // Taken after the run, because classify_run needs the counters the run changed.
  result.stats = current_stats();
  result.query_type = classify_run(plan, result.stats);
  if (!plan.returns_rows()) return result;
  // Draining turns a cursor into chunks, so the visits below have just rows or chunks to handle.
  if (auto* cursor = std::get_if<PlanRun::Cursor>(&run.outcome)) {
    // All waves at once; the columns are then named from their rows as
    // they would be from the pull tree's.
    PlanRun::Chunks chunks = TRY(operators::pipeline_par::drain_cursor(*cursor->cursor, graph));
    run.outcome = std::move(chunks);
  }

  std::vector<std::span<const frame::Frame>> chunks;
  std::visit(core::util::Overloaded{
                 [&](const PlanRun::Rows& r) { chunks.emplace_back(r.frames); },
                 [&](const PlanRun::Chunks& c) {
                   for (const operators::FrameList& list : c.lists) chunks.emplace_back(list);
                 },
                 [](const PlanRun::Cursor&) { VERIFY_NOT_REACHED(); },
                 [](const PlanRun::Tree&) { VERIFY_NOT_REACHED(); },
             },
             run.outcome);
  // `chunks` holds views of the frames, so the columns must be named before `append` moves those
  // frames away.
  result.columns = result_columns(plan, ctx, chunks);
  const std::vector<std::optional<size_t>> slots = column_slots(result.columns, ctx);
  // Clearing after each list destroys its spent frames before the next list is converted, so
  // records and used frames do not pile up together.
  auto append = [&](operators::FrameList& frames) {
    for (frame::Frame& frame : frames) result.rows.push_back(frame_to_record(std::move(frame), slots, graph));
    frames.clear();
  };
  std::visit(core::util::Overloaded{
                 [&](PlanRun::Rows& r) {
                   result.rows.reserve(r.frames.size());
                   append(r.frames);
                 },
                 [&](PlanRun::Chunks& c) {
                   for (operators::FrameList& list : c.lists) append(list);
                 },
                 [](PlanRun::Cursor&) { VERIFY_NOT_REACHED(); },
                 [](PlanRun::Tree&) { VERIFY_NOT_REACHED(); },
             },
             run.outcome);
  return result;
}

std::string_view query_type_text(QueryType type) {
  switch (type) {
    case QueryType::Read:
      return "r";
    case QueryType::Write:
      return "w";
    case QueryType::ReadWrite:
      return "rw";
    case QueryType::Schema:
      return "s";
  }
  VERIFY_NOT_REACHED();
}

}  // namespace cypher::executor

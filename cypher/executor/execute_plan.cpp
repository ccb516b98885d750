#include "cypher/executor/execute_plan.h"

#include <atomic>

#include <fmt/format.h>

#include "core/graph/read_only_morsel_graph.h"
#include "core/util/assert.h"
#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/executor/result_columns.h"
#include "cypher/executor/variable_slots.h"
#include "cypher/frame/query_context.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/pipeline_par/pipeline_match.h"
#include "cypher/operators/pipeline_par/run_pipeline.h"
#include "cypher/stored_values/stored_values.h"

namespace cypher::executor {

namespace {

using core::graph::GraphAccess;
using operators::pipeline_par::PipelineMatch;
using planner::LogicalPlan;

size_t plan_depth(const LogicalPlan& plan) {
  size_t deepest = 0;
  std::vector<std::pair<const LogicalPlan*, size_t>> work{{&plan, 1}};
  while (!work.empty()) {
    auto [node, depth] = work.back();
    work.pop_back();
    deepest = std::max(deepest, depth);
    for (const planner::PlanBox* child : node->children()) work.emplace_back(&**child, depth + 1);
  }
  return deepest;
}

QueryStats current_stats() {
  const frame::QueryContext* context = frame::current_query_context();
  return context == nullptr ? QueryStats{} : context->counters().snapshot();
}

// At most one pipeline over fewer than kParallelPipelineIds ids fans out at
// a time; the others run as pull trees at once instead of waiting.
std::atomic<bool> small_pipeline_busy{false};

class SmallPipelineTurn {
 public:
  SmallPipelineTurn() {
    bool expected = false;
    taken_ = small_pipeline_busy.compare_exchange_strong(expected, true);
  }
  ~SmallPipelineTurn() {
    if (taken_) small_pipeline_busy.store(false);
  }
  SmallPipelineTurn(const SmallPipelineTurn&) = delete;
  SmallPipelineTurn& operator=(const SmallPipelineTurn&) = delete;
  [[nodiscard]] bool taken() const { return taken_; }

 private:
  bool taken_ = false;
};

QueryExpected<PlanRun> run_one_shot(const LogicalPlan& plan, const GraphAccess& sync,
                                    std::span<const core::NodeId> ids, const PipelineMatch& match,
                                    const operators::ExecContext& ctx) {
  operators::pipeline_par::PipelineRows rows =
      TRY(operators::pipeline_par::run_pipeline(plan, sync, ids, match, ctx));
  if (auto* merged = std::get_if<operators::FrameList>(&rows))
    return PlanRun{PlanRun::Rows{std::move(*merged)}};
  return PlanRun{PlanRun::Chunks{std::move(std::get<std::vector<operators::FrameList>>(rows))}};
}

// The source ids of a matched pipeline. An index range is read by the
// range scan itself, over the workers' view, so its value, bounds and
// errors are the pull tree's.
QueryExpected<std::vector<core::NodeId>> pipeline_source_ids(const PipelineMatch& match,
                                                             const GraphAccess& sync,
                                                             const operators::ExecContext& ctx) {
  if (const auto* scan = match.source->get_if<LogicalPlan::AllNodesScan>())
    return scan->label ? sync.nodes_by_label(*scan->label) : sync.all_node_ids();
  const auto& range = std::get<LogicalPlan::NodeIndexRangeScan>(match.source->node);
  const std::optional<size_t> slot = ctx.slot_of(range.variable);
  VERIFY(slot.has_value());
  core::graph::ReadOnlyMorselGraph view(sync);
  operators::OperatorPtr op = operators::build_operator(*match.source);
  operators::FrameList rows = TRY(operators::drain_rows(*op, view, ctx));
  std::vector<core::NodeId> ids;
  ids.reserve(rows.size());
  for (const frame::Frame& row : rows) ids.push_back(row[*slot].as_node_ref());
  return ids;
}

// Chooses the mode of a plan under a shareable handle: nullopt for a pull
// tree.
QueryExpected<std::optional<PlanRun>> run_parallel(const LogicalPlan& plan, const GraphAccess& sync,
                                                   const operators::ExecContext& ctx) {
  const std::optional<PipelineMatch> match = operators::pipeline_par::match_pipeline(plan);
  if (!match || !operators::pipeline_par::parallel_merge_is_exact(plan, *match)) return std::nullopt;
  std::optional<std::vector<core::NodeId>> ids = TRY(pipeline_source_ids(*match, sync, ctx));
  const size_t threshold =
      operators::pipeline_par::pipeline_depth(plan) >= 2 ? kSmallPipelineIds : kParallelPipelineIds;
  if (ids->size() < threshold) return std::nullopt;
  const bool merges =
      match->sort || match->distinct || operators::pipeline_par::find_pipeline_limit(plan).has_value();
  if (!merges && ids->size() < kParallelPipelineIds) return std::nullopt;
  if (!merges) {
    return PlanRun{PlanRun::Cursor{
        std::make_unique<operators::pipeline_par::MorselCursor>(std::move(*ids), ctx, plan.clone())}};
  }
  if (ids->size() >= kParallelPipelineIds) return TRY(run_one_shot(plan, sync, *ids, *match, ctx));
  const SmallPipelineTurn turn;
  if (!turn.taken()) return std::nullopt;
  return TRY(run_one_shot(plan, sync, *ids, *match, ctx));
}

}  // namespace

QueryExpected<PlanRun::Chunks> drain_cursor(operators::pipeline_par::MorselCursor& cursor,
                                            const GraphAccess& graph) {
  const GraphAccess* sync = graph.as_sync_graph();
  VERIFY(sync != nullptr);  // a cursor is only made over a shareable handle
  PlanRun::Chunks chunks;
  for (;;) {
    std::optional<std::vector<operators::FrameList>> wave =
        TRY(operators::pipeline_par::morsel_wave(cursor, *sync));
    if (!wave) return chunks;
    for (operators::FrameList& list : *wave) chunks.lists.push_back(std::move(list));
  }
}

QueryExpected<void> check_plan_depth(const LogicalPlan& plan) {
  if (plan_depth(plan) > kMaxPlanDepth)
    return std::unexpected(QueryError::semantic(
        fmt::format("query too complex: its plan nests more than {} operators", kMaxPlanDepth)));
  return {};
}

QueryType classify_plan(const LogicalPlan& plan) {
  if (plan.is_schema_command()) return QueryType::Schema;
  if (plan.has_writes()) return plan.returns_rows() ? QueryType::ReadWrite : QueryType::Write;
  return QueryType::Read;
}

QueryType classify_run(const LogicalPlan& plan, const QueryStats& stats) {
  if (plan.is_schema_command()) return QueryType::Schema;
  if (plan.has_writes() || stats.any()) return plan.returns_rows() ? QueryType::ReadWrite : QueryType::Write;
  return QueryType::Read;
}

QueryExpected<PlanRun> run_plan(const LogicalPlan& plan, GraphAccess& graph,
                                const operators::ExecContext& ctx, frame::BudgetCharge* charge) {
  PlanRun run = TRY(start_plan(plan, graph, ctx));
  auto* tree = std::get_if<PlanRun::Tree>(&run.outcome);
  if (tree == nullptr) return run;
  operators::FrameList frames = TRY(operators::drain_rows(*tree->root, graph, ctx, charge));
  return PlanRun{PlanRun::Rows{std::move(frames)}};
}

QueryExpected<PlanRun> start_plan(const LogicalPlan& plan, GraphAccess& graph,
                                  const operators::ExecContext& ctx) {
  TRY(check_plan_depth(plan));
  if (const GraphAccess* sync = graph.as_sync_graph()) {
    std::optional<PlanRun> run = TRY(run_parallel(plan, *sync, ctx));
    if (run) return std::move(*run);
  }
  return PlanRun{PlanRun::Tree{operators::build_operator(plan)}};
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
    VERIFY(*slot < frame.size());
    const frame::FrameValue cell = std::move(frame[*slot]);
    record.push_back(materialize_value(cell.to_value(), graph));
  }
  return record;
}

CypherValue materialize_value(CypherValue value, const GraphAccess& graph) {
  using Kind = CypherValue::Kind;
  // Values nest without bound: walk them with a stack of places to fix.
  std::vector<CypherValue*> work{&value};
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
        for (const auto& entry : map.entries()) work.push_back(map.find(entry.first));
        break;
      }
      case Kind::Path: {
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
  collect_variable_slots(plan, ctx);
  PlanRun run = TRY(run_plan(plan, graph, ctx));

  QueryResult result;
  result.stats = current_stats();
  result.query_type = classify_run(plan, result.stats);
  if (!plan.returns_rows()) return result;
  if (auto* cursor = std::get_if<PlanRun::Cursor>(&run.outcome)) {
    // All waves at once; the columns are then named from their rows as
    // they would be from the pull tree's.
    PlanRun::Chunks chunks = TRY(drain_cursor(*cursor->cursor, graph));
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
  result.columns = result_columns(plan, ctx, chunks);
  const std::vector<std::optional<size_t>> slots = column_slots(result.columns, ctx);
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

/*
 * Decides from the plan alone whether an aggregation can run over property columns, then turns a
 * match into the columns and node ids to read. match_batch_plan peels the input down to its scan
 * and translates each item; one item that does not translate rejects the whole plan.
 * prepare_batch_job takes that result, numbers the columns and lists the ids, running
 * filter_node_ids over them when there is a predicate. The scan and predicate pointers passed
 * between the two borrow from the plan node, which must outlive the BatchPlan.
 */
#include "cypher/operators/aggregate/batch_plan.h"

#include "core/util/assert.h"
#include "core/util/try.h"
#include "cypher/eval/bytecode/compiler.h"
#include "cypher/operators/filter/filter.h"
#include "cypher/semantic/expression_facts.h"

namespace cypher::operators::aggregate {

namespace {

using ast::Expr;
using planner::LogicalPlan;

bool is_variable(const Expr& e, std::string_view name) {
  const auto* v = e.get_if<Expr::Variable>();
  return v != nullptr && v->name == name;
}

// p when `e` is v.p.
const std::string* property_of(const Expr& e, std::string_view variable) {
  const auto* p = e.get_if<Expr::Property>();
  if (p == nullptr || !is_variable(*p->object, variable)) return nullptr;
  return &p->key;
}

// Translates one aggregation call, or gives none for DISTINCT, for other aggregates such as
// collect, and for arguments that are not a direct property of the variable: sum(v.p) passes,
// sum(v.p + 1) does not.
std::optional<BatchAggItem> agg_item_of(const Expr& e, std::string_view variable, uint64_t index) {
  const auto* call = e.get_if<Expr::FunctionCall>();
  if (call == nullptr || call->distinct || !semantic::is_aggregate_name(call->name)) return std::nullopt;
  if (call->name == "count") {
    if (call->args.empty()) return BatchAggItem{std::nullopt, index, BatchAggKind::CountRows};
    if (call->args.size() != 1) return std::nullopt;
    // The scan binds the variable to a node in every row, so count(v) meets no null and equals the
    // row count.
    if (is_variable(call->args[0], variable))
      return BatchAggItem{std::nullopt, index, BatchAggKind::CountRows};
    if (const std::string* p = property_of(call->args[0], variable))
      return BatchAggItem{*p, index, BatchAggKind::CountProperty};
    return std::nullopt;
  }
  BatchAggKind kind{};
  if (call->name == "min")
    kind = BatchAggKind::Min;
  else if (call->name == "max")
    kind = BatchAggKind::Max;
  else if (call->name == "sum")
    kind = BatchAggKind::Sum;
  else if (call->name == "avg")
    kind = BatchAggKind::Avg;
  else
    return std::nullopt;
  // Must come before args[0] is read: a call without arguments would otherwise index an empty
  // list.
  if (call->args.size() != 1) return std::nullopt;
  const std::string* p = property_of(call->args[0], variable);
  if (p == nullptr) return std::nullopt;
  return BatchAggItem{*p, index, kind};
}

// Gives a name its column, adding one at first use. With key v.city and aggregates sum(v.age),
// min(v.city), city gets 0 and age 1, so agg_columns becomes 1, 0 and city is read once.
size_t column_for(BatchJob& job, const std::string& name) {
  auto [it, added] = job.column_of.try_emplace(name, job.columns.size());
  if (added) job.columns.push_back(name);
  return it->second;
}

}  // namespace

std::optional<BatchPlan> match_batch_plan(const LogicalPlan::EagerAggregation& node) {
  BatchPlan plan;
  const LogicalPlan* input = &*node.input;
  // Only one Filter is peeled. A second one beneath it is not a scan, so the test below answers
  // none.
  if (const auto* filter = input->get_if<LogicalPlan::Filter>()) {
    plan.predicate = &filter->predicate;
    input = &*filter->input;
  }
  plan.scan = input->get_if<LogicalPlan::AllNodesScan>();
  if (plan.scan == nullptr) return std::nullopt;
  const std::string& v = plan.scan->variable;
  for (const ast::ProjectionItem& key : node.keys) {
    const std::string* p = property_of(key.expr, v);
    if (p == nullptr) return std::nullopt;
    plan.key_names.push_back(*p);
  }
  for (size_t i = 0; i < node.aggregations.size(); ++i) {
    // The position i travels with the item as agg_index, which later leads back to the projection
    // item that names the result column.
    std::optional<BatchAggItem> agg = agg_item_of(node.aggregations[i].expr, v, i);
    if (!agg) return std::nullopt;
    plan.aggs.push_back(std::move(*agg));
  }
  return plan;
}

QueryExpected<BatchJob> prepare_batch_job(const BatchPlan& plan, const core::graph::GraphAccess& graph,
                                          const operators::ExecContext& ctx) {
  BatchJob job;
  for (const std::string& name : plan.key_names) job.key_columns.push_back(column_for(job, name));
  // The 0 keeps agg_columns parallel to aggs. It need not be a valid column: a lone count(*)
  // leaves columns empty.
  for (const BatchAggItem& agg : plan.aggs)
    job.agg_columns.push_back(agg.property ? column_for(job, *agg.property) : 0);
  const core::Interner& interner = graph.interner();
  // Runs once both loops above have added their names, so that key_ids lines up with columns index
  // for index.
  for (const std::string& name : job.columns)
    job.key_ids.push_back(interner.lookup(name).value_or(kUninternedKey));
  if (plan.predicate == nullptr) {
    job.scanned = scan_node_ids(graph, plan.scan->label);
    return job;
  }
  // The filter compacts the ids in place, so this branch lists them into a vector that the job
  // owns and may change.
  job.scanned.own = own_scan_node_ids(graph, plan.scan->label);
  TRY(filter_node_ids(job.scanned.own, plan.scan->variable, *plan.predicate, graph, ctx));
  return job;
}

// Compacts with two indexes: kept never passes i, so no id is overwritten before it is tested. For
// ids 4, 7, 9 where 7 fails, 9 is written to index 1 and the list is cut to two. After an error
// the list is left uncut and partly overwritten, so the caller must drop it.
QueryExpected<void> filter_node_ids(std::vector<core::NodeId>& ids, std::string_view variable,
                                    const Expr& predicate, const core::graph::GraphAccess& graph,
                                    const operators::ExecContext& ctx) {
  const std::optional<size_t> slot = ctx.slot_of(variable);
  VERIFY(slot.has_value() && *slot < ctx.width());
  // Compiled once for all nodes. Without a program the test gets a null pointer and has the
  // expression itself to work from.
  const std::optional<eval::bytecode::Program> program = eval::bytecode::compile(predicate, ctx);
  // One row serves every node: only the scanned variable's cell changes.
  frame::Frame row = frame::take_row_sized(ctx.width());
  size_t kept = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Tests the last index of each interval, so a list shorter than kDeadlineInterval is filtered
    // without a deadline check here.
    if (i % operators::kDeadlineInterval == operators::kDeadlineInterval - 1)
      TRY(operators::check_query_deadline());
    row[*slot] = frame::FrameValue::from_value(CypherValue(ids[i]));
    if (TRY(filter::predicate_holds(program ? &*program : nullptr, predicate, row, graph, ctx)))
      ids[kept++] = ids[i];
  }
  ids.resize(kept);
  return {};
}

}  // namespace cypher::operators::aggregate

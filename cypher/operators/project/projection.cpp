#include "cypher/operators/project/projection.h"

#include "core/util/try.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/frame/deadline_meter.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/distinct_frames.h"
#include "cypher/operators/project/project_rows.h"

namespace cypher::operators::project {

using frame::Frame;
using operators::ExecContext;
using operators::PullResult;

void Projection::set_limit_hint(uint64_t n) {
  if (!node_.distinct && !node_.filter) input_->set_limit_hint(n);
}

void Projection::choose_mode(const ExecContext& ctx) {
  mode_chosen_ = true;
  if (node_.distinct || node_.filter) return;
  if (node_.items.empty()) {
    copy_plan_.emplace();
    return;
  }
  if (ctx.width() == 0) return;
  std::vector<std::pair<size_t, size_t>> plan;
  for (const ast::ProjectionItem& item : node_.items) {
    const auto* variable = item.expr.get_if<ast::Expr::Variable>();
    if (variable == nullptr) return;
    const std::optional<size_t> source = ctx.slot_of(variable->name);
    const std::optional<size_t> target = ctx.slot_of(ast::projection_column_name(item));
    if (!source || !target) return;
    plan.emplace_back(*source, *target);
  }
  copy_plan_ = std::move(plan);
}

QueryExpected<std::vector<Frame>> Projection::evaluate(std::vector<Frame> rows, frame::BudgetCharge& charge,
                                                       core::graph::GraphAccess& graph,
                                                       const ExecContext& ctx) {
  const ast::Expr* predicate = node_.filter ? &*node_.filter : nullptr;
  if (!node_.items.empty()) {
    frame::BudgetCharge out_charge;
    std::vector<Frame> out = TRY(operators::project::project_rows(rows, node_.items, node_.distinct,
                                                                  predicate, graph, ctx, &out_charge));
    charge = std::move(out_charge);
    return out;
  }
  // The kept rows are input rows: their charge stays as it is.
  std::vector<Frame> kept;
  if (predicate == nullptr) {
    kept = std::move(rows);
  } else {
    frame::DeadlineMeter meter;  // by the rows tested: the WHERE may keep none
    for (Frame& row : rows) {
      TRY(meter.step());
      const CypherValue keep = TRY(eval::eval_expr(*predicate, row, graph, ctx));
      if (keep.is_null() || (keep.kind() == CypherValue::Kind::Bool && !keep.as_bool())) continue;
      kept.push_back(std::move(row));
    }
  }
  if (node_.distinct) kept = TRY(operators::distinct_frames(std::move(kept)));
  return kept;
}

PullResult Projection::next(core::graph::GraphAccess& graph, const ExecContext& ctx) {
  if (!mode_chosen_) choose_mode(ctx);
  if (copy_plan_) {
    std::optional<Frame> row = TRY(input_->next(graph, ctx));
    if (!row || copy_plan_->empty()) return row;
    Frame out = frame::take_row_sized(ctx.width());
    for (const auto& [source, target] : *copy_plan_) out[target] = (*row)[source];
    return out;
  }
  for (;;) {
    if (buffered_) {
      if (std::optional<Frame> row = buffered_->next()) return row;
      buffered_.reset();
    }
    if (input_done_) return std::nullopt;
    frame::BudgetCharge charge;
    std::vector<Frame> rows;
    // Each input row makes its output row alone, so batches give the rows
    // all rows at once would (under DISTINCT, with the keys seen in earlier
    // batches). Where both the input (late) and an item (early) fail, the
    // item's error now comes first.
    frame::ChargeSteps steps(&charge);
    // A batch of large rows ends early: its rows are held at once.
    while (rows.size() < kProjectionBatch && charge.charged() < kProjectionBatchBytes) {
      std::optional<Frame> row = TRY(input_->next(graph, ctx));
      if (!row) {
        input_done_ = true;
        break;
      }
      TRY(steps.add(*row));
      rows.push_back(std::move(*row));
    }
    TRY(steps.flush());
    TRY(operators::check_query_deadline());
    std::vector<Frame> out = TRY(evaluate(std::move(rows), charge, graph, ctx));
    if (node_.distinct) {
      if (!seen_) seen_.emplace();
      std::vector<Frame> first;
      for (Frame& row : out)
        if (TRY(seen_->first(row))) first.push_back(std::move(row));
      out = std::move(first);
      if (input_done_) seen_.reset();  // no row comes after this batch
    }
    buffered_.emplace(std::move(out), std::move(charge));
  }
}

}  // namespace cypher::operators::project

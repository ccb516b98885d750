#include "cypher/operators/load_csv/load_csv.h"

#include <fmt/format.h>

#include "core/util/try.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/load_csv/csv_reader.h"
#include "cypher/operators/project/project_rows.h"

namespace cypher::operators::load_csv {

namespace {

// Records between two looks at the query's deadline.
constexpr uint64_t kDeadlineRecords = 4096;

}  // namespace

QueryExpected<std::vector<frame::Frame>> LoadCsv::load(core::graph::GraphAccess& graph,
                                                       const operators::ExecContext& ctx,
                                                       frame::BudgetCharge& charge) {
  frame::BudgetCharge input_charge;
  std::vector<frame::Frame> input = TRY(input_.drain(graph, ctx, &input_charge));
  std::vector<frame::Frame> out;
  if (input.empty()) return out;
  const std::optional<size_t> slot = ctx.slot_of(node_.row_alias);
  if (!slot)
    return std::unexpected(
        QueryError::runtime(fmt::format("LOAD CSV alias '{}' has no slot", node_.row_alias))
            .with_kind(QueryError::Kind::Internal));
  const CsvOptions options{node_.with_headers, node_.field_terminator};
  frame::ChargeSteps steps(&charge);
  std::optional<project::RowProjector> projector;
  if (projection_ != nullptr)
    projector.emplace(projection_->items, projection_->filter ? &*projection_->filter : nullptr, graph, ctx);
  uint64_t records = 0;
  for (const frame::Frame& row : input) {
    const CypherValue url = TRY(eval::eval_expr(node_.url, row, graph, ctx));
    frame::Frame work = projector ? row.clone() : frame::Frame();
    TRY(read_csv_values(url, options, [&](CypherValue record) -> QueryExpected<void> {
      if (++records % kDeadlineRecords == 0) TRY(operators::check_query_deadline());
      if (projector) {
        work[*slot] = frame::FrameValue::from_value(std::move(record));
        std::optional<frame::Frame> projected = TRY(projector->project(work));
        if (!projected) return {};
        TRY(steps.add(*projected));
        out.push_back(std::move(*projected));
        return {};
      }
      frame::Frame copy = row.clone();
      copy[*slot] = frame::FrameValue::from_value(std::move(record));
      TRY(steps.add(copy));
      out.push_back(std::move(copy));
      return {};
    }));
  }
  TRY(steps.flush());
  return out;
}

operators::PullResult LoadCsv::next(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  if (!rows_) {
    frame::BudgetCharge charge;
    std::vector<frame::Frame> rows = TRY(load(graph, ctx, charge));
    rows_.emplace(std::move(rows), std::move(charge));
  }
  return rows_->next();
}

}  // namespace cypher::operators::load_csv

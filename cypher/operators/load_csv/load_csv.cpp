/*
 * Each pull goes down three levels: next asks next_fields for a record's fields, and that calls
 * open_next whenever no file is open. open_next drains the input once, then evaluates the url
 * against the next input row and opens its file. The end of a file only clears values_, so the
 * loop moves on to the following row until none is left.
 */
#include "cypher/operators/load_csv/load_csv.h"

#include <fmt/format.h>

#include "core/util/try.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/operators/load_csv/csv_reader.h"
#include "cypher/operators/project/project_rows.h"

namespace cypher::operators::load_csv {

namespace {

// Records between two looks at the query's deadline.
constexpr uint64_t kDeadlineRecords = 4096;

}  // namespace

QueryExpected<bool> LoadCsv::open_next(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  if (!input_rows_) {
    input_rows_ = TRY(input_.drain(graph, ctx, &input_charge_));
    if (!input_rows_->empty()) {
      // Looked up only when there is a row to fill, so an empty input ends normally even if the
      // alias has no slot.
      slot_ = ctx.slot_of(node_.row_alias);
      if (!slot_)
        return std::unexpected(
            QueryError::runtime(fmt::format("LOAD CSV alias '{}' has no slot", node_.row_alias))
                .with_kind(QueryError::Kind::Internal));
    }
  }
  values_.reset();
  // Stays true once the rows are dropped, since the size is then 0, so a further pull ends again
  // without a second drain.
  if (next_input_ >= input_rows_->size()) {
    // Done: the input rows and their charge go now, not with the operator.
    *input_rows_ = FrameList();
    input_charge_ = frame::BudgetCharge();
    return false;
  }
  const frame::Frame& row = (*input_rows_)[next_input_++];
  const CypherValue url = TRY(eval::eval_expr(node_.url, row, graph, ctx));
  values_.emplace(TRY(CsvValues::open(url, CsvOptions{node_.with_headers, node_.field_terminator})));
  work_ = row.clone();
  input_row_ = std::make_shared<const frame::Frame>(row.clone());
  headers_.reset();
  return true;
}

QueryExpected<bool> LoadCsv::next_fields(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  while (true) {
    if (!values_ && !TRY(open_next(graph, ctx))) return false;
    if (!TRY(values_->next_fields())) {
      values_.reset();
      continue;
    }
    // Copied once per file, at its first record; open_next resets it for the next file.
    if (headers_ == nullptr && values_->headers())
      headers_ = std::make_shared<const std::vector<std::string>>(*values_->headers());
    // The count runs on across files, so 4096 files of one record each still reach a check.
    if (++records_ % kDeadlineRecords == 0) TRY(operators::check_query_deadline());
    return true;
  }
}

operators::PullResult LoadCsv::next(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  if (projection_ != nullptr &&
      (projector_ == nullptr || projector_graph_ != &graph || projector_ctx_ != &ctx)) {
    projector_ = std::make_unique<project::RowProjector>(
        projection_->items, projection_->filter ? &*projection_->filter : nullptr, graph, ctx);
    projector_graph_ = &graph;
    projector_ctx_ = &ctx;
  }
  while (true) {
    if (!TRY(next_fields(graph, ctx))) return std::nullopt;
    CypherValue record = record_value(values_->fields(), headers_.get());
    if (projector_ == nullptr) {
      frame::Frame copy = work_.clone();
      copy[*slot_] = frame::FrameValue::from_value(std::move(record));
      return copy;
    }
    work_[*slot_] = frame::FrameValue::from_value(std::move(record));
    std::optional<frame::Frame> projected = TRY(projector_->project(work_));
    // None means this record gave no row; returning it would end the stream, so the loop reads on.
    if (projected) return projected;
  }
}

}  // namespace cypher::operators::load_csv

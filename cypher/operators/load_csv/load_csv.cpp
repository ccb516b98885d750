#include "cypher/operators/load_csv/load_csv.h"

#include <fmt/format.h>

#include "core/util/try.h"
#include "cypher/executor/build_operator.h"
#include "cypher/executor/eval_expr.h"
#include "cypher/operators/load_csv/csv_reader.h"

namespace cypher::operators::load_csv {

namespace {

// Records between two looks at the query's deadline.
constexpr uint64_t kDeadlineRecords = 4096;

}  // namespace

QueryExpected<std::vector<frame::Frame>> LoadCsv::load(core::graph::GraphAccess& graph,
                                                       const executor::ExecContext& ctx) {
  std::vector<frame::Frame> input;
  {
    executor::OperatorPtr op = executor::build_operator(*node_.input);
    input = TRY(executor::drain_rows(*op, graph, ctx));
  }
  std::vector<frame::Frame> out;
  if (input.empty()) return out;
  const std::optional<size_t> slot = ctx.slot_of(node_.row_alias);
  if (!slot)
    return std::unexpected(
        QueryError::runtime(fmt::format("LOAD CSV alias '{}' has no slot", node_.row_alias))
            .with_kind(QueryError::Kind::Internal));
  const CsvOptions options{node_.with_headers, node_.field_terminator};
  uint64_t records = 0;
  for (const frame::Frame& row : input) {
    const CypherValue url = TRY(executor::eval_expr(node_.url, row, graph, ctx));
    TRY(read_csv_values(url, options, [&](CypherValue record) -> QueryExpected<void> {
      if (++records % kDeadlineRecords == 0) TRY(executor::check_query_deadline());
      frame::Frame copy = row.clone();
      copy[*slot] = frame::FrameValue::from_value(std::move(record));
      out.push_back(std::move(copy));
      return {};
    }));
  }
  return out;
}

executor::PullResult LoadCsv::next(core::graph::GraphAccess& graph, const executor::ExecContext& ctx) {
  if (!rows_) rows_ = TRY(load(graph, ctx));
  if (next_row_ >= rows_->size()) return std::nullopt;
  return std::move((*rows_)[next_row_++]);
}

}  // namespace cypher::operators::load_csv

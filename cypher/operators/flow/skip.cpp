/*
 * Drops leading rows, and holds the count check that the LIMIT operators share. Skip keeps its
 * count and progress between pulls, so once skipped_ reaches the count each pull goes straight to
 * the input.
 */
#include "cypher/operators/flow/skip.h"

#include <fmt/format.h>

#include "core/util/try.h"
#include "cypher/eval/row_helpers.h"

namespace cypher::operators::flow {

QueryExpected<uint64_t> evaluate_count(const ast::Expr& count, std::string_view clause,
                                       const core::graph::GraphAccess& graph) {
  const int64_t n = TRY(eval::eval_count_expr(count, graph));
  if (n < 0)
    return std::unexpected(QueryError::semantic(fmt::format("{} must be a non-negative integer", clause))
                               .with_kind(QueryError::Kind::Argument));
  // Negative counts have returned by now, so the cast keeps the value.
  return static_cast<uint64_t>(n);
}

operators::PullResult Skip::next(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  if (!count_) count_ = TRY(evaluate_count(node_.count, "SKIP", graph));
  while (skipped_ < *count_) {
    std::optional<frame::Frame> row = TRY(input_->next(graph, ctx));
    // An input shorter than the count ends here with no rows.
    if (!row) return std::nullopt;
    ++skipped_;
  }
  return input_->next(graph, ctx);
}

}  // namespace cypher::operators::flow

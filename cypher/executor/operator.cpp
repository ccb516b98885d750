/*
 * Holds the default for the limit hint, which ignores it, and the loop that pulls an operator
 * until it yields no row.
 */
#include "cypher/executor/operator.h"

#include "core/util/try.h"
#include "cypher/frame/query_context.h"

namespace cypher::executor {

void Operator::set_limit_hint(uint64_t) {}

QueryExpected<void> check_query_deadline() {
  const frame::QueryContext* context = frame::current_query_context();
  if (context == nullptr) return {};
  return context->check_deadline();
}

QueryExpected<FrameList> drain_rows(Operator& op, core::graph::GraphAccess& graph, const ExecContext& ctx) {
  FrameList rows;
  for (;;) {
    std::optional<frame::Frame> row = TRY(op.next(graph, ctx));
    if (!row) return rows;
    rows.push_back(std::move(*row));
    // Checked once per kDeadlineInterval rows; a missed deadline discards the rows gathered so
    // far.
    if (rows.size() % kDeadlineInterval == 0) TRY(check_query_deadline());
  }
}

}  // namespace cypher::executor

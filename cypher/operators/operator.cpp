/*
 * Holds the shared parts of the operators: the default limit hint, the deadline check and the loop
 * that pulls an operator to its end.
 */
#include "cypher/operators/operator.h"

#include "core/util/try.h"
#include "cypher/frame/query_context.h"
#include "cypher/frame/row_bytes.h"

namespace cypher::operators {

void Operator::set_limit_hint(uint64_t) {}

QueryExpected<void> check_query_deadline() {
  const frame::QueryContext* context = frame::current_query_context();
  if (context == nullptr) return {};
  return context->check_deadline();
}

QueryExpected<FrameList> drain_rows(Operator& op, core::graph::GraphAccess& graph, const ExecContext& ctx,
                                    frame::BudgetCharge* charge) {
  FrameList rows;
  frame::ChargeSteps steps(charge);
  for (;;) {
    std::optional<frame::Frame> row = TRY(op.next(graph, ctx));
    if (!row) {
      // Charges what has gathered since the last full step, so a budget overrun in the final rows
      // is still reported.
      TRY(steps.flush());
      return rows;
    }
    // Charged before it is stored, while the row is still intact; the push moves it away.
    TRY(steps.add(*row));
    rows.push_back(std::move(*row));
    if (rows.size() % kDeadlineInterval == 0) TRY(check_query_deadline());
  }
}

}  // namespace cypher::operators

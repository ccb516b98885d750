/*
 * The operator is a local of the drain, so it is destroyed on success and on failure alike.
 */
#include "cypher/operators/child_factory.h"

namespace cypher::operators {

QueryExpected<FrameList> ChildFactory::drain(core::graph::GraphAccess& graph, const ExecContext& ctx,
                                             frame::BudgetCharge* charge) const {
  OperatorPtr op = build();
  return drain_rows(*op, graph, ctx, charge);
}

}  // namespace cypher::operators

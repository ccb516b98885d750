/*
 * Drains the whole input before the first change to the graph, then applies the items to each row
 * in place and returns those same rows.
 */
#include "cypher/operators/write/set_property.h"

#include "core/util/try.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/operator.h"
#include "cypher/operators/write/set_items.h"
#include "cypher/operators/write/write_support.h"

namespace cypher::operators::write {

QueryExpected<std::vector<frame::Frame>> SetProperty::compute(core::graph::GraphAccess& graph,
                                                              const operators::ExecContext& ctx) {
  std::vector<frame::Frame> rows = TRY(drain_input(graph, ctx));
  for (size_t i = 0; i < rows.size(); ++i) {
    TRY(check_deadline_every(i));
    // Taken before the items run, because they rewrite the row in place and its old size could not
    // be measured afterwards.
    const uint64_t before = frame::row_bytes(rows[i]);
    TRY(apply_set_items(plan_.items, rows[i], graph, ctx));
    TRY(charge_growth(before, frame::row_bytes(rows[i])));
  }
  return rows;
}

}  // namespace cypher::operators::write

#include "cypher/operators/write/set_property.h"

#include "core/util/try.h"
#include "cypher/operators/operator.h"
#include "cypher/operators/write/set_items.h"
#include "cypher/operators/write/write_support.h"

namespace cypher::operators::write {

namespace {

constexpr size_t kItemsPerDeadlineCheck = 64;

}  // namespace

QueryExpected<std::vector<frame::Frame>> SetProperty::compute(core::graph::GraphAccess& graph,
                                                              const operators::ExecContext& ctx) {
  std::vector<frame::Frame> rows = TRY(drain_input(*plan_.input, graph, ctx));
  for (size_t i = 0; i < rows.size(); ++i) {
    TRY(check_deadline_every(i));
    for (size_t k = 0; k < plan_.items.size(); ++k) {
      // Each item rewrites its entity: a long item list is a long loop.
      if (k % kItemsPerDeadlineCheck == kItemsPerDeadlineCheck - 1) TRY(operators::check_query_deadline());
      TRY(apply_set_item(plan_.items[k], rows[i], graph, ctx));
    }
  }
  return rows;
}

}  // namespace cypher::operators::write

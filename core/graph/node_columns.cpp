#include "core/graph/node_columns.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "core/graph/graph_access.h"
#include "core/util/assert.h"

namespace core::graph {

PlainNumber read_plain_number(const CompactProps::Scalar& scalar, double& out) {
  using Kind = CompactProps::Kind;
  if (!scalar.found || scalar.kind == Kind::Null) return PlainNumber::Absent;
  if (scalar.kind == Kind::Int) {
    constexpr int64_t kExact = int64_t{1} << 53;
    if (scalar.int_value < -kExact || scalar.int_value > kExact) return PlainNumber::Other;
    out = static_cast<double>(scalar.int_value);
    return PlainNumber::Number;
  }
  if (scalar.kind == Kind::Float && !std::isnan(scalar.float_value)) {
    out = scalar.float_value;
    return PlainNumber::Number;
  }
  return PlainNumber::Other;
}

std::shared_ptr<const NodeNumberColumn> build_node_number_column(const GraphAccess& graph, uint32_t key,
                                                                 size_t max_bytes) {
  const size_t max_values = max_bytes / sizeof(double);
  if (graph.node_count() > max_values) return nullptr;
  const std::vector<NodeId> ids = graph.all_node_ids();
  uint64_t end = 0;
  for (const NodeId id : ids) end = std::max<uint64_t>(end, uint64_t{id.value} + 1);
  if (end > max_values) return nullptr;
  auto column = std::make_shared<NodeNumberColumn>();
  column->values.assign(end, std::numeric_limits<double>::quiet_NaN());
  // Blocks of about a thousand ids, so that a writer waiting for the
  // reader's protection waits for one block only.
  constexpr size_t kBlock = 1024;
  const uint32_t keys[] = {key};
  CompactProps::Scalar scalar[1];
  for (size_t start = 0; start < ids.size() && column->plain; start += kBlock) {
    const std::span<const NodeId> block(ids.data() + start, std::min(kBlock, ids.size() - start));
    graph.visit_node_properties(block, [&](size_t i, const CompactProps* props) {
      if (props == nullptr || !column->plain) return;
      props->get_many_scalars(keys, scalar);
      double x = 0;
      switch (read_plain_number(scalar[0], x)) {
        case PlainNumber::Absent:
          return;
        case PlainNumber::Number:
          column->values[block[i].value] = x;
          return;
        case PlainNumber::Other:
          column->plain = false;
          return;
      }
      VERIFY_NOT_REACHED();
    });
  }
  if (!column->plain) {
    column->values.clear();
    column->values.shrink_to_fit();
  }
  return column;
}

}  // namespace core::graph

#include "cypher/operators/write/create_node.h"

#include "core/util/try.h"
#include "cypher/operators/write/property_values.h"
#include "cypher/operators/write/write_support.h"

namespace cypher::operators::write {

QueryExpected<std::vector<frame::Frame>> CreateNode::compute(core::graph::GraphAccess& graph,
                                                             const operators::ExecContext& ctx) {
  std::vector<frame::Frame> rows = TRY(drain_input(graph, ctx));
  std::vector<std::string_view> labels(plan_.labels.begin(), plan_.labels.end());
  // A plain index: an optional here trips the optimiser's uninitialised-use
  // warning.
  constexpr size_t kNoSlot = SIZE_MAX;
  const size_t slot = plan_.variable ? ctx.slot_of(*plan_.variable).value_or(kNoSlot) : kNoSlot;
  const bool bind_reference = plan_.variable && is_generated_name(*plan_.variable);

  for (size_t i = 0; i < rows.size(); ++i) {
    TRY(check_deadline_every(i));
    frame::Frame& row = rows[i];
    core::PropertyMap properties;
    if (plan_.properties) properties = TRY(eval_property_map(*plan_.properties, row, graph, ctx));
    const size_t property_count = properties.size();
    const core::NodeId id = TRY(graph.create_node(labels, std::move(properties)));
    count_update(Counter::NodesCreated);
    count_update(Counter::PropertiesSet, property_count);
    count_update(Counter::LabelsAdded, labels.size());
    TRY(check_node_constraints(graph, id));
    if (slot == kNoSlot) continue;
    if (bind_reference) {
      row[slot] = frame::FrameValue::from_value(CypherValue(id));
    } else {
      CypherValue node = TRY(read_entity(graph, {EntityTarget::Kind::Node, id.value}));
      row[slot] = frame::FrameValue::from_value(std::move(node));
    }
  }
  return rows;
}

}  // namespace cypher::operators::write

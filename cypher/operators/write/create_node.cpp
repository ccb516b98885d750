#include "cypher/operators/write/create_node.h"

#include "core/util/try.h"
#include "cypher/operators/write/property_values.h"
#include "cypher/operators/write/write_support.h"

namespace cypher::operators::write {

NodeWriter::NodeWriter(const planner::LogicalPlan::CreateNode& plan, const operators::ExecContext& ctx)
    : plan_(plan),
      labels_(plan.labels.begin(), plan.labels.end()),
      slot_(plan.variable ? ctx.slot_of(*plan.variable).value_or(kNoSlot) : kNoSlot),
      bind_reference_(plan.variable && is_generated_name(*plan.variable)) {
  if (plan.properties) property_slots_ = eval::ResolvedSlots(*plan.properties, ctx);
}

QueryExpected<void> NodeWriter::write(frame::Frame& row, uint64_t index, core::graph::GraphAccess& graph,
                                      const operators::ExecContext& ctx) const {
  TRY(check_deadline_every(index));
  core::PropertyMap properties;
  if (plan_.properties)
    properties = TRY(eval_property_map(*plan_.properties, row, graph, ctx, property_slots_));
  const size_t property_count = properties.size();
  const core::NodeId id = TRY(graph.create_node(labels_, std::move(properties)));
  count_update(Counter::NodesCreated);
  count_update(Counter::PropertiesSet, property_count);
  count_update(Counter::LabelsAdded, labels_.size());
  TRY(check_node_constraints(graph, id));
  if (slot_ == kNoSlot) return {};
  if (bind_reference_) {
    row[slot_] = frame::FrameValue::from_value(CypherValue(id));
  } else {
    CypherValue node = TRY(read_entity(graph, {EntityTarget::Kind::Node, id.value}));
    row[slot_] = frame::FrameValue::from_value(std::move(node));
  }
  return {};
}

QueryExpected<std::vector<frame::Frame>> CreateNode::compute(core::graph::GraphAccess& graph,
                                                             const operators::ExecContext& ctx) {
  std::vector<frame::Frame> rows = TRY(drain_input(graph, ctx));
  const NodeWriter writer(plan_, ctx);
  for (size_t i = 0; i < rows.size(); ++i) TRY(writer.write(rows[i], i, graph, ctx));
  return rows;
}

}  // namespace cypher::operators::write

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

QueryExpected<void> NodeWriter::write_batch(std::span<frame::Frame> rows, uint64_t first,
                                            core::graph::GraphAccess& graph,
                                            const operators::ExecContext& ctx) const {
  if (!graph.constraints()->empty()) {
    for (size_t i = 0; i < rows.size(); ++i) TRY(write(rows[i], first + i, graph, ctx));
    return {};
  }
  std::vector<core::PropertyMap> properties;
  std::vector<uint32_t> property_counts;
  properties.reserve(rows.size());
  property_counts.reserve(rows.size());
  // The rows up to the first that fails to evaluate; its error comes after
  // those of the writes before it.
  const auto evaluate = [&](frame::Frame& row, uint64_t index) -> QueryExpected<void> {
    TRY(check_deadline_every(index));
    core::PropertyMap map;
    if (plan_.properties) map = TRY(eval_property_map(*plan_.properties, row, graph, ctx, property_slots_));
    property_counts.push_back(static_cast<uint32_t>(map.size()));
    properties.push_back(std::move(map));
    return {};
  };
  QueryExpected<void> evaluated;
  for (size_t i = 0; i < rows.size() && evaluated; ++i) evaluated = evaluate(rows[i], first + i);
  std::vector<core::NodeId> created;
  created.reserve(properties.size());
  const core::StorageResult<void> made = graph.create_nodes(labels_, properties, created);
  uint64_t set = 0;
  for (size_t i = 0; i < created.size(); ++i) set += property_counts[i];
  count_update(Counter::NodesCreated, created.size());
  count_update(Counter::PropertiesSet, set);
  count_update(Counter::LabelsAdded, created.size() * labels_.size());
  if (!made) return std::unexpected(made.error());
  return evaluated;
}

QueryExpected<std::vector<frame::Frame>> CreateNode::compute(core::graph::GraphAccess& graph,
                                                             const operators::ExecContext& ctx) {
  std::vector<frame::Frame> rows = TRY(drain_input(graph, ctx));
  const NodeWriter writer(plan_, ctx);
  for (size_t i = 0; i < rows.size(); ++i) TRY(writer.write(rows[i], i, graph, ctx));
  return rows;
}

}  // namespace cypher::operators::write

/*
 * Creates one node per input row and binds it in that row when the plan's variable has a slot. The
 * writer resolves labels and slots once from the plan, then serves rows in one of two ways: write
 * does everything for a row, while prepare gathers property maps that create later stores as a
 * batch. The operator drains its whole input before the first write, so reading the input does not
 * run between the writes.
 */
#include "cypher/operators/write/create_node.h"

#include "core/util/try.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/write/property_values.h"
#include "cypher/operators/write/write_support.h"

namespace cypher::operators::write {

// The labels are views into the plan's strings, one reason the plan has to outlive the writer. A
// variable without a slot is treated like no variable.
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
  // Taken before the map is moved into the store.
  const size_t property_count = properties.size();
  const core::NodeId id = TRY(graph.create_node(labels_, std::move(properties)));
  count_update(Counter::NodesCreated);
  count_update(Counter::PropertiesSet, property_count);
  count_update(Counter::LabelsAdded, labels_.size());
  TRY(check_node_constraints(graph, id));
  if (slot_ == kNoSlot) return {};
  if (bind_reference_) {
    // A generated name gets only the reference; a named variable gets the node read back after the
    // write.
    row[slot_] = frame::FrameValue::from_value(CypherValue(id));
  } else {
    CypherValue node = TRY(read_entity(graph, {EntityTarget::Kind::Node, id.value}));
    row[slot_] = frame::FrameValue::from_value(std::move(node));
  }
  return {};
}

QueryExpected<void> NodeWriter::prepare(const frame::Frame& row, uint64_t index,
                                        const core::graph::GraphAccess& graph,
                                        const operators::ExecContext& ctx,
                                        std::vector<core::PropertyMap>& maps) const {
  TRY(check_deadline_every(index));
  core::PropertyMap map;
  if (plan_.properties) map = TRY(eval_property_map(*plan_.properties, row, graph, ctx, property_slots_));
  // Without properties an empty map is added, so create still makes one node per row.
  maps.push_back(std::move(map));
  return {};
}

QueryExpected<void> NodeWriter::create(std::span<core::PropertyMap> maps,
                                       core::graph::GraphAccess& graph) const {
  std::vector<core::NodeId>& created = created_;
  created.clear();
  created.reserve(maps.size());
  const core::StorageResult<void> made = graph.create_nodes(labels_, maps, created);
  // The store only reads the maps: their sizes are the properties set.
  uint64_t set = 0;
  // Counts only nodes made: if the fourth of five maps is refused, the sizes of the first three
  // are added and the error is returned after the counting.
  for (size_t i = 0; i < created.size(); ++i) set += maps[i].size();
  count_update(Counter::NodesCreated, created.size());
  count_update(Counter::PropertiesSet, set);
  count_update(Counter::LabelsAdded, created.size() * labels_.size());
  if (!made) return std::unexpected(made.error());
  return {};
}

QueryExpected<std::vector<frame::Frame>> CreateNode::compute(core::graph::GraphAccess& graph,
                                                             const operators::ExecContext& ctx) {
  std::vector<frame::Frame> rows = TRY(drain_input(graph, ctx));
  const NodeWriter writer(plan_, ctx);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Binding a node can enlarge the row, and only the growth is charged.
    const uint64_t before = frame::row_bytes(rows[i]);
    TRY(writer.write(rows[i], i, graph, ctx));
    TRY(charge_growth(before, frame::row_bytes(rows[i])));
  }
  return rows;
}

}  // namespace cypher::operators::write

#include "cypher/operators/write/create_relationship.h"

#include <fmt/format.h>

#include "core/util/try.h"
#include "cypher/operators/write/property_values.h"
#include "cypher/operators/write/write_support.h"

namespace cypher::operators::write {

namespace {

// The node bound to an end of the new relationship.
QueryExpected<core::NodeId> endpoint(const frame::Frame& row, const operators::ExecContext& ctx,
                                     const std::string& name) {
  const std::optional<size_t> slot = ctx.slot_of(name);
  if (!slot || *slot >= row.size())
    return std::unexpected(QueryError::semantic(fmt::format("variable '{}' not found", name)));
  if (const std::optional<core::NodeId> id = node_of(row[*slot])) return *id;
  return std::unexpected(QueryError::type(
      fmt::format("expected node for variable '{}', got {}", name, row[*slot].to_value().type_name())));
}

}  // namespace

RelationshipWriter::RelationshipWriter(const planner::LogicalPlan::CreateRelationship& plan,
                                       const operators::ExecContext& ctx)
    : plan_(plan), slot_(plan.variable ? ctx.slot_of(*plan.variable).value_or(kNoSlot) : kNoSlot) {
  if (plan.properties) property_slots_ = eval::ResolvedSlots(*plan.properties, ctx);
}

QueryExpected<void> RelationshipWriter::write(frame::Frame& row, uint64_t index,
                                              core::graph::GraphAccess& graph,
                                              const operators::ExecContext& ctx) const {
  TRY(check_deadline_every(index));
  const core::NodeId source = TRY(endpoint(row, ctx, plan_.from));
  const core::NodeId target = TRY(endpoint(row, ctx, plan_.to));
  core::PropertyMap properties;
  if (plan_.properties)
    properties = TRY(eval_property_map(*plan_.properties, row, graph, ctx, property_slots_));
  const size_t property_count = properties.size();
  const core::EdgeId id = TRY(graph.create_edge(source, target, plan_.rel_type, std::move(properties)));
  count_update(Counter::RelationshipsCreated);
  count_update(Counter::PropertiesSet, property_count);
  if (slot_ == kNoSlot) return {};
  CypherValue edge = TRY(read_entity(graph, {EntityTarget::Kind::Relationship, id.value}));
  row[slot_] = frame::FrameValue::from_value(std::move(edge));
  return {};
}

QueryExpected<std::vector<frame::Frame>> CreateRelationship::compute(core::graph::GraphAccess& graph,
                                                                     const operators::ExecContext& ctx) {
  std::vector<frame::Frame> rows = TRY(drain_input(graph, ctx));
  const RelationshipWriter writer(plan_, ctx);
  for (size_t i = 0; i < rows.size(); ++i) TRY(writer.write(rows[i], i, graph, ctx));
  return rows;
}

}  // namespace cypher::operators::write

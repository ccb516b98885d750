#include "cypher/operators/write/create_relationship.h"

#include <fmt/format.h>

#include "core/util/try.h"
#include "cypher/operators/write/property_values.h"
#include "cypher/operators/write/write_support.h"

namespace cypher::operators::write {

namespace {

// The node bound to an end of the new relationship, the variable `name` at
// `slot` of the row.
QueryExpected<core::NodeId> endpoint_at(const frame::Frame& row, std::optional<size_t> slot,
                                        const std::string& name) {
  if (!slot || *slot >= row.size())
    return std::unexpected(QueryError::semantic(fmt::format("variable '{}' not found", name)));
  if (const std::optional<core::NodeId> id = node_of(row[*slot])) return *id;
  return std::unexpected(QueryError::type(
      fmt::format("expected node for variable '{}', got {}", name, row[*slot].to_value().type_name())));
}

QueryExpected<core::NodeId> endpoint(const frame::Frame& row, const operators::ExecContext& ctx,
                                     const std::string& name) {
  return endpoint_at(row, ctx.slot_of(name), name);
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

QueryExpected<void> RelationshipWriter::write_batch(std::span<frame::Frame> rows, uint64_t first,
                                                    core::graph::GraphAccess& graph,
                                                    const operators::ExecContext& ctx) const {
  std::vector<core::graph::GraphAccess::NewEdge>& edges = edges_;
  std::vector<uint32_t>& property_counts = property_counts_;
  std::vector<core::EdgeId>& created = created_;
  edges.clear();
  property_counts.clear();
  created.clear();
  // The ends' slots, looked up once for the batch.
  const std::optional<size_t> from = ctx.slot_of(plan_.from);
  const std::optional<size_t> to = ctx.slot_of(plan_.to);
  const auto evaluate = [&](frame::Frame& row, uint64_t index) -> QueryExpected<void> {
    TRY(check_deadline_every(index));
    const core::NodeId source = TRY(endpoint_at(row, from, plan_.from));
    const core::NodeId target = TRY(endpoint_at(row, to, plan_.to));
    core::PropertyMap properties;
    if (plan_.properties)
      properties = TRY(eval_property_map(*plan_.properties, row, graph, ctx, property_slots_));
    property_counts.push_back(static_cast<uint32_t>(properties.size()));
    edges.push_back({source, target, std::move(properties)});
    return {};
  };
  // The rows up to the first that fails to evaluate; its error comes after
  // those of the writes before it.
  QueryExpected<void> evaluated;
  for (size_t i = 0; i < rows.size() && evaluated; ++i) evaluated = evaluate(rows[i], first + i);
  const core::StorageResult<void> made = graph.create_edges(plan_.rel_type, edges, created);
  uint64_t properties = 0;
  for (size_t i = 0; i < created.size(); ++i) properties += property_counts[i];
  count_update(Counter::RelationshipsCreated, created.size());
  count_update(Counter::PropertiesSet, properties);
  if (!made) return std::unexpected(made.error());
  return evaluated;
}

QueryExpected<std::vector<frame::Frame>> CreateRelationship::compute(core::graph::GraphAccess& graph,
                                                                     const operators::ExecContext& ctx) {
  std::vector<frame::Frame> rows = TRY(drain_input(graph, ctx));
  const RelationshipWriter writer(plan_, ctx);
  for (size_t i = 0; i < rows.size(); ++i) TRY(writer.write(rows[i], i, graph, ctx));
  return rows;
}

}  // namespace cypher::operators::write

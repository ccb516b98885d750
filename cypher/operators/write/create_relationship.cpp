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

QueryExpected<std::vector<frame::Frame>> CreateRelationship::compute(core::graph::GraphAccess& graph,
                                                                     const operators::ExecContext& ctx) {
  std::vector<frame::Frame> rows = TRY(drain_input(graph, ctx));
  // A plain index: an optional here trips the optimiser's uninitialised-use
  // warning.
  constexpr size_t kNoSlot = SIZE_MAX;
  const size_t slot = plan_.variable ? ctx.slot_of(*plan_.variable).value_or(kNoSlot) : kNoSlot;

  for (size_t i = 0; i < rows.size(); ++i) {
    TRY(check_deadline_every(i));
    frame::Frame& row = rows[i];
    const core::NodeId source = TRY(endpoint(row, ctx, plan_.from));
    const core::NodeId target = TRY(endpoint(row, ctx, plan_.to));
    core::PropertyMap properties;
    if (plan_.properties) properties = TRY(eval_property_map(*plan_.properties, row, graph, ctx));
    const size_t property_count = properties.size();
    const core::EdgeId id = TRY(graph.create_edge(source, target, plan_.rel_type, std::move(properties)));
    count_update(Counter::RelationshipsCreated);
    count_update(Counter::PropertiesSet, property_count);
    if (slot == kNoSlot) continue;
    CypherValue edge = TRY(read_entity(graph, {EntityTarget::Kind::Relationship, id.value}));
    row[slot] = frame::FrameValue::from_value(std::move(edge));
  }
  return rows;
}

}  // namespace cypher::operators::write

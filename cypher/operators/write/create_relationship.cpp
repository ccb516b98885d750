/*
 * Creates one relationship per input row between two nodes the row already binds, and binds the
 * new relationship when the plan's variable has a slot. Both ways of writing go through evaluate,
 * which turns a row into its endpoints and properties without changing the graph. After that,
 * write stores the edge at once, while prepare collects edges for create to store as a batch of
 * one type. The operator drains its input first and then writes row by row.
 */
#include "cypher/operators/write/create_relationship.h"

#include <fmt/format.h>

#include "core/util/try.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/write/property_values.h"
#include "cypher/operators/write/write_support.h"

namespace cypher::operators::write {

namespace {

// The node bound to an end of the new relationship, the variable `name` at
// `slot` of the row.
QueryExpected<core::NodeId> endpoint_at(const frame::Frame& row, std::optional<size_t> slot,
                                        const std::string& name) {
  // The slot is empty when the layout lacks the variable. That is reported here and not in the
  // constructor, so a plan run over no rows raises no error.
  if (!slot || *slot >= row.size())
    return std::unexpected(QueryError::semantic(fmt::format("variable '{}' not found", name)));
  if (const std::optional<core::NodeId> id = node_of(row[*slot])) return *id;
  return std::unexpected(QueryError::type(
      fmt::format("expected node for variable '{}', got {}", name, row[*slot].to_value().type_name())));
}

}  // namespace

// The endpoint slots stay optional because a missing endpoint is an error, while a missing slot
// for the relationship's own variable only leaves it unbound.
RelationshipWriter::RelationshipWriter(const planner::LogicalPlan::CreateRelationship& plan,
                                       const operators::ExecContext& ctx)
    : plan_(plan),
      slot_(plan.variable ? ctx.slot_of(*plan.variable).value_or(kNoSlot) : kNoSlot),
      from_slot_(ctx.slot_of(plan.from)),
      to_slot_(ctx.slot_of(plan.to)) {
  if (plan.properties) property_slots_ = eval::ResolvedSlots(*plan.properties, ctx);
}

// The order decides which error a bad row reports: the deadline first, then the source, the target
// and the properties.
QueryExpected<core::graph::GraphAccess::NewEdge> RelationshipWriter::evaluate(
    const frame::Frame& row, uint64_t index, const core::graph::GraphAccess& graph,
    const operators::ExecContext& ctx) const {
  TRY(check_deadline_every(index));
  const core::NodeId source = TRY(endpoint_at(row, from_slot_, plan_.from));
  const core::NodeId target = TRY(endpoint_at(row, to_slot_, plan_.to));
  core::PropertyMap properties;
  if (plan_.properties)
    properties = TRY(eval_property_map(*plan_.properties, row, graph, ctx, property_slots_));
  return core::graph::GraphAccess::NewEdge{source, target, std::move(properties)};
}

QueryExpected<void> RelationshipWriter::write(frame::Frame& row, uint64_t index,
                                              core::graph::GraphAccess& graph,
                                              const operators::ExecContext& ctx) const {
  core::graph::GraphAccess::NewEdge e = TRY(evaluate(row, index, graph, ctx));
  // The size is read before the properties are moved into the store.
  const size_t property_count = e.properties.size();
  const core::EdgeId id = TRY(graph.create_edge(e.source, e.target, plan_.rel_type, std::move(e.properties)));
  count_update(Counter::RelationshipsCreated);
  count_update(Counter::PropertiesSet, property_count);
  if (slot_ == kNoSlot) return {};
  // Read back from the graph, so the row holds the relationship as stored.
  CypherValue edge = TRY(read_entity(graph, {EntityTarget::Kind::Relationship, id.value}));
  row[slot_] = frame::FrameValue::from_value(std::move(edge));
  return {};
}

QueryExpected<void> RelationshipWriter::prepare(const frame::Frame& row, uint64_t index,
                                                const core::graph::GraphAccess& graph,
                                                const operators::ExecContext& ctx,
                                                std::vector<core::graph::GraphAccess::NewEdge>& edges) const {
  // A row that fails adds nothing, so the edges of the rows before it remain ready for create.
  edges.push_back(TRY(evaluate(row, index, graph, ctx)));
  return {};
}

QueryExpected<void> RelationshipWriter::create(std::span<core::graph::GraphAccess::NewEdge> edges,
                                               core::graph::GraphAccess& graph) const {
  // The buffer is a member shared by all calls, so two calls of create on one writer must not
  // overlap.
  std::vector<core::EdgeId>& created = created_;
  created.clear();
  created.reserve(edges.size());
  const core::StorageResult<void> made = graph.create_edges(plan_.rel_type, edges, created);
  // The store only reads the maps: their sizes are the properties set.
  uint64_t properties = 0;
  // The ids in created match the first edges of the batch. With three of five stored, only the
  // properties of those three count, and the error follows afterwards.
  for (size_t i = 0; i < created.size(); ++i) properties += edges[i].properties.size();
  count_update(Counter::RelationshipsCreated, created.size());
  count_update(Counter::PropertiesSet, properties);
  if (!made) return std::unexpected(made.error());
  return {};
}

QueryExpected<std::vector<frame::Frame>> CreateRelationship::compute(core::graph::GraphAccess& graph,
                                                                     const operators::ExecContext& ctx) {
  std::vector<frame::Frame> rows = TRY(drain_input(graph, ctx));
  const RelationshipWriter writer(plan_, ctx);
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint64_t before = frame::row_bytes(rows[i]);
    TRY(writer.write(rows[i], i, graph, ctx));
    TRY(charge_growth(before, frame::row_bytes(rows[i])));
  }
  return rows;
}

}  // namespace cypher::operators::write

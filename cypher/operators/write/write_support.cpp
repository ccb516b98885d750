/*
 * Finds the node or relationship behind a cell of a row and reads, changes or checks it in the
 * store. entity_of is the base: node_of and bound_entity narrow its answer, and the target that
 * bound_entity returns can go to update_properties and then to rebind_as_stored, which uses
 * read_entity so that the row shows the entity after the change. Errors from the graph leave
 * through TRY as query errors. No state is kept here; the counters belong to the query context of
 * the calling thread.
 */
#include "cypher/operators/write/write_support.h"

#include "core/graph/constraint_checks.h"
#include "core/util/try.h"
#include "cypher/frame/query_context.h"
#include "cypher/stored_values/stored_values.h"

namespace cypher::operators::write {

void count_update(Counter counter, uint64_t n) {
  const frame::QueryContext* context = frame::current_query_context();
  if (context != nullptr && n != 0) context->counters().add(counter, n);
}

std::optional<EntityTarget> entity_of(const frame::FrameValue& cell) {
  using K = EntityTarget::Kind;
  switch (cell.kind()) {
    case frame::FrameValue::Kind::NodeRef:
      return EntityTarget{K::Node, cell.as_node_ref().value};
    case frame::FrameValue::Kind::EdgeRef:
      return EntityTarget{K::Relationship, cell.as_edge_ref().id.value};
    // A boxed cell can hold a full entity or again only a reference; both give the same target, so
    // callers need not know how the row was filled.
    case frame::FrameValue::Kind::Boxed: {
      const CypherValue& v = cell.boxed();
      if (v.kind() == CypherValue::Kind::Node) return EntityTarget{K::Node, v.as_node().id.value};
      if (v.kind() == CypherValue::Kind::Edge) return EntityTarget{K::Relationship, v.as_edge().id.value};
      if (v.kind() == CypherValue::Kind::NodeRef) return EntityTarget{K::Node, v.as_node_ref().value};
      if (v.kind() == CypherValue::Kind::EdgeRef)
        return EntityTarget{K::Relationship, v.as_edge_ref().id.value};
      return std::nullopt;
    }
    // Spelled out without a default, so that a compiler's switch warnings can point at a kind
    // added later; at run time such a cell would end in the check below.
    case frame::FrameValue::Kind::Null:
    case frame::FrameValue::Kind::Bool:
    case frame::FrameValue::Kind::Integer:
    case frame::FrameValue::Kind::Float:
    case frame::FrameValue::Kind::OneHopPath:
      return std::nullopt;
  }
  VERIFY_NOT_REACHED();
}

std::optional<core::NodeId> node_of(const frame::FrameValue& cell) {
  const std::optional<EntityTarget> target = entity_of(cell);
  if (!target || target->kind != EntityTarget::Kind::Node) return std::nullopt;
  return core::NodeId{target->id};
}

QueryExpected<CypherValue> read_entity(const core::graph::GraphAccess& graph, EntityTarget target) {
  if (target.kind == EntityTarget::Kind::Node) {
    const core::graph::NodeRecordRef node = TRY(graph.get_node(core::NodeId{target.id}));
    return stored_values::node_to_value(*node, graph);
  }
  const core::graph::EdgeRecordRef edge = TRY(graph.get_edge(core::EdgeId{target.id}));
  return stored_values::edge_to_value(*edge, graph);
}

std::optional<BoundEntity> bound_entity(const frame::Frame& row, const frame::FrameLayout& layout,
                                        std::string_view variable) {
  const std::optional<size_t> slot = layout.slot_of(variable);
  // A row may be shorter than its layout; a slot past its end counts as unbound and is not read.
  if (!slot || *slot >= row.size()) return std::nullopt;
  const std::optional<EntityTarget> target = entity_of(row[*slot]);
  if (!target) return std::nullopt;
  return BoundEntity{*slot, *target};
}

QueryExpected<void> update_properties(core::graph::GraphAccess& graph, EntityTarget target,
                                      core::graph::GraphAccess::PropsChange change) {
  if (target.kind == EntityTarget::Kind::Node)
    TRY(graph.node_for_update(core::NodeId{target.id}, change));
  else
    TRY(graph.edge_for_update(core::EdgeId{target.id}, change));
  return {};
}

QueryExpected<void> rebind_as_stored(frame::Frame& row, const BoundEntity& bound,
                                     const core::graph::GraphAccess& graph) {
  // The read comes before the assignment, so a failed read leaves the old binding in the row.
  CypherValue value = TRY(read_entity(graph, bound.target));
  row[bound.slot] = frame::FrameValue::from_value(std::move(value));
  return {};
}

bool is_generated_name(std::string_view name) { return name.starts_with("__"); }

QueryExpected<void> check_node_constraints(const core::graph::GraphAccess& graph, core::NodeId id) {
  TRY(core::graph::check_node_constraints(graph, id));
  return {};
}

QueryExpected<void> check_property_constraints(const core::graph::GraphAccess& graph, core::NodeId id,
                                               std::string_view key) {
  TRY(core::graph::check_property_constraints(graph, id, key));
  return {};
}

QueryExpected<void> check_deadline_every(uint64_t row) {
  // Row 0 passes this test too: a loop counting from 0 checks at rows 0, 64, 128 and so on, and
  // the rows between cost only the remainder.
  if (row % kWriteDeadlineInterval != 0) return {};
  return operators::check_query_deadline();
}

}  // namespace cypher::operators::write

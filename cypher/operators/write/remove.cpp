/*
 * Applies the items of a REMOVE clause to the input rows and returns those rows with the touched
 * variables bound to the entities as stored. The input is drained before the first removal; rows
 * are then handled in order, each with its items in order, so later work sees the graph as earlier
 * removals left it. The first error ends the run and no rows are returned.
 */
#include "cypher/operators/write/remove.h"

#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/write/write_support.h"

namespace cypher::operators::write {

namespace {

using core::graph::GraphAccess;

// REMOVE v:L1:L2
QueryExpected<void> remove_labels(const ast::RemoveItem::Label& item, frame::Frame& row, GraphAccess& graph,
                                  const operators::ExecContext& ctx) {
  const std::optional<BoundEntity> bound = bound_entity(row, ctx, item.variable);
  if (!bound || bound->target.kind != EntityTarget::Kind::Node) return {};
  const core::NodeId id{bound->target.id};
  for (const std::string& label : item.labels) {
    // A label the node lacks is no failure (and still counts).
    if (core::StorageResult<void> removed = graph.remove_label(id, label);
        !removed && !removed.error().is<core::StorageError::LabelNotFound>())
      return std::unexpected(QueryError(std::move(removed).error()));
  }
  // The count is the number of labels named, so REMOVE v:A:B on a node that has only A counts 2.
  count_update(Counter::LabelsRemoved, item.labels.size());
  return rebind_as_stored(row, *bound, graph);
}

// REMOVE v.key
QueryExpected<void> remove_property(const ast::RemoveItem::Property& item, frame::Frame& row,
                                    GraphAccess& graph, const operators::ExecContext& ctx) {
  const std::optional<BoundEntity> bound = bound_entity(row, ctx, item.target.expr_or_var);
  if (!bound) return {};
  const std::string& key = item.target.key;
  // A key never interned is on no entity: nothing to open, nothing interned.
  if (const std::optional<uint32_t> key_id = graph.interner().lookup(key)) {
    TRY(update_properties(graph, bound->target,
                          [&](core::graph::CompactProps& props) -> core::StorageResult<void> {
                            props.remove(*key_id);
                            return {};
                          }));
  }
  // This stands outside the lookup, so a key that was never interned also counts 1.
  count_update(Counter::PropertiesSet);
  TRY(rebind_as_stored(row, *bound, graph));
  // The check is given only the node's id and the key, so it must follow the write to judge the
  // node without the property.
  if (bound->target.kind == EntityTarget::Kind::Node)
    TRY(check_property_constraints(graph, core::NodeId{bound->target.id}, key));
  return {};
}

}  // namespace

QueryExpected<std::vector<frame::Frame>> Remove::compute(GraphAccess& graph,
                                                         const operators::ExecContext& ctx) {
  std::vector<frame::Frame> rows = TRY(drain_input(graph, ctx));
  for (size_t i = 0; i < rows.size(); ++i) {
    TRY(check_deadline_every(i));
    // Rebinding can replace a small reference with a full entity, so the row is measured before
    // and after its items and the difference is charged.
    const uint64_t before = frame::row_bytes(rows[i]);
    for (const ast::RemoveItem& item : plan_.items) {
      TRY(std::visit(
          core::util::Overloaded{
              [&](const ast::RemoveItem::Label& x) { return remove_labels(x, rows[i], graph, ctx); },
              [&](const ast::RemoveItem::Property& x) { return remove_property(x, rows[i], graph, ctx); },
          },
          item.value));
    }
    TRY(charge_growth(before, frame::row_bytes(rows[i])));
  }
  return rows;
}

}  // namespace cypher::operators::write

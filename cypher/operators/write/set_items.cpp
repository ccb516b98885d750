#include "cypher/operators/write/set_items.h"

#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/operators/write/property_values.h"
#include "cypher/operators/write/write_support.h"
#include "cypher/stored_values/stored_values.h"

namespace cypher::operators::write {

namespace {

using core::graph::CompactProps;
using core::graph::GraphAccess;
using frame::Frame;
using frame::FrameLayout;

QueryExpected<void> replace_properties(GraphAccess& graph, EntityTarget target, core::PropertyMap map) {
  if (target.kind == EntityTarget::Kind::Node)
    TRY(graph.set_node_properties(core::NodeId{target.id}, std::move(map)));
  else
    TRY(graph.set_edge_properties(core::EdgeId{target.id}, std::move(map)));
  return {};
}

bool is_node(const BoundEntity& bound) { return bound.target.kind == EntityTarget::Kind::Node; }

// A reference read as the full entity, so that SET v = m and SET v += m take
// m's properties whether m was bound as a reference or as a full value.
QueryExpected<CypherValue> with_entity_read(CypherValue value, const GraphAccess& graph) {
  if (value.kind() == CypherValue::Kind::NodeRef)
    return read_entity(graph, {EntityTarget::Kind::Node, value.as_node_ref().value});
  if (value.kind() == CypherValue::Kind::EdgeRef)
    return read_entity(graph, {EntityTarget::Kind::Relationship, value.as_edge_ref().id.value});
  return value;
}

// SET v.key = expr
QueryExpected<void> set_property(const ast::SetItem::Property& item, Frame& row, GraphAccess& graph,
                                 const FrameLayout& layout) {
  const CypherValue value = TRY(eval::eval_expr(item.value, row, graph, layout));
  if (!is_storable_value(value)) return std::unexpected(QueryError::type("InvalidPropertyType"));
  std::optional<core::PropertyValue> stored = value_to_property(value);
  VERIFY(stored.has_value());
  const std::optional<BoundEntity> bound = bound_entity(row, layout, item.target.expr_or_var);
  if (!bound) return {};
  const std::string& key = item.target.key;
  if (!stored->is_null()) {
    const uint32_t key_id = TRY(graph.intern_property_key(key));
    TRY(update_properties(graph, bound->target, [&](CompactProps& props) -> core::StorageResult<void> {
      TRY(props.insert(key_id, std::move(*stored)));
      return {};
    }));
  } else if (const std::optional<uint32_t> key_id = graph.interner().lookup(key)) {
    TRY(update_properties(graph, bound->target, [&](CompactProps& props) -> core::StorageResult<void> {
      props.remove(*key_id);
      return {};
    }));
  }
  count_update(Counter::PropertiesSet);
  TRY(rebind_as_stored(row, *bound, graph));
  if (is_node(*bound)) TRY(check_property_constraints(graph, core::NodeId{bound->target.id}, key));
  return {};
}

// SET v = expr
QueryExpected<void> set_all_properties(const ast::SetItem::AllProperties& item, Frame& row,
                                       GraphAccess& graph, const FrameLayout& layout) {
  CypherValue value = TRY(eval::eval_expr(item.value, row, graph, layout));
  value = TRY(with_entity_read(std::move(value), graph));
  core::PropertyMap map = TRY(value_to_property_map(value));
  const std::optional<BoundEntity> bound = bound_entity(row, layout, item.variable);
  if (!bound) return {};
  const size_t count = map.size();
  TRY(replace_properties(graph, bound->target, std::move(map)));
  count_update(Counter::PropertiesSet, count);
  TRY(rebind_as_stored(row, *bound, graph));
  if (is_node(*bound)) TRY(check_node_constraints(graph, core::NodeId{bound->target.id}));
  return {};
}

// SET v += expr
QueryExpected<void> merge_properties(const ast::SetItem::MergeProperties& item, Frame& row,
                                     GraphAccess& graph, const FrameLayout& layout) {
  CypherValue value = TRY(eval::eval_expr(item.value, row, graph, layout));
  const std::optional<BoundEntity> bound = bound_entity(row, layout, item.variable);
  if (!bound) return {};
  value = TRY(with_entity_read(std::move(value), graph));

  // Each entry: its key, and its stored value or none to remove the key.
  std::vector<std::pair<uint32_t, std::optional<core::PropertyValue>>> changes;
  auto add = [&](const std::string& key, std::optional<core::PropertyValue> stored) -> QueryExpected<void> {
    changes.emplace_back(TRY(graph.intern_property_key(key)), std::move(stored));
    return {};
  };
  if (value.kind() == CypherValue::Kind::Map) {
    for (const auto& [key, item_value] : value.as_map()) {
      if (item_value.is_null())
        TRY(add(key, std::nullopt));
      else
        TRY(add(key, TRY(value_to_map_entry(item_value))));
    }
  } else if (value.kind() == CypherValue::Kind::Node || value.kind() == CypherValue::Kind::Edge) {
    const core::PropertyMap& properties =
        value.kind() == CypherValue::Kind::Node ? value.as_node().properties : value.as_edge().properties;
    for (const auto& [key, stored] : properties) {
      if (stored.is_null())
        TRY(add(key, std::nullopt));
      else
        TRY(add(key, stored));
    }
  }

  if (!changes.empty()) {
    // All entries or none: the list is changed on a copy.
    TRY(update_properties(graph, bound->target, [&](CompactProps& props) -> core::StorageResult<void> {
      CompactProps changed = props;
      for (auto& [key_id, stored] : changes) {
        if (stored)
          TRY(changed.insert(key_id, std::move(*stored)));
        else
          changed.remove(key_id);
      }
      props = std::move(changed);
      return {};
    }));
  }
  count_update(Counter::PropertiesSet, changes.size());
  TRY(rebind_as_stored(row, *bound, graph));
  if (is_node(*bound)) TRY(check_node_constraints(graph, core::NodeId{bound->target.id}));
  return {};
}

// SET v:L1:L2
QueryExpected<void> set_labels(const ast::SetItem::Label& item, Frame& row, GraphAccess& graph,
                               const FrameLayout& layout) {
  const std::optional<BoundEntity> bound = bound_entity(row, layout, item.variable);
  if (!bound || !is_node(*bound)) return {};
  const core::NodeId id{bound->target.id};
  for (const std::string& label : item.labels) {
    // A label the node has already is no failure (and still counts).
    if (core::StorageResult<void> added = graph.add_label(id, label);
        !added && !added.error().is<core::StorageError::DuplicateLabel>())
      return std::unexpected(QueryError(std::move(added).error()));
  }
  count_update(Counter::LabelsAdded, item.labels.size());
  TRY(rebind_as_stored(row, *bound, graph));
  TRY(check_node_constraints(graph, id));
  return {};
}

}  // namespace

QueryExpected<void> apply_set_item(const ast::SetItem& item, Frame& row, GraphAccess& graph,
                                   const FrameLayout& layout) {
  return std::visit(
      core::util::Overloaded{
          [&](const ast::SetItem::Property& x) { return set_property(x, row, graph, layout); },
          [&](const ast::SetItem::AllProperties& x) { return set_all_properties(x, row, graph, layout); },
          [&](const ast::SetItem::MergeProperties& x) { return merge_properties(x, row, graph, layout); },
          [&](const ast::SetItem::Label& x) { return set_labels(x, row, graph, layout); },
      },
      item.value);
}

}  // namespace cypher::operators::write

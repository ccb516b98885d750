#include "cypher/operators/write/set_items.h"

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/ast/walk.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/operators/operator.h"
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

namespace {

constexpr size_t kItemsPerDeadlineCheck = 64;

// Whether evaluating `e` against `row` may read an entity's stored state:
// it names a variable holding anything but a plain scalar or text, or it
// holds a subquery. Parameters hold no entities.
bool may_read_graph(const ast::Expr& e, const Frame& row, const FrameLayout& layout) {
  using E = ast::Expr;
  if (ast::reads_the_graph_itself(e)) return true;
  if (const auto* v = e.get_if<E::Variable>()) {
    const std::optional<size_t> slot = layout.slot_of(v->name);
    if (!slot || *slot >= row.size()) return false;
    const frame::FrameValue& cell = row[*slot];
    switch (cell.kind()) {
      case frame::FrameValue::Kind::Null:
      case frame::FrameValue::Kind::Bool:
      case frame::FrameValue::Kind::Integer:
      case frame::FrameValue::Kind::Float:
        return false;
      case frame::FrameValue::Kind::Boxed:
        return cell.boxed().kind() != CypherValue::Kind::String;
      case frame::FrameValue::Kind::NodeRef:
      case frame::FrameValue::Kind::EdgeRef:
      case frame::FrameValue::Kind::OneHopPath:
        return true;
    }
    VERIFY_NOT_REACHED();
  }
  bool reads = false;
  ast::for_each_child(e, [&](const E& child) { reads = reads || may_read_graph(child, row, layout); });
  return reads;
}

// A run of SET v.key = value writes to one entity, made together: each
// write through the property list scans it, and each rebinding of the
// variable reads the whole entity back, so item by item a long list was
// quadratic. The run's entries are written in one pass, in the order the
// items' writes leave them (an entity's list keeps a set key last).
class PendingWrites {
 public:
  [[nodiscard]] bool empty() const { return writes_.empty(); }
  [[nodiscard]] const std::optional<BoundEntity>& entity() const { return entity_; }

  void add(const BoundEntity& bound, uint32_t key, std::optional<core::PropertyValue> value) {
    entity_ = bound;
    if (std::find(slots_.begin(), slots_.end(), bound.slot) == slots_.end()) slots_.push_back(bound.slot);
    writes_.emplace_back(key, std::move(value));
  }

  // Makes the writes and leaves the variables bound by reference, so later
  // items read the entity as now stored; the caller rebinds it in full
  // once all items are done.
  QueryExpected<void> flush(Frame& row, GraphAccess& graph) {
    if (writes_.empty()) return {};
    boost::unordered_flat_map<uint32_t, size_t> last;
    for (size_t i = 0; i < writes_.size(); ++i) last.insert_or_assign(writes_[i].first, i);
    TRY(update_properties(graph, entity_->target, [&](CompactProps& props) -> core::StorageResult<void> {
      CompactProps changed;
      core::StorageResult<void> pushed;
      const bool read = props.for_each([&](uint32_t key, core::PropertyValue value) {
        if (pushed && !last.contains(key)) pushed = changed.push(key, value);
      });
      TRY(pushed);
      if (!read) {
        // A damaged list: item by item, with the store's own refusal.
        for (auto& [key, value] : writes_) {
          if (value)
            TRY(props.insert(key, std::move(*value)));
          else
            props.remove(key);
        }
        return {};
      }
      for (size_t i = 0; i < writes_.size(); ++i)
        if (writes_[i].second && last.at(writes_[i].first) == i)
          TRY(changed.push(writes_[i].first, *writes_[i].second));
      props = std::move(changed);
      return {};
    }));
    writes_.clear();
    for (const size_t slot : slots_) TRY(bind_by_reference(row, BoundEntity{slot, entity_->target}, graph));
    slots_.clear();
    return {};
  }

 private:
  static QueryExpected<void> bind_by_reference(Frame& row, const BoundEntity& bound,
                                               const GraphAccess& graph) {
    if (bound.target.kind == EntityTarget::Kind::Node) {
      row[bound.slot] = frame::FrameValue::node_ref(core::NodeId{bound.target.id});
      return {};
    }
    const core::graph::EdgeRecordRef edge = TRY(graph.get_edge(core::EdgeId{bound.target.id}));
    row[bound.slot] = frame::FrameValue::edge_ref(core::EdgeId{bound.target.id}, edge->edge_type,
                                                  edge->source, edge->target);
    return {};
  }

  std::optional<BoundEntity> entity_;
  std::vector<size_t> slots_;  // every variable the run wrote through
  std::vector<std::pair<uint32_t, std::optional<core::PropertyValue>>> writes_;
};

}  // namespace

QueryExpected<void> apply_set_items(std::span<const ast::SetItem> items, Frame& row, GraphAccess& graph,
                                    const FrameLayout& layout) {
  // Runs are taken only where no constraint can refuse a write half-way:
  // checks after each item would read what the run has not written yet.
  const bool runs = graph.constraints()->empty();
  PendingWrites pending;
  std::vector<BoundEntity> rebind;
  auto touched = [&](const BoundEntity& bound) {
    if (std::none_of(rebind.begin(), rebind.end(),
                     [&](const BoundEntity& b) { return b.slot == bound.slot; }))
      rebind.push_back(bound);
  };
  for (size_t k = 0; k < items.size(); ++k) {
    // Each item may rewrite its entity: a long item list is a long loop.
    if (k % kItemsPerDeadlineCheck == kItemsPerDeadlineCheck - 1) TRY(operators::check_query_deadline());
    const ast::SetItem& item = items[k];
    const auto* property = std::get_if<ast::SetItem::Property>(&item.value);
    if (!runs || property == nullptr || may_read_graph(property->value, row, layout)) {
      TRY(pending.flush(row, graph));
      TRY(apply_set_item(item, row, graph, layout));
      continue;
    }
    const CypherValue value = TRY(eval::eval_expr(property->value, row, graph, layout));
    if (!is_storable_value(value)) return std::unexpected(QueryError::type("InvalidPropertyType"));
    std::optional<core::PropertyValue> stored = value_to_property(value);
    VERIFY(stored.has_value());
    const std::optional<BoundEntity> bound = bound_entity(row, layout, property->target.expr_or_var);
    if (!bound) continue;
    if (!pending.empty() && (pending.entity()->target.id != bound->target.id ||
                             pending.entity()->target.kind != bound->target.kind))
      TRY(pending.flush(row, graph));
    const std::string& key = property->target.key;
    if (!stored->is_null()) {
      pending.add(*bound, TRY(graph.intern_property_key(key)), std::move(*stored));
    } else if (const std::optional<uint32_t> key_id = graph.interner().lookup(key)) {
      pending.add(*bound, *key_id, std::nullopt);
    }
    count_update(Counter::PropertiesSet);
    touched(*bound);
  }
  TRY(pending.flush(row, graph));
  for (const BoundEntity& bound : rebind) TRY(rebind_as_stored(row, bound, graph));
  return {};
}

}  // namespace cypher::operators::write

/*
 * Tests a node as it stands after a write against the constraint set of the same graph handle.
 * Both node-level entry points leave early when the set is empty, then read the node and go
 * through its labels, stopping at the first violation. Uniqueness is decided by an index lookup,
 * or by a scan of the label when the handle gives no lookup result; existence needs only the value
 * already read. Nothing here changes the graph.
 */
#include "core/graph/constraint_checks.h"

#include <fmt/format.h>

#include "core/util/try.h"

namespace core::graph {

namespace {

StorageError violation(std::string text) { return StorageError::ConstraintViolation{std::move(text)}; }

StorageResult<void> check_exists(const GraphAccess& graph, NodeId id, uint32_t label, uint32_t key,
                                 const std::optional<PropertyValue>& value) {
  // A stored Null counts as missing, just like an absent property.
  if (value && !value->is_null()) return {};
  const Interner& names = graph.interner();
  return std::unexpected(violation(fmt::format("node({}) with label `{}` must have property `{}`", id.value,
                                               names.name_of(label), names.name_of(key))));
}

// The fallback for a handle without lookups: every node of the label.
std::optional<NodeId> scan_for_equal(const GraphAccess& graph, NodeId id, uint32_t key,
                                     std::string_view label, const IndexKey& wanted) {
  for (const NodeId other : graph.nodes_by_label(label)) {
    // The node under check already carries the new value, so without this skip it would collide
    // with itself.
    if (other == id) continue;
    const StorageResult<NodeRecordRef> node = graph.get_node(other);
    if (!node) continue;
    const std::optional<PropertyValue> value = (*node)->properties.get(key);
    if (!value) continue;
    const std::optional<IndexKey> k = IndexKey::from_value(*value);
    if (k && *k == wanted) return other;
  }
  return std::nullopt;
}

}  // namespace

StorageResult<void> check_unique_constraint(const GraphAccess& graph, NodeId id, uint32_t label, uint32_t key,
                                            const std::optional<PropertyValue>& value) {
  if (!value) return {};
  const std::optional<IndexKey> wanted = IndexKey::from_value(*value);
  // Values without an IndexKey end here, before any lookup or scan.
  if (!wanted) return {};
  const Interner& names = graph.interner();
  const std::string_view label_name = names.name_of(label);
  const std::string_view key_name = names.name_of(key);
  std::optional<NodeId> holder;
  // An engaged but empty result means that no node holds the value and is final; only nullopt
  // leads to the scan.
  if (const std::optional<std::vector<NodeId>> ids = graph.node_index_lookup(label_name, key_name, *wanted)) {
    for (const NodeId other : *ids) {
      // The entries may list the checked node itself, so the first different id is the one that
      // counts.
      if (other == id) continue;
      holder = other;
      break;
    }
  } else {
    holder = scan_for_equal(graph, id, key, label_name, *wanted);
  }
  if (!holder) return {};
  return std::unexpected(violation(fmt::format("node({}) already exists with label `{}` and property `{}`",
                                               holder->value, label_name, key_name)));
}

StorageResult<void> check_node_constraints(const GraphAccess& graph, NodeId id) {
  const std::shared_ptr<const ConstraintSet> constraints = graph.constraints();
  if (constraints->empty()) return {};
  const NodeRecordRef node = TRY(graph.get_node(id));
  for (const uint32_t label : node->labels) {
    // Two passes over the list put unique before exists whatever the creation order: with an
    // exists constraint created first and a unique one second, a node breaking both reports the
    // unique violation.
    for (const Constraint& c : constraints->list())
      if (c.label == label && c.kind == ConstraintKind::Unique)
        TRY(check_unique_constraint(graph, id, label, c.key, node->properties.get(c.key)));
    for (const Constraint& c : constraints->list())
      if (c.label == label && c.kind == ConstraintKind::Exists)
        TRY(check_exists(graph, id, label, c.key, node->properties.get(c.key)));
  }
  return {};
}

StorageResult<void> check_property_constraints(const GraphAccess& graph, NodeId id, std::string_view key) {
  const std::shared_ptr<const ConstraintSet> constraints = graph.constraints();
  if (constraints->empty()) return {};
  const NodeRecordRef node = TRY(graph.get_node(id));
  // Constraints hold key ids, so a name without an id cannot match one.
  const std::optional<uint32_t> k = graph.interner().lookup(key);
  if (!k) return {};
  // After a removal the value is absent: the unique check then passes and an exists constraint
  // fails.
  const std::optional<PropertyValue> value = node->properties.get(*k);
  for (const uint32_t label : node->labels) {
    if (constraints->find(label, *k, ConstraintKind::Unique))
      TRY(check_unique_constraint(graph, id, label, *k, value));
    if (constraints->find(label, *k, ConstraintKind::Exists)) TRY(check_exists(graph, id, label, *k, value));
  }
  return {};
}

}  // namespace core::graph

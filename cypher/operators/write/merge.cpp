#include "cypher/operators/write/merge.h"

#include <fmt/format.h>

#include "core/graph/id_hash.h"
#include "core/graph/index_key.h"
#include "core/util/try.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/operators/write/property_values.h"
#include "cypher/operators/write/set_items.h"
#include "cypher/operators/write/write_support.h"
#include "cypher/stored_values/index_keys.h"
#include "cypher/stored_values/stored_values.h"
#include "cypher/value_order.h"

namespace cypher::operators::write {

namespace {

using core::EdgeId;
using core::NodeId;
using core::graph::GraphAccess;
using frame::Frame;
using operators::ExecContext;

// Found while running, perhaps after earlier clauses wrote: the kind ends
// the transaction.
QueryError null_property() {
  return QueryError::semantic("MERGE does not support null property values")
      .with_kind(QueryError::Kind::Argument);
}

bool has_literal_null(const std::optional<ast::Expr>& properties) {
  if (!properties) return false;
  const auto* map = properties->get_if<ast::Expr::MapLiteral>();
  if (map == nullptr) return false;
  for (const ast::Expr::MapEntry& entry : map->entries) {
    const auto* literal = entry.value.get_if<ast::Expr::Literal>();
    if (literal != nullptr && std::holds_alternative<ast::LiteralValue::Null>(literal->value.value))
      return true;
  }
  return false;
}

bool pattern_has_literal_null(const ast::Pattern& pattern) {
  for (const ast::PatternPart& part : pattern.parts) {
    if (has_literal_null(part.element.node.properties)) return true;
    for (const ast::PatternChain& hop : part.element.chain)
      if (has_literal_null(hop.rel.properties) || has_literal_null(hop.node.properties)) return true;
  }
  return false;
}

// The property values a pattern element asks for in one row; none when it
// names no properties.
using Wanted = std::optional<CypherMap>;

QueryExpected<Wanted> wanted_properties(const std::optional<ast::Expr>& properties, const Frame& row,
                                        const GraphAccess& graph, const ExecContext& ctx) {
  if (!properties) return std::nullopt;
  const CypherValue value = TRY(eval::eval_expr(*properties, row, graph, ctx));
  CypherMap map;
  if (value.kind() == CypherValue::Kind::Map) {
    map = value.as_map();
  } else if (value.kind() == CypherValue::Kind::Node || value.kind() == CypherValue::Kind::Edge) {
    const core::PropertyMap& stored =
        value.kind() == CypherValue::Kind::Node ? value.as_node().properties : value.as_edge().properties;
    for (const auto& [key, v] : stored) map.set(key, stored_values::from_property(v));
  } else {
    return std::unexpected(
        QueryError::type(fmt::format("expected map for properties, got {}", value.type_name())));
  }
  for (const auto& [key, v] : map)
    if (v.is_null()) return std::unexpected(null_property());
  return map;
}

// Whether the stored properties hold every wanted value, by the query
// language's equality.
bool properties_match(const core::graph::CompactProps& stored, const Wanted& wanted,
                      const GraphAccess& graph) {
  if (!wanted) return true;
  for (const auto& [key, want] : *wanted) {
    const std::optional<uint32_t> key_id = graph.interner().lookup(key);
    if (!key_id) return false;
    const std::optional<core::PropertyValue> have = stored.get(*key_id);
    // An absent key reads as null, which equals nothing.
    if (!have) return false;
    const CypherValue equal = cypher_equals(stored_values::from_property(*have), want);
    if (equal.kind() != CypherValue::Kind::Bool || !equal.as_bool()) return false;
  }
  return true;
}

bool node_matches(const core::graph::NodeRecord& node, const ast::NodePattern& pattern, const Wanted& wanted,
                  const GraphAccess& graph) {
  for (const std::string& label : pattern.labels) {
    const std::optional<uint32_t> id = graph.interner().lookup(label);
    if (!id || !node.has_label(*id)) return false;
  }
  return properties_match(node.properties, wanted, graph);
}

// The nodes to examine: those an index or a unique constraint on the first
// label lists for one of the wanted values, else every node of the first
// label, else every node. Each is then checked in full, so an index only
// narrows the scan.
std::vector<NodeId> nodes_to_examine(const ast::NodePattern& pattern, const Wanted& wanted,
                                     const GraphAccess& graph) {
  if (pattern.labels.empty()) return graph.all_node_ids();
  if (wanted) {
    for (const auto& [key, want] : *wanted) {
      const std::optional<core::graph::IndexKey> index_key = stored_values::equality_index_key(want);
      if (!index_key) continue;
      if (std::optional<std::vector<NodeId>> ids =
              graph.node_index_lookup(pattern.labels.front(), key, *index_key))
        return std::move(*ids);
    }
  }
  return graph.nodes_by_label(pattern.labels.front());
}

std::vector<NodeId> find_candidate_nodes(const ast::NodePattern& pattern, const Wanted& wanted,
                                         const GraphAccess& graph) {
  const std::vector<NodeId> ids = nodes_to_examine(pattern, wanted, graph);
  std::vector<NodeId> found;
  for (const NodeId id : ids) {
    const core::StorageResult<core::graph::NodeRecordRef> node = graph.get_node(id);
    if (node && node_matches(**node, pattern, wanted, graph)) found.push_back(id);
  }
  return found;
}

std::optional<NodeId> bound_node_id(const Frame& row, const ExecContext& ctx,
                                    const std::optional<std::string>& variable) {
  if (!variable) return std::nullopt;
  const std::optional<size_t> slot = ctx.slot_of(*variable);
  if (!slot || *slot >= row.size()) return std::nullopt;
  return node_of(row[*slot]);
}

// The node bound to the pattern's variable, else the first node matching
// it, else none.
std::optional<NodeId> match_node_pattern(const ast::NodePattern& pattern, const Wanted& wanted,
                                         const Frame& row, const ExecContext& ctx, const GraphAccess& graph) {
  if (const std::optional<NodeId> bound = bound_node_id(row, ctx, pattern.variable)) return bound;
  const std::vector<NodeId> found = find_candidate_nodes(pattern, wanted, graph);
  if (found.empty()) return std::nullopt;
  return found.front();
}

// Binds `variable` in the row to the entity as stored.
QueryExpected<void> bind(Frame& row, const ExecContext& ctx, const std::optional<std::string>& variable,
                         EntityTarget target, const GraphAccess& graph) {
  if (!variable) return {};
  const std::optional<size_t> slot = ctx.slot_of(*variable);
  if (!slot || *slot >= row.size()) return {};
  return rebind_as_stored(row, BoundEntity{*slot, target}, graph);
}

QueryExpected<void> bind_node(Frame& row, const ExecContext& ctx, const ast::NodePattern& pattern, NodeId id,
                              const GraphAccess& graph) {
  return bind(row, ctx, pattern.variable, {EntityTarget::Kind::Node, id.value}, graph);
}

QueryExpected<core::PropertyMap> stored_map(const Wanted& wanted) {
  if (!wanted) return core::PropertyMap();
  return value_to_property_map(CypherValue(*wanted));
}

QueryExpected<NodeId> create_node(const ast::NodePattern& pattern, const Wanted& wanted, GraphAccess& graph) {
  core::PropertyMap properties = TRY(stored_map(wanted));
  const size_t property_count = properties.size();
  const std::vector<std::string_view> labels(pattern.labels.begin(), pattern.labels.end());
  const NodeId id = TRY(graph.create_node(labels, std::move(properties)));
  count_update(Counter::NodesCreated);
  count_update(Counter::PropertiesSet, property_count);
  count_update(Counter::LabelsAdded, labels.size());
  TRY(check_node_constraints(graph, id));
  return id;
}

QueryExpected<EdgeId> create_relationship(NodeId source, NodeId target, const std::string& type,
                                          const Wanted& wanted, GraphAccess& graph) {
  core::PropertyMap properties = TRY(stored_map(wanted));
  const size_t property_count = properties.size();
  const EdgeId id = TRY(graph.create_edge(source, target, type, std::move(properties)));
  count_update(Counter::RelationshipsCreated);
  count_update(Counter::PropertiesSet, property_count);
  return id;
}

// The relationships of the type from `source` to `target` (or between them
// either way) that hold the wanted properties, each once.
std::vector<EdgeId> find_relationships(NodeId source, NodeId target, const std::string& type, bool undirected,
                                       const Wanted& wanted, const GraphAccess& graph) {
  const auto dir = undirected ? core::graph::Direction::Both : core::graph::Direction::Outgoing;
  const core::StorageResult<std::vector<EdgeId>> ids = graph.edge_ids_by_type_name(source, dir, type);
  std::vector<EdgeId> found;
  if (!ids) return found;
  // Undirected, a self-loop is listed for both of its ends.
  core::graph::IdSet<EdgeId> seen;
  for (const EdgeId id : *ids) {
    if (!seen.insert(id).second) continue;
    const core::StorageResult<core::graph::EdgeRecordRef> edge = graph.get_edge(id);
    if (!edge) continue;
    const bool forward = (*edge)->source == source && (*edge)->target == target;
    const bool backward = (*edge)->source == target && (*edge)->target == source;
    if (!(forward || (undirected && backward))) continue;
    if (properties_match((*edge)->properties, wanted, graph)) found.push_back(id);
  }
  return found;
}

QueryExpected<void> apply_items(const std::optional<std::vector<ast::SetItem>>& items, Frame& row,
                                GraphAccess& graph, const ExecContext& ctx) {
  if (!items) return {};
  return apply_set_items(*items, row, graph, ctx);
}

}  // namespace

QueryExpected<std::vector<Frame>> Merge::compute(GraphAccess& graph, const ExecContext& ctx) {
  std::vector<Frame> input = TRY(drain_input(graph, ctx));
  if (pattern_has_literal_null(plan_.pattern)) return std::unexpected(null_property());
  std::vector<Frame> output;
  if (plan_.pattern.parts.empty()) return output;
  const ast::PatternElement& element = plan_.pattern.parts.front().element;
  const ast::NodePattern& start = element.node;

  for (size_t i = 0; i < input.size(); ++i) {
    TRY(check_deadline_every(i));
    Frame& row = input[i];
    const Wanted start_wanted = TRY(wanted_properties(start.properties, row, graph, ctx));

    if (element.chain.empty()) {
      if (const std::optional<NodeId> bound = bound_node_id(row, ctx, start.variable)) {
        TRY(bind_node(row, ctx, start, *bound, graph));
        TRY(apply_items(plan_.on_match, row, graph, ctx));
        output.push_back(std::move(row));
        continue;
      }
      const std::vector<NodeId> found = find_candidate_nodes(start, start_wanted, graph);
      for (const NodeId id : found) {
        Frame copy = row.clone();
        TRY(bind_node(copy, ctx, start, id, graph));
        TRY(apply_items(plan_.on_match, copy, graph, ctx));
        output.push_back(std::move(copy));
      }
      if (!found.empty()) continue;
      const NodeId id = TRY(create_node(start, start_wanted, graph));
      TRY(bind_node(row, ctx, start, id, graph));
      TRY(apply_items(plan_.on_create, row, graph, ctx));
      output.push_back(std::move(row));
      continue;
    }

    const ast::RelPattern& rel = element.chain.front().rel;
    const ast::NodePattern& end = element.chain.front().node;
    // Both ends under one name are one node.
    const bool same_node = start.variable && end.variable && *start.variable == *end.variable;
    const Wanted end_wanted = TRY(wanted_properties(end.properties, row, graph, ctx));
    const Wanted rel_wanted = TRY(wanted_properties(rel.properties, row, graph, ctx));
    if (rel.types.empty()) return std::unexpected(QueryError::semantic("MERGE needs a relationship type"));
    const std::string& type = rel.types.front();
    const bool undirected = rel.direction == ast::Direction::Both;
    const bool incoming = rel.direction == ast::Direction::Incoming;

    std::optional<NodeId> a = match_node_pattern(start, start_wanted, row, ctx, graph);
    std::optional<NodeId> b = same_node ? a : match_node_pattern(end, end_wanted, row, ctx, graph);
    std::vector<EdgeId> found;
    if (a && b) {
      found = find_relationships(incoming ? *b : *a, incoming ? *a : *b, type, undirected, rel_wanted, graph);
    } else {
      if (!a) a = TRY(create_node(start, start_wanted, graph));
      if (!b) b = same_node ? *a : TRY(create_node(end, end_wanted, graph));
    }
    auto bind_all = [&](Frame& out, EdgeId id) -> QueryExpected<void> {
      TRY(bind_node(out, ctx, start, *a, graph));
      TRY(bind_node(out, ctx, end, *b, graph));
      return bind(out, ctx, rel.variable, {EntityTarget::Kind::Relationship, id.value}, graph);
    };
    for (const EdgeId id : found) {
      Frame copy = row.clone();
      TRY(bind_all(copy, id));
      TRY(apply_items(plan_.on_match, copy, graph, ctx));
      output.push_back(std::move(copy));
    }
    if (!found.empty()) continue;
    const EdgeId id =
        TRY(create_relationship(incoming ? *b : *a, incoming ? *a : *b, type, rel_wanted, graph));
    TRY(bind_all(row, id));
    TRY(apply_items(plan_.on_create, row, graph, ctx));
    output.push_back(std::move(row));
  }
  return output;
}

}  // namespace cypher::operators::write

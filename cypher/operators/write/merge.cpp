#include "cypher/operators/write/merge.h"

#include <algorithm>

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

// The node a name that earlier clauses bound holds in this row; a null there
// (an OPTIONAL MATCH that found nothing) is refused as CREATE refuses it,
// never taken for a node to match or create. None for a name of this MERGE.
QueryExpected<std::optional<NodeId>> bound_end(const Frame& row, const ExecContext& ctx,
                                               const ast::NodePattern& pattern,
                                               const std::vector<std::string>& bound_nodes) {
  if (!pattern.variable) return std::nullopt;
  if (std::find(bound_nodes.begin(), bound_nodes.end(), *pattern.variable) == bound_nodes.end())
    return bound_node_id(row, ctx, pattern.variable);
  if (std::optional<NodeId> id = bound_node_id(row, ctx, pattern.variable)) return id;
  const std::optional<size_t> slot = ctx.slot_of(*pattern.variable);
  const std::string_view type =
      slot && *slot < row.size() ? row[*slot].to_value().type_name() : std::string_view("Null");
  return std::unexpected(
      QueryError::type(fmt::format("expected node for variable '{}', got {}", *pattern.variable, type)));
}

// One existing path that the whole relationship pattern fits.
struct PathFound {
  NodeId start;
  EdgeId rel;
  NodeId end;
};

// Every existing path that fits the pattern: from the bound end when one
// is bound (else from each node the start pattern matches), along the
// relationships of the type whose properties fit, to an other end that is
// the bound node or matches its pattern. Each relationship once per start.
std::vector<PathFound> find_paths(const ast::NodePattern& start, const Wanted& start_wanted,
                                  std::optional<NodeId> a, const ast::NodePattern& end,
                                  const Wanted& end_wanted, std::optional<NodeId> b, bool same_node,
                                  const std::string& type, ast::Direction direction, const Wanted& rel_wanted,
                                  const GraphAccess& graph) {
  // Walk from the start end unless only the other one is bound.
  const bool from_end = b.has_value() && !a.has_value() && !same_node;
  const ast::NodePattern& near = from_end ? end : start;
  const ast::NodePattern& far = from_end ? start : end;
  const Wanted& far_wanted = from_end ? start_wanted : end_wanted;
  const std::optional<NodeId> near_bound = from_end ? b : a;
  const std::optional<NodeId> far_bound = from_end ? a : b;
  core::graph::Direction dir = core::graph::Direction::Both;
  if (direction == ast::Direction::Outgoing)
    dir = from_end ? core::graph::Direction::Incoming : core::graph::Direction::Outgoing;
  else if (direction == ast::Direction::Incoming)
    dir = from_end ? core::graph::Direction::Outgoing : core::graph::Direction::Incoming;

  const std::vector<NodeId> nears =
      near_bound ? std::vector<NodeId>{*near_bound}
                 : find_candidate_nodes(near, from_end ? end_wanted : start_wanted, graph);
  std::vector<PathFound> found;
  for (const NodeId n : nears) {
    const core::StorageResult<std::vector<EdgeId>> ids = graph.edge_ids_by_type_name(n, dir, type);
    if (!ids) continue;
    // Undirected, a self-loop is listed for both of its ends.
    core::graph::IdSet<EdgeId> seen;
    for (const EdgeId id : *ids) {
      if (!seen.insert(id).second) continue;
      const core::StorageResult<core::graph::EdgeRecordRef> edge = graph.get_edge(id);
      if (!edge || !properties_match((*edge)->properties, rel_wanted, graph)) continue;
      const NodeId other = (*edge)->source == n ? (*edge)->target : (*edge)->source;
      if (same_node) {
        if (other != n) continue;
      } else if (far_bound) {
        if (other != *far_bound) continue;
      } else {
        const core::StorageResult<core::graph::NodeRecordRef> node = graph.get_node(other);
        if (!node || !node_matches(**node, far, far_wanted, graph)) continue;
      }
      found.push_back(from_end ? PathFound{other, id, n} : PathFound{n, id, other});
    }
  }
  return found;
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

QueryExpected<void> apply_items(const std::optional<std::vector<ast::SetItem>>& items, Frame& row,
                                GraphAccess& graph, const ExecContext& ctx) {
  if (!items) return {};
  return apply_set_items(*items, row, graph, ctx);
}

}  // namespace

QueryExpected<std::vector<Frame>> Merge::compute(GraphAccess& graph, const ExecContext& ctx) {
  std::vector<Frame> input = TRY(drain_input(graph, ctx));
  // Judged once rows come: a MERGE that no row reaches merges nothing, as
  // with a null that a variable gives.
  if (!input.empty() && pattern_has_literal_null(plan_.pattern)) return std::unexpected(null_property());
  std::vector<Frame> output;
  if (plan_.pattern.parts.empty()) return output;
  const ast::PatternElement& element = plan_.pattern.parts.front().element;
  const ast::NodePattern& start = element.node;

  // One input row's merge: its rows (the row itself or copies of it) go
  // to `output`.
  const auto merge_row = [&](Frame& row) -> QueryExpected<void> {
    const Wanted start_wanted = TRY(wanted_properties(start.properties, row, graph, ctx));
    const std::optional<NodeId> start_bound = TRY(bound_end(row, ctx, start, plan_.bound_nodes));

    if (element.chain.empty()) {
      if (start_bound) {
        TRY(bind_node(row, ctx, start, *start_bound, graph));
        TRY(apply_items(plan_.on_match, row, graph, ctx));
        output.push_back(std::move(row));
        return {};
      }
      const std::vector<NodeId> found = find_candidate_nodes(start, start_wanted, graph);
      for (const NodeId id : found) {
        Frame copy = row.clone();
        TRY(bind_node(copy, ctx, start, id, graph));
        TRY(apply_items(plan_.on_match, copy, graph, ctx));
        output.push_back(std::move(copy));
      }
      if (!found.empty()) return {};
      const NodeId id = TRY(create_node(start, start_wanted, graph));
      TRY(bind_node(row, ctx, start, id, graph));
      TRY(apply_items(plan_.on_create, row, graph, ctx));
      output.push_back(std::move(row));
      return {};
    }

    const ast::RelPattern& rel = element.chain.front().rel;
    const ast::NodePattern& end = element.chain.front().node;
    // Both ends under one name are one node.
    const bool same_node = start.variable && end.variable && *start.variable == *end.variable;
    const Wanted end_wanted = TRY(wanted_properties(end.properties, row, graph, ctx));
    const Wanted rel_wanted = TRY(wanted_properties(rel.properties, row, graph, ctx));
    if (rel.types.empty()) return std::unexpected(QueryError::semantic("MERGE needs a relationship type"));
    const std::string& type = rel.types.front();
    const bool incoming = rel.direction == ast::Direction::Incoming;
    const std::optional<NodeId> end_bound =
        same_node ? start_bound : TRY(bound_end(row, ctx, end, plan_.bound_nodes));

    const std::vector<PathFound> found =
        find_paths(start, start_wanted, start_bound, end, end_wanted, end_bound, same_node, type,
                   rel.direction, rel_wanted, graph);
    auto bind_all = [&](Frame& out, const PathFound& path) -> QueryExpected<void> {
      TRY(bind_node(out, ctx, start, path.start, graph));
      TRY(bind_node(out, ctx, end, path.end, graph));
      return bind(out, ctx, rel.variable, {EntityTarget::Kind::Relationship, path.rel.value}, graph);
    };
    for (const PathFound& path : found) {
      Frame copy = row.clone();
      TRY(bind_all(copy, path));
      TRY(apply_items(plan_.on_match, copy, graph, ctx));
      output.push_back(std::move(copy));
    }
    if (!found.empty()) return {};
    // Nothing fits the whole pattern: every part not bound is created.
    const NodeId a = start_bound ? *start_bound : TRY(create_node(start, start_wanted, graph));
    const NodeId b = same_node ? a : end_bound ? *end_bound : TRY(create_node(end, end_wanted, graph));
    const EdgeId id = TRY(create_relationship(incoming ? b : a, incoming ? a : b, type, rel_wanted, graph));
    TRY(bind_all(row, PathFound{a, id, b}));
    TRY(apply_items(plan_.on_create, row, graph, ctx));
    output.push_back(std::move(row));
    return {};
  };
  for (size_t i = 0; i < input.size(); ++i) {
    TRY(check_deadline_every(i));
    // What the row's merge adds: its copies, and the entities it binds.
    const uint64_t before = frame::row_bytes(input[i]);
    const size_t first = output.size();
    TRY(merge_row(input[i]));
    uint64_t after = frame::row_bytes(input[i]);
    for (size_t o = first; o < output.size(); ++o) after += frame::row_bytes(output[o]);
    TRY(charge_growth(before, after));
  }
  return output;
}

}  // namespace cypher::operators::write

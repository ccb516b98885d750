/*
 * Produces the rows of pattern steps one whole vector at a time: scans bind a node, expansions
 * follow relationships from a bound node, and two last steps assemble a path value or read the end
 * nodes off a bound relationship list. A row maps names to values, and a step extends a copy of
 * its input row or drops it. A variable the row already binds acts as a filter instead of being
 * bound afresh. Nodes and relationships may be held as full records or as bare references, so the
 * helpers at the top reduce both to ids before comparing.
 */
#include "cypher/row_interpreter/pattern_rows.h"

#include <fmt/format.h>
#include <algorithm>

#include "core/graph/id_hash.h"
#include "core/util/try.h"
#include "cypher/eval/node_seek.h"
#include "cypher/eval/row_helpers.h"
#include "cypher/operators/expand_support.h"
#include "cypher/operators/operator.h"
#include "cypher/operators/var_length_paths.h"
#include "cypher/row_interpreter/run_plan_rows.h"

namespace cypher::row_interpreter {

namespace {

using core::EdgeId;
using core::NodeId;
using core::graph::GraphAccess;
using Kind = CypherValue::Kind;

// An empty result means the value is no relationship at all, null and lists included; callers test
// for it instead of checking the kind first.
std::optional<EdgeId> edge_id_of(const CypherValue& v) {
  if (v.kind() == Kind::Edge) return v.as_edge().id;
  if (v.kind() == Kind::EdgeRef) return v.as_edge_ref().id;
  return std::nullopt;
}

std::optional<NodeId> node_id_of(const CypherValue& v) {
  if (v.kind() == Kind::Node) return v.as_node().id;
  if (v.kind() == Kind::NodeRef) return v.as_node_ref();
  return std::nullopt;
}

// The relationship and its ends, from either form.
std::optional<CypherEdgeRef> edge_ref_of(const CypherValue& v) {
  if (v.kind() == Kind::EdgeRef) return v.as_edge_ref();
  if (v.kind() == Kind::Edge) {
    const CypherEdge& e = v.as_edge();
    // The full record is not asked for its type id, so 0 fills the slot; the callers read only the
    // source and target of the result.
    return CypherEdgeRef{e.id, core::EdgeTypeId{0}, e.source, e.target};
  }
  return std::nullopt;
}

// The pointer leads into the row and is good only until that entry is changed or removed. A null
// pointer means the name is absent, which differs from a name bound to a null value.
const CypherValue* find(const ValueMap& row, const std::string& name) {
  auto it = row.find(name);
  return it == row.end() ? nullptr : &it->second;
}

// The relationships the pattern bound before this step, under `names`: a
// relationship or the elements of a list of them. Relationships the row
// holds from elsewhere (the enclosing query's row) stay free: uniqueness
// holds within one pattern, not between a subquery and its outer match.
core::graph::IdSet<EdgeId> used_relationships(const ValueMap& row, std::span<const std::string> names) {
  core::graph::IdSet<EdgeId> used;
  for (const std::string& name : names) {
    const CypherValue* value = find(row, name);
    if (value == nullptr) continue;
    if (auto id = edge_id_of(*value)) {
      used.insert(*id);
    } else if (value->kind() == Kind::List) {
      for (const CypherValue& element : value->as_list())
        if (auto element_id = edge_id_of(element)) used.insert(*element_id);
    }
  }
  return used;
}

// Whether a path runs exactly along the relationships of a bound list.
bool same_relationships(const operators::VarLengthMatch& path, const CypherList& bound) {
  // Order counts as well as content: a path over relationships 4, 7 does not match the list [7,
  // 4]. An empty list matches only the path of length 0.
  if (path.relationships.size() != bound.size()) return false;
  for (size_t i = 0; i < bound.size(); ++i) {
    const std::optional<EdgeId> id = edge_id_of(bound[i]);
    if (!id || *id != path.relationships[i].edge) return false;
  }
  return true;
}

CypherValue edge_value(const core::graph::AdjacentEdge& e) {
  return CypherValue(CypherEdgeRef{e.edge, core::EdgeTypeId{e.edge_type}, e.start, e.end});
}

// An empty list of types accepts every relationship; otherwise one exact name is enough.
bool type_matches(const GraphAccess& graph, std::span<const std::string> types, uint32_t type_id) {
  if (types.empty()) return true;
  const std::string_view name = graph.interner().name_of(type_id);
  return std::find(types.begin(), types.end(), name) != types.end();
}

}  // namespace

// An absent variable is a semantic error, while one that holds something other than a node, null
// included, is a type error.
QueryExpected<NodeId> node_of_variable(const ValueMap& row, const std::string& name) {
  const CypherValue* v = find(row, name);
  if (v == nullptr)
    return std::unexpected(QueryError::semantic(fmt::format("variable '{}' not found", name)));
  if (auto id = node_id_of(*v)) return *id;
  return std::unexpected(
      QueryError::type(fmt::format("expected node for variable '{}', got {}", name, v->type_name())));
}

// With the variable already bound this is a test that returns the row once or not at all;
// otherwise it returns one extended copy of the row for each node found.
QueryExpected<Rows> scan_rows(const planner::LogicalPlan::AllNodesScan& scan, const ValueMap& row,
                              const GraphAccess& graph) {
  Rows out;
  if (const CypherValue* bound = find(row, scan.variable)) {
    bool pass = false;
    if (!scan.label) {
      pass = node_id_of(*bound).has_value();
    } else if (bound->kind() == Kind::Node) {
      const auto& labels = bound->as_node().labels;
      pass = std::find(labels.begin(), labels.end(), *scan.label) != labels.end();
    } else if (bound->kind() == Kind::NodeRef) {
      // A node the graph cannot read (deleted) simply does not pass.
      if (auto record = graph.get_node(bound->as_node_ref()))
        for (uint32_t id : (*record)->labels)
          if (graph.interner().name_of(id) == *scan.label) pass = true;
    }
    if (pass) out.push_back(row);
    return out;
  }
  const std::vector<NodeId> ids = scan.label ? graph.nodes_by_label(*scan.label) : graph.all_node_ids();
  out.reserve(ids.size());
  for (NodeId id : ids) {
    // The deadline is checked once per interval, not per node. With an interval of 4 the checks
    // would fall at 3, 7 and 11 finished rows, so a short scan may end without one.
    if (out.size() % operators::kDeadlineInterval == operators::kDeadlineInterval - 1)
      TRY(operators::check_query_deadline());
    ValueMap r = row;
    r.insert_or_assign(scan.variable, CypherValue(id));
    out.push_back(std::move(r));
  }
  return out;
}

QueryExpected<Rows> index_scan_rows(const std::string& variable, const std::string& label,
                                    const std::string& property, ast::ComparisonOperator op,
                                    const ast::Expr& value, const ValueMap& row, const GraphAccess& graph) {
  // Refused before anything is evaluated, and marked Internal because a plan should not contain
  // such a scan.
  if (op == ast::ComparisonOperator::Neq)
    return std::unexpected(QueryError::runtime("internal error: an index scan cannot test <>")
                               .with_kind(QueryError::Kind::Internal));
  // The value is evaluated against an empty row, so it cannot depend on variables of the current
  // one.
  const CypherValue key = TRY(eval::eval_on_map(value, ValueMap(), graph));
  // A comparison with null is never true in Cypher, so a null key gives no nodes and the graph is
  // not asked.
  const std::vector<NodeId> ids =
      key.is_null() ? std::vector<NodeId>{} : eval::nodes_where(graph, label, property, op, key);
  Rows out;
  // For a bound variable the index result only answers whether that node is in it; a bound value
  // that is no node yields no row.
  if (const CypherValue* bound = find(row, variable)) {
    const std::optional<NodeId> id = node_id_of(*bound);
    if (id && std::find(ids.begin(), ids.end(), *id) != ids.end()) out.push_back(row);
    return out;
  }
  out.reserve(ids.size());
  for (NodeId id : ids) {
    if (out.size() % operators::kDeadlineInterval == operators::kDeadlineInterval - 1)
      TRY(operators::check_query_deadline());
    ValueMap r = row;
    r.insert_or_assign(variable, CypherValue(id));
    out.push_back(std::move(r));
  }
  return out;
}

// Runs the input plan with the given row as its starting point, then expands all of its rows
// together.
QueryExpected<Rows> expand_rows(const planner::LogicalPlan& input, const ExpandStep& step,
                                const ValueMap& row, const GraphAccess& graph) {
  return expand_input_rows(TRY(run_plan_rows(input, row, graph)), step, graph);
}

// Extends each input row by one pattern step, either a single relationship or, when a range is
// given, a path of variable length. Relationships the pattern has already used are excluded, and
// ends or relationships the row already binds must agree with what is found. One input row may
// give no output or many.
QueryExpected<Rows> expand_input_rows(const Rows& in, const ExpandStep& step, const GraphAccess& graph) {
  // The names are attached by position, so they must follow the member order of ExpandStep.
  const auto& [from, rel, to, types, bound_rels, range, direction] = step;
  Rows out;
  for (const ValueMap& r : in) {
    TRY(operators::check_query_deadline());
    const NodeId start = TRY(node_of_variable(r, from));
    core::graph::IdSet<EdgeId> used = used_relationships(r, bound_rels);
    std::optional<EdgeId> bound_rel;
    const CypherList* bound_list = nullptr;
    if (const CypherValue* v = find(r, rel)) {
      bound_rel = edge_id_of(*v);
      // The step's own relationship must not count as used: if the row binds it to 7 and 7 stayed
      // in the set, the loop would reject the only relationship that can match.
      if (bound_rel) used.erase(*bound_rel);
      if (v->kind() == Kind::List) bound_list = &v->as_list();
    }
    std::optional<NodeId> target;
    if (const CypherValue* v = find(r, to)) target = node_id_of(*v);

    if (!range) {
      // All types are read here, and the wanted ones are picked by name in the loop below.
      const std::vector<core::graph::AdjacentEdge> entries =
          TRY(graph.adjacent_edges(start, direction, std::nullopt));
      core::graph::IdSet<EdgeId> seen;
      for (const core::graph::AdjacentEdge& e : entries) {
        // A Both read lists a self-loop twice; it is one match.
        if (direction == core::graph::Direction::Both && !seen.insert(e.edge).second) continue;
        if (used.contains(e.edge)) continue;
        if (bound_rel && *bound_rel != e.edge) continue;
        if (!type_matches(graph, types, e.edge_type)) continue;
        if (target && *target != e.neighbor) continue;
        ValueMap extended = r;
        extended.insert_or_assign(rel, edge_value(e));
        extended.insert_or_assign(to, CypherValue(e.neighbor));
        out.push_back(std::move(extended));
      }
      continue;
    }

    // A bound left open takes its default, so *2.. runs from 2 to the default maximum.
    const uint64_t min = range->min.value_or(operators::kDefaultMinHops);
    const uint64_t max = range->max ? uint64_t{*range->max} : operators::kDefaultMaxHops;
    const std::vector<operators::VarLengthMatch> paths =
        TRY(operators::var_length_paths(graph, start, direction, types, min, max));
    for (const operators::VarLengthMatch& path : paths) {
      // One shared relationship rules out the whole path. A path of length 0 has none and always
      // gets past this test.
      if (std::any_of(path.relationships.begin(), path.relationships.end(),
                      [&](const core::graph::AdjacentEdge& e) { return used.contains(e.edge); }))
        continue;
      if (target && *target != path.end) continue;
      // A relationship list the row already binds is matched only as itself.
      if (bound_list && !same_relationships(path, *bound_list)) continue;
      // The list keeps the order of the path, and a path of length 0 binds an empty list.
      CypherList edges;
      edges.reserve(path.relationships.size());
      for (const core::graph::AdjacentEdge& e : path.relationships) edges.push_back(edge_value(e));
      ValueMap extended = r;
      extended.insert_or_assign(rel, CypherValue(std::move(edges)));
      extended.insert_or_assign(to, CypherValue(path.end));
      out.push_back(std::move(extended));
    }
  }
  return out;
}

// Finds the distinct end nodes level by level instead of listing paths, so a node reached in
// several ways gives one row per input row, or one row overall with global_dedup. No relationship
// variable is bound.
QueryExpected<Rows> distinct_expand_rows(const Rows& in, const planner::LogicalPlan::DistinctExpand& expand,
                                         const GraphAccess& graph) {
  const std::optional<std::vector<uint32_t>> type_ids = operators::resolve_type_filter(graph, expand.types);
  const core::graph::EdgeTypeFilter filter = operators::type_filter_of(type_ids);
  std::optional<uint32_t> label;
  if (expand.target_label) label = graph.interner().lookup(*expand.target_label);
  // Only a size to reserve: a graph of 50 nodes reserves 50, and one of a million stops at 10000.
  const size_t hint = static_cast<size_t>(std::min<uint64_t>(graph.node_count(), 10000));

  // Lives across all input rows, unlike the sets inside the loop; with global_dedup the first
  // input row to reach a node keeps it.
  core::graph::IdSet<NodeId> emitted;
  Rows out;
  for (const ValueMap& r : in) {
    const NodeId start = TRY(node_of_variable(r, expand.from));
    core::graph::IdSet<NodeId> frontier{start};
    core::graph::IdSet<NodeId> reached;
    reached.reserve(hint);
    for (uint64_t level = 1; level <= expand.max_hops; ++level) {
      TRY(operators::check_query_deadline());
      core::graph::IdSet<NodeId> next;
      next.reserve(hint);
      for (NodeId id : frontier)
        TRY(graph.for_each_neighbor(id, operators::graph_direction(expand.direction), filter,
                                    [&](NodeId n) { next.insert(n); }));
      // Each level replaces the last, so the frontier holds the nodes at the end of exactly that
      // many steps, and earlier nodes may come back. For a->b->c with both bounds at 2, level 1
      // holds b and is not collected, and level 2 adds c.
      frontier = std::move(next);
      if (level >= expand.min_hops) reached.insert(frontier.begin(), frontier.end());
      // Nothing can be reached from an empty frontier, so the remaining levels would add nothing.
      if (frontier.empty()) break;
    }
    for (NodeId id : reached) {
      // The node is marked before its label is tested, which loses nothing: the label does not
      // depend on the input row, so a node refused once would be refused again.
      if (expand.global_dedup && !emitted.insert(id).second) continue;
      if (label) {
        auto record = graph.get_node(id);
        if (!record || !(*record)->has_label(*label)) continue;
      }
      ValueMap extended = r;
      extended.insert_or_assign(expand.to, CypherValue(id));
      out.push_back(std::move(extended));
    }
  }
  return out;
}

// Builds each path by alternating nodes[i], rels[i] and nodes[i + 1], and stores it in the same
// row. A name the row does not hold goes into the path as null.
Rows bind_path_rows(Rows rows, const planner::LogicalPlan::BindPath& bind) {
  auto value_of = [](const ValueMap& r, const std::string& name) {
    const CypherValue* v = find(r, name);
    return v ? *v : CypherValue();
  };
  for (ValueMap& r : rows) {
    CypherPath path;
    if (!bind.nodes.empty()) path.nodes.push_back(value_of(r, bind.nodes[0]));
    for (size_t i = 0; i < bind.rels.size(); ++i) {
      CypherValue v = value_of(r, bind.rels[i]);
      if (v.kind() == Kind::List) {
        const CypherList& list = v.as_list();
        // Skipping the rest of the turn also skips the next node variable, which would otherwise
        // put the same node into the path twice.
        if (list.empty()) continue;  // a segment of length 0 ends where it starts
        NodeId prev{0};
        if (!path.nodes.empty())
          if (auto id = node_id_of(path.nodes.back())) prev = *id;
        for (size_t k = 0; k < list.size(); ++k) {
          const CypherValue& e = list[k];
          path.edges.push_back(e);
          const std::optional<CypherEdgeRef> ref = edge_ref_of(e);
          if (!ref) continue;
          // Steps to the other end whichever way the relationship points: coming from 1 over 2->1,
          // the source is not 1, so the next node is 2.
          prev = ref->source == prev ? ref->target : ref->source;
          // Only inner nodes are added here, because the node after the segment comes from its own
          // variable below. A list of three relationships adds two nodes.
          if (k + 1 < list.size()) path.nodes.push_back(CypherValue(prev));
        }
      } else {
        path.edges.push_back(std::move(v));
      }
      if (i + 1 < bind.nodes.size()) path.nodes.push_back(value_of(r, bind.nodes[i + 1]));
    }
    r.insert_or_assign(bind.variable, CypherValue(std::move(path)));
  }
  return rows;
}

QueryExpected<Rows> bind_path_endpoints(const planner::LogicalPlan& input, const std::string& rel,
                                        const std::string& from, const std::string& to,
                                        core::graph::Direction direction, const ValueMap* row,
                                        const GraphAccess& graph) {
  // A caller without an enclosing row passes null, and the input then starts from an empty row.
  const ValueMap empty;
  return endpoint_rows(TRY(run_plan_rows(input, row ? *row : empty, graph)), rel, from, to, direction);
}

// Works out the end nodes of relationship lists that are already bound, without reading the graph.
// A row is dropped if its list does not form a chain in the given direction, or if its ends
// disagree with nodes the row already binds.
Rows endpoint_rows(Rows in, const std::string& rel, const std::string& from, const std::string& to,
                   core::graph::Direction direction) {
  Rows out;
  for (ValueMap& r : in) {
    const CypherValue* v = find(r, rel);
    // An empty list has no relationship to read an end from, so such a row is dropped, as is one
    // whose value is missing or no list.
    if (v == nullptr || v->kind() != Kind::List || v->as_list().empty()) continue;
    std::optional<NodeId> start, end;
    bool chained = true;
    for (const CypherValue& element : v->as_list()) {
      const std::optional<CypherEdgeRef> e = edge_ref_of(element);
      if (!e) {
        chained = false;
        break;
      }
      // The first relationship fixes the start; each later one only has to connect to the current
      // end and move it on.
      if (!start) {
        const bool incoming = direction == core::graph::Direction::Incoming;
        start = incoming ? e->target : e->source;
        end = incoming ? e->source : e->target;
        continue;
      }
      // Outgoing, 1->2 then 2->3 gives start 1 and end 3. Incoming, 2->1 then 3->2 also gives
      // start 1 and end 3, since each target must be the current end.
      switch (direction) {
        case core::graph::Direction::Outgoing:
          chained = e->source == *end;
          end = e->target;
          break;
        case core::graph::Direction::Incoming:
          chained = e->target == *end;
          end = e->source;
          break;
        case core::graph::Direction::Both:
          if (e->source == *end)
            end = e->target;
          else if (e->target == *end)
            end = e->source;
          else
            chained = false;
          break;
      }
      // The breaks above leave only the switch, so a broken chain has to end the loop here.
      if (!chained) break;
    }
    if (!chained) continue;
    // Both ends hold a value from here on, because the list was not empty and its first element
    // set them.
    if (const CypherValue* f = find(r, from))
      if (auto id = node_id_of(*f); id && *id != *start) continue;
    if (const CypherValue* t = find(r, to))
      if (auto id = node_id_of(*t); id && *id != *end) continue;
    r.insert_or_assign(from, CypherValue(*start));
    r.insert_or_assign(to, CypherValue(*end));
    // The input rows are owned by this function, so a row that passes is moved out instead of
    // copied.
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace cypher::row_interpreter

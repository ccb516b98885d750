/*
 * Fills a path cell from the node and relationship cells of each row, or goes the other way and
 * derives two end nodes from a relationship list. The path side looks up its slots once, then
 * gives each row either a compact one-hop cell or a path built by assemble. The endpoint side
 * takes the ends from chain_ends and lets endpoint_matches compare them with what the row already
 * binds. Both operators do this for their whole input on the first pull and afterwards only move
 * finished rows out.
 */
#include "cypher/operators/bind/bind_path.h"

#include "core/util/try.h"
#include "cypher/operators/expand_support.h"
#include "cypher/operators/scan/id_list_scan.h"

namespace cypher::operators::bind {

namespace {

using core::NodeId;

std::optional<NodeId> node_of(const CypherValue& v) {
  if (v.kind() == CypherValue::Kind::NodeRef) return v.as_node_ref();
  if (v.kind() == CypherValue::Kind::Node) return v.as_node().id;
  return std::nullopt;
}

struct Ends {
  NodeId source;
  NodeId target;
};

std::optional<Ends> ends_of(const CypherValue& v) {
  if (v.kind() == CypherValue::Kind::EdgeRef) return Ends{v.as_edge_ref().source, v.as_edge_ref().target};
  if (v.kind() == CypherValue::Kind::Edge) return Ends{v.as_edge().source, v.as_edge().target};
  return std::nullopt;
}

std::optional<size_t> slot(const operators::ExecContext& ctx, std::string_view name) {
  return ctx.slot_of(name);
}

// Builds the path from left to right: the first node, then for each relationship cell its
// relationships and the node after them. A node variable without a slot is left out, while a
// relationship variable without one still puts an empty value into the path.
CypherValue assemble(const frame::Frame& row, const std::vector<std::optional<size_t>>& node_slots,
                     const std::vector<std::optional<size_t>>& rel_slots) {
  CypherList nodes;
  CypherList rels;
  if (!node_slots.empty() && node_slots[0]) nodes.push_back(row[*node_slots[0]].to_value());
  for (size_t i = 0; i < rel_slots.size(); ++i) {
    CypherValue value = rel_slots[i] ? row[*rel_slots[i]].to_value() : CypherValue();
    bool zero_length = false;
    if (value.kind() == CypherValue::Kind::List) {
      const CypherList& list = value.as_list();
      zero_length = list.empty();
      NodeId prev{0};
      if (!nodes.empty())
        if (std::optional<NodeId> id = node_of(nodes.back())) prev = *id;
      for (size_t j = 0; j < list.size(); ++j) {
        rels.push_back(list[j]);
        const std::optional<Ends> ends = ends_of(list[j]);
        if (!ends) continue;
        // The next node is the end across from prev, whichever way the relationship points; on a
        // loop it is prev again. From node 1, the list [1->2, 3->2] leads to 2 and then to 3.
        const NodeId other = ends->source != prev ? ends->source : ends->target;
        // Only inner nodes are added here, 2 in that example. The last node comes from its own
        // cell below, which may hold a full node where the walk knows just an id.
        if (j + 1 < list.size()) nodes.push_back(CypherValue(other));
        prev = other;
      }
    } else {
      rels.push_back(std::move(value));
    }
    // A zero-length element ends on the node it began at, which the path already holds; adding the
    // end cell would repeat it.
    if (!zero_length && i + 1 < node_slots.size() && node_slots[i + 1])
      nodes.push_back(row[*node_slots[i + 1]].to_value());
  }
  return CypherValue(CypherPath{std::move(nodes), std::move(rels)});
}

}  // namespace

std::vector<frame::Frame> bind_path_rows(std::vector<frame::Frame> rows, std::string_view path,
                                         std::span<const std::string> nodes,
                                         std::span<const std::string> rels,
                                         const operators::ExecContext& ctx) {
  const size_t path_slot = scan::required_slot(ctx, path);
  std::vector<std::optional<size_t>> node_slots;
  for (const std::string& name : nodes) node_slots.push_back(slot(ctx, name));
  std::vector<std::optional<size_t>> rel_slots;
  for (const std::string& name : rels) rel_slots.push_back(slot(ctx, name));
  // The slots are the same for every row, so they are tested once; the kinds of the cells can
  // differ and are tested per row.
  const bool one_hop =
      node_slots.size() == 2 && rel_slots.size() == 1 && node_slots[0] && node_slots[1] && rel_slots[0];
  for (frame::Frame& row : rows) {
    if (one_hop) {
      const frame::FrameValue& first = row[*node_slots[0]];
      const frame::FrameValue& second = row[*node_slots[1]];
      const frame::FrameValue& rel = row[*rel_slots[0]];
      if (first.kind() == frame::FrameValue::Kind::NodeRef &&
          second.kind() == frame::FrameValue::Kind::NodeRef &&
          rel.kind() == frame::FrameValue::Kind::EdgeRef) {
        const CypherEdgeRef edge = rel.as_edge_ref();
        // The last field tells whether the relationship is walked from its source: with first node
        // 5, an edge 5->8 gives true and 8->5 gives false.
        row[path_slot] = frame::FrameValue::one_hop_path(
            frame::OneHopPath{first.as_node_ref(), second.as_node_ref(), edge.id, edge.edge_type_id,
                              edge.source == first.as_node_ref()});
        continue;
      }
    }
    row[path_slot] = frame::FrameValue::from_value(assemble(row, node_slots, rel_slots));
  }
  return rows;
}

operators::PullResult BindPath::next(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  if (!rows_) {
    std::vector<frame::Frame> input = TRY(input_.drain(graph, ctx));
    rows_ = bind_path_rows(std::move(input), node_.variable, node_.nodes, node_.rels, ctx);
  }
  if (position_ >= rows_->size()) return std::nullopt;
  return std::move((*rows_)[position_++]);
}

namespace {

// The first and last node of `rels` when it is a chain in `direction`.
std::optional<std::pair<NodeId, NodeId>> chain_ends(const CypherValue& rels, ast::Direction direction) {
  // An empty list has no ends to give, so the caller drops zero-length rows.
  if (rels.kind() != CypherValue::Kind::List || rels.as_list().empty()) return std::nullopt;
  std::optional<NodeId> start;
  NodeId end{0};
  for (const CypherValue& rel : rels.as_list()) {
    const std::optional<Ends> ends = ends_of(rel);
    if (!ends) return std::nullopt;
    if (!start) {
      // The first relationship sets both ends; each later one must attach at `end` and moves it
      // on. For Incoming, [2->1, 3->2] starts at 1 and ends at 2, then 3, while [1->2, 2->3] fails
      // because the second target, 3, is not 1.
      start = direction == ast::Direction::Incoming ? ends->target : ends->source;
      end = direction == ast::Direction::Incoming ? ends->source : ends->target;
      continue;
    }
    switch (direction) {
      case ast::Direction::Outgoing:
        if (ends->source != end) return std::nullopt;
        end = ends->target;
        break;
      case ast::Direction::Incoming:
        if (ends->target != end) return std::nullopt;
        end = ends->source;
        break;
      case ast::Direction::Both:
        if (ends->source == end)
          end = ends->target;
        else if (ends->target == end)
          end = ends->source;
        else
          return std::nullopt;
        break;
    }
  }
  return std::pair{*start, end};
}

// A Node or NodeRef in the cell must be `id`; anything else is not compared.
bool endpoint_matches(const frame::FrameValue& cell, NodeId id) {
  const std::optional<NodeId> bound = operators::node_id_in(cell);
  return !bound || *bound == id;
}

}  // namespace

operators::PullResult BindPathEndpoints::next(core::graph::GraphAccess& graph,
                                              const operators::ExecContext& ctx) {
  if (!rows_) {
    std::vector<frame::Frame> input = TRY(input_.drain(graph, ctx));
    const std::optional<size_t> rel = ctx.slot_of(node_.rel);
    const size_t from = scan::required_slot(ctx, node_.from);
    const size_t to = scan::required_slot(ctx, node_.to);
    std::vector<frame::Frame> kept;
    for (frame::Frame& row : input) {
      // Without a slot for the list no row can be tested, so none is kept; the input has been
      // drained all the same.
      if (!rel) break;
      const std::optional<std::pair<NodeId, NodeId>> ends = chain_ends(row[*rel].to_value(), node_.direction);
      if (!ends || !endpoint_matches(row[from], ends->first) || !endpoint_matches(row[to], ends->second))
        continue;
      // Written only after both tests have passed, since the tests read these same cells.
      row[from] = frame::FrameValue::from_value(CypherValue(ends->first));
      row[to] = frame::FrameValue::from_value(CypherValue(ends->second));
      kept.push_back(std::move(row));
    }
    rows_ = std::move(kept);
  }
  if (position_ >= rows_->size()) return std::nullopt;
  return std::move((*rows_)[position_++]);
}

}  // namespace cypher::operators::bind

/*
 * Answers each input row with at most one output row, built around the path whose weights sum to
 * the least. For two different endpoint nodes, dijkstra spreads out from the start, taking the
 * cheapest entry from MinHeap and reading weights through weight_of, and returns the edges in
 * travel order with their total. path_row then makes the output row from them and the cost is
 * written into its slot. The operator keeps the finished rows and gives out one per pull.
 */
#include "cypher/operators/path/weighted_shortest_path.h"

#include <fmt/format.h>
#include <cmath>

#include "core/format/float_text.h"
#include "core/graph/id_hash.h"
#include "core/util/try.h"
#include "cypher/frame/deadline_meter.h"
#include "cypher/operators/expand_support.h"
#include "cypher/operators/path/shortest_path.h"
#include "cypher/operators/scan/id_list_scan.h"

namespace cypher::operators::path {

namespace {

using core::EdgeId;
using core::NodeId;
using core::graph::Direction;
using core::graph::GraphAccess;

struct HeapEntry {
  double cost;
  NodeId node;
};

// The IEEE total order on the cost, then the node id.
bool before(const HeapEntry& a, const HeapEntry& b) {
  if (const auto c = std::strong_order(a.cost, b.cost); c != 0) return c < 0;
  return a.node.value < b.node.value;
}

// A binary min-heap of entries.
class MinHeap {
 public:
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  void push(HeapEntry e) {
    entries_.push_back(e);
    for (size_t i = entries_.size() - 1; i > 0;) {
      // The children of entry i sit at 2i + 1 and 2i + 2, so entries 11 and 12 both lead back to
      // 5.
      const size_t parent = (i - 1) / 2;
      if (!before(entries_[i], entries_[parent])) break;
      std::swap(entries_[i], entries_[parent]);
      i = parent;
    }
  }
  // Needs a non-empty heap. The last entry takes the place of the root, then sinks below its
  // smaller child until neither child comes before it.
  HeapEntry pop() {
    const HeapEntry top = entries_.front();
    entries_.front() = entries_.back();
    entries_.pop_back();
    for (size_t i = 0;;) {
      const size_t l = 2 * i + 1;
      const size_t r = l + 1;
      size_t smallest = i;
      if (l < entries_.size() && before(entries_[l], entries_[smallest])) smallest = l;
      if (r < entries_.size() && before(entries_[r], entries_[smallest])) smallest = r;
      if (smallest == i) break;
      std::swap(entries_[i], entries_[smallest]);
      i = smallest;
    }
    return top;
  }

 private:
  std::vector<HeapEntry> entries_;
};

// The weight of a relationship: none without the property.
QueryExpected<std::optional<double>> weight_of(const GraphAccess& graph, EdgeId id, std::string_view key) {
  const std::optional<core::PropertyValue> value = TRY(graph.edge_property(id, key));
  if (!value) return std::nullopt;
  double w = 0;
  if (const auto* i = value->get_if<int64_t>())
    w = static_cast<double>(*i);
  else if (const auto* f = value->get_if<double>())
    w = *f;
  else
    return std::unexpected(QueryError::type(fmt::format("Weight property '{}' must be numeric", key)));
  // Tested before finiteness, so -inf is reported as negative, while NaN compares false here and
  // falls through to the check below.
  if (w < 0)
    return std::unexpected(
        QueryError::semantic(fmt::format("Negative edge weight {} on property '{}'", weight_text(w), key)));
  // A NaN or infinite weight would make every cost through it meaningless.
  if (!std::isfinite(w))
    return std::unexpected(QueryError::type(fmt::format("Weight property '{}' must be numeric", key)));
  return w;
}

struct Found {
  RelationshipPath path;
  double cost;
};

// Relies on weight_of refusing negative weights: costs never shrink along a path, so the first
// time a node is popped its cost is final. A cheaper route pushes another entry instead of
// changing the old one, so a node can be in the heap more than once.
QueryExpected<std::optional<Found>> dijkstra(const GraphAccess& graph, NodeId s, NodeId e,
                                             Direction direction, core::graph::EdgeTypeFilter filter,
                                             std::string_view key, frame::DeadlineMeter& meter) {
  // The last step of the cheapest route known to a node. The start never gets one, since no cost
  // is below its 0, and that is what ends the walk back from the end node.
  struct Parent {
    EdgeId edge;
    NodeId node;
  };
  MinHeap heap;
  core::graph::IdMap<uint64_t, double> distance;
  core::graph::IdMap<uint64_t, Parent> parents;
  heap.push({0.0, s});
  distance[s.value] = 0.0;
  while (!heap.empty()) {
    TRY(meter.step());
    const HeapEntry top = heap.pop();
    // Decided when the end is popped, not when it is first reached: a direct edge of 10 may be
    // pushed first, yet a detour of 3 + 4 = 7 leaves the heap before it.
    if (top.node == e) {
      RelationshipPath path;
      for (auto it = parents.find(e.value); it != parents.end(); it = parents.find(it->second.node.value))
        path.push_back(it->second.edge);
      std::reverse(path.begin(), path.end());
      return Found{std::move(path), top.cost};
    }
    // Skips an entry outdated by a cheaper one: a node pushed at 5 and later at 3 is expanded at
    // 3, and the 5 is dropped here.
    if (top.cost > distance[top.node.value]) continue;
    const std::vector<std::pair<EdgeId, NodeId>> pairs =
        TRY(graph.edge_neighbor_pairs(top.node, direction, filter));
    for (const auto& [r, v] : pairs) {
      // Edges count as steps too, so a node with many relationships does not pass as a single
      // step.
      TRY(meter.step());
      const std::optional<double> w = TRY(weight_of(graph, r, key));
      if (!w) continue;
      const double n = *w + top.cost;
      auto d = distance.find(v.value);
      // Only a strictly lower cost replaces a known one, so among equal routes the first found
      // keeps its parent.
      if (std::isnan(n) || (d != distance.end() && d->second <= n)) continue;
      distance[v.value] = n;
      parents[v.value] = Parent{r, top.node};
      heap.push({n, v});
    }
  }
  return std::nullopt;
}

}  // namespace

std::string weight_text(double w) {
  if (std::isinf(w)) return w < 0 ? "-inf" : "inf";
  if (std::isnan(w)) return "NaN";
  if (w == 0) return std::signbit(w) ? "-0" : "0";
  // Infinities, NaN and zeros have returned by now. A whole number loses its ".0", so "-2.0"
  // becomes "-2", while "-0.5" stays as it is.
  std::string text = core::format::layout_plain(core::format::shortest_decimal(w));
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

QueryExpected<std::vector<frame::Frame>> weighted_shortest_path_rows(
    const planner::LogicalPlan::WeightedShortestPath& node, const std::vector<frame::Frame>& input,
    const GraphAccess& graph, const operators::ExecContext& ctx) {
  const size_t from = scan::required_slot(ctx, node.from);
  const size_t to = scan::required_slot(ctx, node.to);
  const std::optional<size_t> rel_slot = optional_slot(ctx, node.rel_variable);
  const std::optional<size_t> path_slot = optional_slot(ctx, node.path_variable);
  const std::optional<size_t> cost_slot = optional_slot(ctx, node.cost_variable);
  const Direction direction = operators::graph_direction(node.direction);
  const std::optional<std::vector<uint32_t>> types = operators::resolve_type_filter(graph, node.types);
  std::vector<frame::Frame> out;
  // One meter for every row's search: each may be short, their sum not.
  frame::DeadlineMeter meter;
  for (const frame::Frame& row : input) {
    TRY(meter.step());
    const std::optional<NodeId> s = operators::node_id_in(row[from]);
    const std::optional<NodeId> e = operators::node_id_in(row[to]);
    if (!s || !e) continue;
    std::optional<Found> found;
    // The same node at both ends gives an empty path of cost 0 without reading any weight, so an
    // invalid weight nearby cannot fail such a row.
    if (*s == *e) {
      found = Found{{}, 0.0};
    } else {
      found = TRY(dijkstra(graph, *s, *e, direction, operators::type_filter_of(types), node.weight, meter));
    }
    if (!found) continue;
    frame::Frame result = TRY(path_row(row, from, found->path, direction, rel_slot, path_slot, graph));
    if (cost_slot) result[*cost_slot] = frame::FrameValue::from_value(CypherValue(found->cost));
    out.push_back(std::move(result));
  }
  return out;
}

operators::PullResult WeightedShortestPath::next(core::graph::GraphAccess& graph,
                                                 const operators::ExecContext& ctx) {
  if (!rows_) {
    const std::vector<frame::Frame> input = TRY(input_.drain(graph, ctx));
    rows_ = TRY(weighted_shortest_path_rows(node_, input, graph, ctx));
  }
  if (position_ >= rows_->size()) return std::nullopt;
  // The row is moved out, which is fine because the position only goes forward and no row is read
  // twice.
  return std::move((*rows_)[position_++]);
}

}  // namespace cypher::operators::path

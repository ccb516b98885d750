/*
 * Extends each input row with the shortest relationship paths between two of its nodes, giving one
 * output row per path. The first pull of ShortestPath drains the input and computes all the rows;
 * pulls then hand them out one at a time. For each row, shortest_path_rows picks a search: a
 * two-sided one when any single shortest path will do, or a level search that records every
 * shortest way to a node. The level search turns its parent lists into paths, or falls back to a
 * depth-first search when the end lies nearer than the lower bound. All searches count steps on a
 * deadline meter and charge their tables or paths to the memory budget.
 */
#include "cypher/operators/path/shortest_path.h"

#include <algorithm>

#include "core/graph/id_hash.h"
#include "core/util/try.h"
#include "cypher/frame/deadline_meter.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/expand_support.h"
#include "cypher/operators/scan/id_list_scan.h"

namespace cypher::operators::path {

namespace {

using core::EdgeId;
using core::NodeId;
using core::graph::Direction;
using core::graph::EdgeTypeFilter;
using core::graph::GraphAccess;

// The searches count their steps on one meter for all the rows of an
// operator: each search of many may be short, their sum is not.
using DeadlineTicker = frame::DeadlineMeter;

// The step by which a search reached a node: the relationship taken and the neighbour one step
// nearer to the root of that search. Following `node` repeatedly therefore leads back to the root.
struct Parent {
  EdgeId edge;
  NodeId node;
};

// What a search holds is charged to the query's budget: a flat table's
// slots with their control bytes, each block (a path, a parent list) with
// the allocator's header. The total is kept as it changes and charged once
// per kChargeInterval changes and at the end.
constexpr uint64_t kChargeInterval = 4096;
constexpr uint64_t kBlockOverhead = 16;

template <class Table>
uint64_t table_bytes(const Table& table) {
  return table.bucket_count() * (sizeof(typename Table::value_type) + 1);
}

uint64_t path_bytes(const RelationshipPath& path) {
  return sizeof(RelationshipPath) + path.capacity() * sizeof(EdgeId) + kBlockOverhead;
}

// Keeps a running byte total and passes the whole total, not the difference, to the charge.
// Between flushes the charge lags behind by up to 4095 additions, so a search must call flush()
// before it returns its paths.
class Holding {
 public:
  explicit Holding(frame::BudgetCharge& charge) : charge_(charge) {}
  [[nodiscard]] QueryExpected<void> add(uint64_t bytes) {
    bytes_ += bytes;
    return ++changes_ % kChargeInterval == 0 ? flush() : QueryExpected<void>();
  }
  // The first entry of each search stack is never added but is removed when popped; the clamp
  // keeps that from wrapping the unsigned total below zero.
  void remove(uint64_t bytes) { bytes_ -= std::min(bytes, bytes_); }
  [[nodiscard]] QueryExpected<void> flush() { return charge_.hold(bytes_); }

 private:
  frame::BudgetCharge& charge_;
  uint64_t bytes_ = 0;
  uint64_t changes_ = 0;
};

// Joins the two halves at the meeting node. Forward parents lead from the meeting back to the
// start, so that half is collected in reverse and turned round; backward parents already run
// towards the end. With start -r1- B -r2- meeting -r3- end, the first loop gives r2, r1, the
// reversal r1, r2, and the second loop adds r3. Both walks stop at a root because a root has no
// parent entry.
RelationshipPath trace_parents(const core::graph::IdMap<uint64_t, Parent>& forward,
                               const core::graph::IdMap<uint64_t, Parent>& backward, NodeId meeting) {
  RelationshipPath path;
  for (auto it = forward.find(meeting.value); it != forward.end(); it = forward.find(it->second.node.value))
    path.push_back(it->second.edge);
  std::reverse(path.begin(), path.end());
  for (auto it = backward.find(meeting.value); it != backward.end();
       it = backward.find(it->second.node.value))
    path.push_back(it->second.edge);
  return path;
}

// Every path of exactly the shortest length from `start` to `node` through
// the parent lists, without recursion: a stack of partial paths from the
// end backwards.
QueryExpected<std::vector<RelationshipPath>> enumerate_parent_paths(
    const core::graph::IdMap<uint64_t, std::vector<Parent>>& parents, NodeId start, NodeId node,
    DeadlineTicker& ticker, frame::BudgetCharge& charge) {
  std::vector<RelationshipPath> out;
  Holding held(charge);
  struct Partial {
    NodeId at;
    RelationshipPath reversed;  // relationships from `at` to the end
  };
  // The walk starts at the end node and ends at `start`. It terminates because every parent lies
  // one level nearer to the start than its child.
  std::vector<Partial> stack = {{node, {}}};
  while (!stack.empty()) {
    TRY(ticker.step());
    Partial p = std::move(stack.back());
    stack.pop_back();
    // A popped path leaves the stack, so its bytes come off here; a finished path is added again
    // as part of the result.
    held.remove(path_bytes(p.reversed));
    if (p.at == start) {
      std::reverse(p.reversed.begin(), p.reversed.end());
      TRY(held.add(path_bytes(p.reversed) + sizeof(RelationshipPath)));  // with out's spare room
      out.push_back(std::move(p.reversed));
      continue;
    }
    auto it = parents.find(p.at.value);
    if (it == parents.end()) continue;
    // Pushed last first, so the first parent's paths come out first.
    for (size_t i = it->second.size(); i-- > 0;) {
      // Each parent gets its own copy of the partial path, since paths that share a tail differ
      // from here on.
      Partial next{it->second[i].node, p.reversed};
      next.reversed.push_back(it->second[i].edge);
      TRY(held.add(path_bytes(next.reversed)));
      stack.push_back(std::move(next));
    }
  }
  TRY(held.flush());
  return out;
}

// The shortest paths of at least `min_hops` relationships from `start` to
// `end`, none used twice, for nodes that are closer than that: a depth-first
// search over paths of `min_hops` to `max_hops` relationships. Only the
// shortest found are kept; the first one comes first.
QueryExpected<std::vector<RelationshipPath>> shortest_long_paths(const GraphAccess& graph, NodeId start,
                                                                 NodeId end, Direction direction,
                                                                 EdgeTypeFilter filter, uint64_t min_hops,
                                                                 uint64_t max_hops, DeadlineTicker& ticker,
                                                                 frame::BudgetCharge& charge) {
  std::vector<RelationshipPath> best;
  uint64_t best_bytes = 0;
  Holding held(charge);
  // The longest length still of interest. It starts at max_hops and drops to the length of the
  // best path found, which also prunes the rest of the search.
  uint64_t limit = max_hops;
  struct Partial {
    NodeId at;
    RelationshipPath edges;
  };
  std::vector<Partial> stack = {{start, {}}};
  while (!stack.empty()) {
    TRY(ticker.step());
    Partial p = std::move(stack.back());
    stack.pop_back();
    held.remove(path_bytes(p.edges));
    if (p.edges.size() >= min_hops && p.at == end) {
      // With max_hops 5, a first hit of length 4 sets the limit to 4. A later hit of length 3
      // discards it and sets the limit to 3, and further hits of length 3 are appended.
      if (p.edges.size() < limit || best.empty()) {
        if (p.edges.size() < limit) {
          best.clear();
          held.remove(std::exchange(best_bytes, 0));
        }
        limit = p.edges.size();
      }
      if (p.edges.size() == limit) {
        best.push_back(p.edges);
        best_bytes += path_bytes(best.back()) + sizeof(RelationshipPath);
        TRY(held.add(path_bytes(best.back()) + sizeof(RelationshipPath)));
      }
    }
    // A path at the limit can only grow longer than the best. A path that reaches `end` with fewer
    // than min_hops relationships is not stopped here and may pass through `end` and return to it
    // later.
    if (p.edges.size() >= limit) continue;
    std::vector<std::pair<EdgeId, NodeId>> pairs = TRY(graph.edge_neighbor_pairs(p.at, direction, filter));
    // A loop is listed from both sides; a path takes it once.
    if (direction == Direction::Both) {
      core::graph::IdSet<uint64_t> seen;
      std::erase_if(pairs, [&](const auto& pair) { return !seen.insert(pair.first.value).second; });
    }
    for (size_t i = pairs.size(); i-- > 0;) {
      // Relationships may not repeat but nodes may, so the check looks at the edges on this path
      // and keeps no set of visited nodes. Without it the search could go back and forth over one
      // relationship to fill up min_hops.
      if (std::find(p.edges.begin(), p.edges.end(), pairs[i].first) != p.edges.end()) continue;
      Partial next{pairs[i].second, p.edges};
      next.edges.push_back(pairs[i].first);
      TRY(held.add(path_bytes(next.edges)));
      stack.push_back(std::move(next));
    }
  }
  TRY(held.flush());
  return best;
}

// Breadth-first search from `start` that keeps, for each node, every relationship by which it is
// reached at its smallest depth. It completes the level on which `end` first appears, so the
// parent lists then describe all the shortest paths. An empty result means that no path was found
// within max_hops.
QueryExpected<std::vector<RelationshipPath>> level_search(const GraphAccess& graph, NodeId start, NodeId end,
                                                          Direction direction, EdgeTypeFilter filter,
                                                          uint64_t min_hops, uint64_t max_hops,
                                                          DeadlineTicker& ticker,
                                                          frame::BudgetCharge& charge) {
  // Zero relationships connect a node to itself, so the answer is one path without edges, as
  // opposed to no path at all.
  if (start == end && min_hops == 0) return std::vector<RelationshipPath>{RelationshipPath{}};
  if (max_hops == 0) return std::vector<RelationshipPath>{};
  core::graph::IdMap<uint64_t, uint64_t> depth;
  core::graph::IdMap<uint64_t, std::vector<Parent>> parents;
  uint64_t parent_list_bytes = 0;
  frame::BudgetCharge tables;
  depth[start.value] = 0;
  std::vector<NodeId> frontier = {start};
  std::vector<NodeId> next;
  // Sums the current size of everything the level search holds. It runs every kChargeInterval
  // relationships and once more after the search, since a small search never reaches the interval.
  const auto charge_tables = [&] {
    return tables.hold(table_bytes(depth) + table_bytes(parents) + parent_list_bytes +
                       (frontier.capacity() + next.capacity()) * sizeof(NodeId));
  };
  bool found = false;
  uint64_t level = 0;
  uint64_t visited = 0;
  for (;; ++level) {
    next.clear();
    for (NodeId u : frontier) {
      const std::vector<std::pair<EdgeId, NodeId>> pairs =
          TRY(graph.edge_neighbor_pairs(u, direction, filter));
      for (const auto& [r, v] : pairs) {
        TRY(ticker.step());
        if (++visited % kChargeInterval == 0) TRY(charge_tables());
        auto d = depth.find(v.value);
        // Skips nodes settled on this level or an earlier one, loops included. A node first seen
        // on this level has depth level + 1 and passes, so it collects more parents: if A leads to
        // B and C, and both lead to D, then D is listed under B and under C and gives two paths.
        // Parallel relationships likewise get an entry each.
        if (d != depth.end() && d->second <= level) continue;
        std::vector<Parent>& list = parents[v.value];
        const size_t capacity = list.capacity();
        list.push_back(Parent{r, u});
        // Counts only the growth of the list's storage, plus the block overhead when the list
        // allocates for the first time.
        parent_list_bytes +=
            (list.capacity() - capacity) * sizeof(Parent) + (capacity == 0 ? kBlockOverhead : 0);
        // `d` was looked up before the parent was added and is still valid, because only `parents`
        // has changed since.
        if (d == depth.end()) {
          depth.emplace(v.value, level + 1);
          // The end is not expanded further, but the level goes on, as other frontier nodes may be
          // further parents of it.
          if (v == end)
            found = true;
          else
            next.push_back(v);
        }
      }
    }
    frontier.swap(next);
    // Nodes found in this round are level + 1 relationships away, so with max_hops 1 only the
    // start is expanded.
    if (found || frontier.empty() || level + 1 >= max_hops) break;
  }
  if (!found) return std::vector<RelationshipPath>{};
  TRY(charge_tables());
  // level + 1 is the distance to the end. With min_hops 3 and the end one step away, the paths
  // recorded here are too short to count.
  if (level + 1 < min_hops) {
    // Closer than the lower bound: a longer path may still qualify, but
    // only one that uses no relationship twice, which a level search over
    // nodes cannot tell.
    return shortest_long_paths(graph, start, end, direction, filter, min_hops, max_hops, ticker, charge);
  }
  return enumerate_parent_paths(parents, start, end, ticker, charge);
}

// Finds one shortest path by growing a search from each end until they touch, which usually visits
// far fewer nodes than searching from one side. Each round extends one side by one relationship,
// so max_hops rounds bound the length of the path. Once either frontier is empty, that side has
// nothing left to reach and the answer is none.
QueryExpected<std::optional<RelationshipPath>> meet_in_the_middle(const GraphAccess& graph, NodeId start,
                                                                  NodeId end, Direction direction,
                                                                  EdgeTypeFilter filter, uint64_t max_hops,
                                                                  DeadlineTicker& ticker) {
  // `visited` holds the root and the nodes of completed levels; `parents` also holds those of the
  // level in progress but not the root. A node is new to the side only if it is in neither.
  struct Side {
    std::vector<NodeId> frontier;
    core::graph::IdSet<uint64_t> visited;
    core::graph::IdMap<uint64_t, Parent> parents;
    Direction direction;
  };
  Side forward{{start}, {start.value}, {}, direction};
  // The end's side walks relationships against the direction asked for, so that its half of the
  // path, read from the meeting to the end, runs the right way.
  Side backward{{end}, {end.value}, {}, operators::opposite(direction)};
  std::vector<NodeId> next;
  frame::BudgetCharge tables;
  const auto charge_tables = [&] {
    uint64_t bytes = next.capacity() * sizeof(NodeId);
    for (const Side* s : {&forward, &backward})
      bytes += s->frontier.capacity() * sizeof(NodeId) + table_bytes(s->visited) + table_bytes(s->parents);
    return tables.hold(bytes);
  };
  uint64_t visited = 0;
  for (uint64_t level = 0; level < max_hops && !forward.frontier.empty() && !backward.frontier.empty();
       ++level) {
    // Growing the smaller frontier keeps the number of relationships examined low; a tie goes to
    // the forward side.
    const bool expand_forward = forward.frontier.size() <= backward.frontier.size();
    Side& side = expand_forward ? forward : backward;
    const Side& other = expand_forward ? backward : forward;
    next.clear();
    // The meeting of this level with the fewest relationships to the other
    // root: the first one found need not be the closest.
    std::optional<NodeId> meeting;
    uint64_t meeting_cost = UINT64_MAX;
    // Counts the steps from v back to the other side's root by walking its parents; the root
    // itself gives 0.
    auto other_depth = [&](NodeId v) {
      uint64_t d = 0;
      for (auto it = other.parents.find(v.value); it != other.parents.end();
           it = other.parents.find(it->second.node.value))
        ++d;
      return d;
    };
    for (NodeId u : side.frontier) {
      const std::vector<std::pair<EdgeId, NodeId>> pairs =
          TRY(graph.edge_neighbor_pairs(u, side.direction, filter));
      for (const auto& [r, v] : pairs) {
        TRY(ticker.step());
        if (++visited % kChargeInterval == 0) TRY(charge_tables());
        if (side.visited.contains(v.value) || side.parents.contains(v.value)) continue;
        side.parents.emplace(v.value, Parent{r, u});
        if (other.visited.contains(v.value)) {
          const uint64_t cost = other_depth(v);
          // All meetings of a level are equally far from this side's root, so the distance to the
          // other root alone decides. If one costs 2 and a later one 1, the later one wins.
          if (cost < meeting_cost) {
            meeting = v;
            meeting_cost = cost;
          }
        } else {
          next.push_back(v);
        }
      }
    }
    // Decided after the whole level has been scanned; returning at the first meeting could give a
    // path that is too long.
    if (meeting) return trace_parents(forward.parents, backward.parents, *meeting);
    for (NodeId v : next) side.visited.insert(v.value);
    side.frontier.swap(next);
  }
  return std::nullopt;
}

}  // namespace

QueryExpected<std::vector<RelationshipPath>> collect_all_shortest_paths(
    const GraphAccess& graph, NodeId start, NodeId end, Direction direction, EdgeTypeFilter filter,
    uint64_t min_hops, uint64_t max_hops) {
  DeadlineTicker ticker;
  frame::BudgetCharge charge;
  return level_search(graph, start, end, direction, filter, min_hops, max_hops, ticker, charge);
}

QueryExpected<std::optional<RelationshipPath>> bidirectional_shortest_path(const GraphAccess& graph,
                                                                           NodeId start, NodeId end,
                                                                           Direction direction,
                                                                           EdgeTypeFilter filter,
                                                                           uint64_t max_hops) {
  DeadlineTicker ticker;
  return meet_in_the_middle(graph, start, end, direction, filter, max_hops, ticker);
}

// None when the query gives no name or the name has no slot; path_row then leaves that output out.
std::optional<size_t> optional_slot(const operators::ExecContext& ctx,
                                    const std::optional<std::string>& name) {
  return name ? ctx.slot_of(*name) : std::nullopt;
}

// Copies the input row and fills in the relationship list and the path. The start slot must hold a
// node, as its id is read without a check; shortest_path_rows skips other rows beforehand. An
// empty path gives one node and no relationships, and each edge adds one of both.
QueryExpected<frame::Frame> path_row(const frame::Frame& row, size_t start_slot, const RelationshipPath& path,
                                     Direction direction, std::optional<size_t> rel_slot,
                                     std::optional<size_t> path_slot, const GraphAccess& graph) {
  frame::Frame out = row.clone();
  CypherList nodes = {row[start_slot].to_value()};
  CypherList rels;
  NodeId current = *operators::node_id_in(row[start_slot]);
  for (EdgeId id : path) {
    const core::graph::EdgeRecordRef edge = TRY(graph.get_edge(id));
    rels.push_back(
        CypherValue(CypherEdgeRef{id, core::EdgeTypeId{edge->edge_type}, edge->source, edge->target}));
    NodeId next = edge->target;
    // Picks the end of the edge that lies ahead. When walking Both ways from node 5 over an edge
    // from 7 to 5, the source is not the current node, so the edge is crossed backwards and 7
    // comes next.
    if (direction == Direction::Incoming || (direction == Direction::Both && edge->source != current))
      next = edge->source;
    nodes.push_back(CypherValue(next));
    current = next;
  }
  // The relationship list is copied here and moved into the path below, so this write has to come
  // first.
  if (rel_slot) out[*rel_slot] = frame::FrameValue::from_value(CypherValue(rels));
  if (path_slot)
    out[*path_slot] =
        frame::FrameValue::from_value(CypherValue(CypherPath{std::move(nodes), std::move(rels)}));
  return out;
}

QueryExpected<std::vector<frame::Frame>> shortest_path_rows(const planner::LogicalPlan::ShortestPath& node,
                                                            const std::vector<frame::Frame>& input,
                                                            const GraphAccess& graph,
                                                            const operators::ExecContext& ctx,
                                                            frame::BudgetCharge& charge) {
  const size_t from = scan::required_slot(ctx, node.from);
  const size_t to = scan::required_slot(ctx, node.to);
  const std::optional<size_t> rel_slot = optional_slot(ctx, node.rel_variable);
  const std::optional<size_t> path_slot = optional_slot(ctx, node.path_variable);
  const Direction direction = operators::graph_direction(node.direction);
  const std::optional<std::vector<uint32_t>> types = operators::resolve_type_filter(graph, node.types);
  const EdgeTypeFilter filter = operators::type_filter_of(types);
  std::vector<frame::Frame> out;
  frame::ChargeSteps steps(&charge);
  DeadlineTicker ticker;
  for (const frame::Frame& row : input) {
    TRY(ticker.step());
    const std::optional<NodeId> s = operators::node_id_in(row[from]);
    const std::optional<NodeId> e = operators::node_id_in(row[to]);
    // A row whose start or end is not a node, such as null, yields no output rows.
    if (!s || !e) continue;
    std::vector<RelationshipPath> paths;
    frame::BudgetCharge paths_charge;  // until they are rows
    // The two-sided search knows no lower bound and finds a single path, so requests for all paths
    // or for at least 2 relationships go to the level search. For two different nodes a bound of 1
    // needs no check, since any path between them has at least one relationship.
    if (node.all || node.min_hops >= 2 || (*s == *e && node.min_hops >= 1)) {
      paths = TRY(
          level_search(graph, *s, *e, direction, filter, node.min_hops, node.max_hops, ticker, paths_charge));
      // The level search returns every path of the shortest length; when one is asked for, the
      // first is kept.
      if (!node.all && paths.size() > 1) paths.resize(1);
    } else if (*s == *e) {
      paths.emplace_back();
    } else if (std::optional<RelationshipPath> one =
                   TRY(meet_in_the_middle(graph, *s, *e, direction, filter, node.max_hops, ticker))) {
      paths.push_back(std::move(*one));
    }
    for (const RelationshipPath& path : paths) {
      out.push_back(TRY(path_row(row, from, path, direction, rel_slot, path_slot, graph)));
      TRY(steps.add(out.back()));
    }
  }
  TRY(steps.flush());
  return out;
}

operators::PullResult ShortestPath::next(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  // rows_ is filled only once the whole computation has succeeded. The input stays charged while
  // the results are built, and the results' charge moves into rows_ together with them.
  if (!rows_) {
    frame::BudgetCharge input_charge;
    const std::vector<frame::Frame> input = TRY(input_.drain(graph, ctx, &input_charge));
    frame::BudgetCharge charge;
    std::vector<frame::Frame> rows = TRY(shortest_path_rows(node_, input, graph, ctx, charge));
    rows_.emplace(std::move(rows), std::move(charge));
  }
  return rows_->next();
}

}  // namespace cypher::operators::path

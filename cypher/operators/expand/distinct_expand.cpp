#include "cypher/operators/expand/distinct_expand.h"

#include "core/parallel/parallel.h"
#include "core/util/try.h"
#include "cypher/bytecode/compiler.h"
#include "cypher/executor/build_operator.h"
#include "cypher/executor/eval_expr.h"
#include "cypher/executor/expand_support.h"
#include "cypher/executor/pattern_rows.h"
#include "cypher/executor/var_length_paths.h"
#include "cypher/frame/query_context.h"
#include "cypher/operators/filter/filter.h"
#include "cypher/operators/scan/id_list_scan.h"
#include "cypher/operators/traversal_par/bfs_levels.h"

namespace cypher::operators::expand {

namespace {

using core::EdgeId;
using core::NodeId;
using core::graph::Direction;
using core::graph::EdgeTypeFilter;
using core::graph::GraphAccess;

// The relationships of one node as (relationship, neighbour) pairs, read
// straight from the adjacency into `out` (emptied first); a node the handle
// does not hold gives the error of the listing read.
QueryExpected<void> neighbor_pairs(const GraphAccess& graph, NodeId node, Direction d, EdgeTypeFilter filter,
                                   std::vector<std::pair<EdgeId, NodeId>>& out) {
  out.clear();
  bool visited = false;
  const NodeId ids[] = {node};
  graph.visit_adjacency(ids, d, [&](size_t, Direction, std::span<const core::graph::AdjacencyEntry> entries) {
    visited = true;
    for (const core::graph::AdjacencyEntry& e : entries)
      if (filter.passes(e.edge_type)) out.emplace_back(EdgeId{e.edge}, NodeId{e.neighbor});
  });
  if (!visited) out = TRY(graph.edge_neighbor_pairs(node, d, filter));
  return {};
}

// What the search of one start works in; one per worker's run of starts.
struct Search {
  traversal_par::ReachScratch reach;
  std::vector<std::pair<EdgeId, NodeId>> firsts;
  std::vector<std::pair<EdgeId, NodeId>> pairs;
  core::graph::IdSet<uint64_t> visited;
  std::vector<NodeId> frontier;
  std::vector<NodeId> next;

  // Whether a cycle of at most `max_hops` distinct relationships leads from
  // `start` back to it: a loop, or a first relationship to x and a way back
  // from x that does not use that relationship.
  QueryExpected<bool> returns_to_start(const GraphAccess& graph, NodeId start, uint64_t max_hops, Direction d,
                                       EdgeTypeFilter filter) {
    TRY(neighbor_pairs(graph, start, d, filter, firsts));
    for (const auto& [first, x] : firsts) {
      if (x == start) return true;
      visited.clear();
      visited.insert(x.value);
      frontier.assign(1, x);
      for (uint64_t depth = 1; depth < max_hops && !frontier.empty(); ++depth) {
        TRY(executor::check_query_deadline());
        next.clear();
        for (NodeId u : frontier) {
          TRY(neighbor_pairs(graph, u, d, filter, pairs));
          for (const auto& [r, v] : pairs) {
            if (r == first) continue;
            if (v == start) return true;
            if (visited.insert(v.value).second) next.push_back(v);
          }
        }
        frontier.swap(next);
      }
    }
    return false;
  }

  // The end nodes of the paths from `start`: breadth first for a lower
  // bound up to 1 (large levels in parallel when `levels` is given), else
  // from the enumerated paths.
  QueryExpected<std::vector<NodeId>> ends_of(const planner::LogicalPlan::DistinctExpand& node,
                                             const GraphAccess& graph, const GraphAccess* levels,
                                             NodeId start, Direction direction, EdgeTypeFilter filter) {
    std::vector<NodeId> ends;
    if (node.min_hops <= 1) {
      if (node.min_hops == 0 ||
          (node.max_hops > 0 && TRY(returns_to_start(graph, start, node.max_hops, direction, filter))))
        ends.push_back(start);
      if (node.max_hops > 0)
        TRY(traversal_par::reach(graph, levels, start, node.max_hops, direction, filter, reach, ends));
      return ends;
    }
    const std::vector<executor::VarLengthMatch> paths =
        TRY(executor::var_length_paths(graph, start, direction, node.types, node.min_hops, node.max_hops));
    core::graph::IdSet<uint64_t> seen;
    for (const executor::VarLengthMatch& p : paths)
      if (seen.insert(p.end.value).second) ends.push_back(p.end);
    return ends;
  }
};

}  // namespace

QueryExpected<void> DistinctExpand::first_pull(core::graph::GraphAccess& graph,
                                               const executor::ExecContext& ctx) {
  input_ = TRY(executor::drain_plan(*node_.input, graph, ctx));
  const std::optional<std::vector<uint32_t>> types = executor::resolve_type_filter(graph, node_.types);
  const EdgeTypeFilter filter = executor::type_filter_of(types);
  std::optional<uint32_t> label;
  if (node_.target_label) {
    label = graph.interner().lookup(*node_.target_label);
    // No node carries a label the graph never saw.
    if (!label) {
      input_.clear();
      return {};
    }
  }
  const size_t from = scan::required_slot(ctx, node_.from);
  to_slot_ = scan::required_slot(ctx, node_.to);
  const Direction direction = executor::graph_direction(node_.direction);
  const GraphAccess* shareable = graph.as_sync_graph();
  const std::optional<bytecode::Program> program =
      node_.target_filter ? bytecode::compile(*node_.target_filter, ctx) : std::nullopt;

  // The row of end node n when it passes the filter, which sees the input
  // row's variables (`candidate` is a copy of that row).
  auto keep = [&](NodeId n, frame::Frame& candidate, const GraphAccess& g,
                  std::vector<frame::Frame>& out) -> QueryExpected<void> {
    candidate[to_slot_] = frame::FrameValue::node_ref(n);
    if (!TRY(filter::predicate_holds(program ? &*program : nullptr, *node_.target_filter, candidate, g, ctx)))
      return {};
    out.push_back(candidate.clone());
    return {};
  };
  // The label test cannot fail and does not depend on the row, so each
  // search applies it; a node without the label never passes for any row,
  // so dropping it before the de-duplication changes nothing. A filter
  // depends on the row and may fail: without global de-duplication each
  // row's rows depend on that row alone, so its search builds them; with
  // it they are tested here, in input order, after every search.
  const bool rows_in_search = node_.target_filter && !node_.global_dedup;
  struct Found {
    std::vector<NodeId> ends;
    std::vector<frame::Frame> rows;
  };
  std::vector<std::optional<QueryExpected<Found>>> found(input_.size());
  auto search = [&](size_t i, Search& s, const GraphAccess& g, const GraphAccess* levels) {
    const frame::Frame& row = input_[i];
    if (row[from].is_null()) return;
    QueryExpected<NodeId> start = executor::assign_node_id(row, from);
    if (!start) {
      found[i] = std::unexpected(std::move(start.error()));
      return;
    }
    QueryExpected<std::vector<NodeId>> ends = s.ends_of(node_, g, levels, *start, direction, filter);
    if (!ends) {
      found[i] = std::unexpected(std::move(ends.error()));
      return;
    }
    if (label) std::erase_if(*ends, [&](NodeId n) { return !g.node_has_label(n, *label); });
    Found f;
    if (rows_in_search) {
      frame::Frame candidate = row.clone();
      for (NodeId n : *ends) {
        if (QueryExpected<void> kept = keep(n, candidate, g, f.rows); !kept) {
          found[i] = std::unexpected(std::move(kept.error()));
          return;
        }
      }
    } else {
      f.ends = std::move(*ends);
    }
    found[i] = std::move(f);
  };
  if (shareable != nullptr && input_.size() > 1) {
    // Workers see the query's context (parameters, deadline); it outlives
    // the loop. Runs of several starts share one search's scratch.
    const std::shared_ptr<const frame::QueryContext> context(std::shared_ptr<void>(),
                                                             frame::current_query_context());
    const size_t grain = std::max<size_t>(
        1, input_.size() / (size_t{16} * std::max(1u, core::parallel::current_concurrency())));
    core::parallel::parallel_for(0, input_.size(), grain, [&](size_t lo, size_t hi) {
      frame::QueryContextScope scope(context);
      Search s;
      for (size_t i = lo; i < hi; ++i) search(i, s, *shareable, nullptr);
    });
  } else {
    Search s;
    for (size_t i = 0; i < input_.size(); ++i) search(i, s, graph, shareable);
  }
  core::graph::IdSet<uint64_t> returned;
  std::vector<frame::Frame> rows;
  for (size_t i = 0; i < input_.size(); ++i) {
    if (!found[i]) continue;
    Found f = TRY(std::move(*found[i]));
    if (rows_in_search) {
      for (frame::Frame& row : f.rows) rows.push_back(std::move(row));
      continue;
    }
    std::optional<frame::Frame> candidate;
    for (NodeId n : f.ends) {
      if (node_.global_dedup && !returned.insert(n.value).second) continue;
      if (!node_.target_filter) {
        // Built when pulled: no row is held for a node not yet handed out.
        ends_.emplace_back(i, n);
        continue;
      }
      if (!candidate) candidate = input_[i].clone();
      TRY(keep(n, *candidate, graph, rows));
    }
  }
  if (node_.target_filter) {
    rows_ = std::move(rows);
    input_.clear();
  }
  return {};
}

executor::PullResult DistinctExpand::next(core::graph::GraphAccess& graph, const executor::ExecContext& ctx) {
  if (!started_) {
    TRY(first_pull(graph, ctx));
    started_ = true;
  }
  if (rows_) {
    if (position_ >= rows_->size()) return std::nullopt;
    return std::move((*rows_)[position_++]);
  }
  if (position_ >= ends_.size()) return std::nullopt;
  const auto& [input, node] = ends_[position_++];
  frame::Frame row = input_[input].clone();
  row[to_slot_] = frame::FrameValue::node_ref(node);
  return row;
}

}  // namespace cypher::operators::expand

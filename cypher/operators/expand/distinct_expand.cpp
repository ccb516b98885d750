#include "cypher/operators/expand/distinct_expand.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "core/parallel/parallel.h"
#include "core/util/try.h"
#include "cypher/eval/bytecode/compiler.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/frame/query_context.h"
#include "cypher/operators/expand_support.h"
#include "cypher/operators/filter/filter.h"
#include "cypher/operators/scan/id_list_scan.h"
#include "cypher/operators/traversal_par/bfs_levels.h"
#include "cypher/operators/var_length_paths.h"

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
        TRY(operators::check_query_deadline());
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
      // The start comes first when it counts; whether it does is known
      // after the search.
      ends.push_back(start);
      if (node.max_hops == 0) {
        if (node.min_hops > 0) ends.clear();
        return ends;
      }
      const bool walk_returns =
          TRY(traversal_par::reach(graph, levels, start, node.max_hops, direction, filter, reach, ends));
      // Along one direction the shortest walk back to the start uses no
      // relationship twice; both ways, it may go out and back along one,
      // so a walk back is only a hint there.
      const bool counts =
          node.min_hops == 0 ||
          (walk_returns && (direction != Direction::Both ||
                            TRY(returns_to_start(graph, start, node.max_hops, direction, filter))));
      if (!counts) ends.erase(ends.begin());
      return ends;
    }
    const std::vector<operators::VarLengthMatch> paths =
        TRY(operators::var_length_paths(graph, start, direction, node.types, node.min_hops, node.max_hops));
    core::graph::IdSet<uint64_t> seen;
    for (const operators::VarLengthMatch& p : paths)
      if (seen.insert(p.end.value).second) ends.push_back(p.end);
    return ends;
  }
};

// Searches' working sets, each lent to one task at a time and kept for the
// next, so that a run over many starts grows them once per thread rather
// than once per task.
class SearchPool {
 public:
  [[nodiscard]] std::unique_ptr<Search> take() {
    const std::scoped_lock lock(mutex_);
    if (free_.empty()) return std::make_unique<Search>();
    std::unique_ptr<Search> s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void give(std::unique_ptr<Search> s) {
    const std::scoped_lock lock(mutex_);
    free_.push_back(std::move(s));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Search>> free_;
};

}  // namespace

QueryExpected<void> DistinctExpand::first_pull(core::graph::GraphAccess& graph,
                                               const operators::ExecContext& ctx) {
  input_ = TRY(source_.drain(graph, ctx));
  const std::optional<std::vector<uint32_t>> types = operators::resolve_type_filter(graph, node_.types);
  const EdgeTypeFilter filter = operators::type_filter_of(types);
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
  const Direction direction = operators::graph_direction(node_.direction);
  const GraphAccess* shareable = graph.as_sync_graph();
  const std::optional<eval::bytecode::Program> program =
      node_.target_filter ? eval::bytecode::compile(*node_.target_filter, ctx) : std::nullopt;

  // The rows of input row `row` for the end nodes `ends` that pass the
  // filter, which sees the input row's variables.
  auto filtered = [&](const frame::Frame& row, std::span<const frame::FrameValue> ends, const GraphAccess& g,
                      std::vector<frame::Frame>& out) -> QueryExpected<void> {
    frame::Frame candidate = row.clone();
    for (const frame::FrameValue& n : ends) {
      candidate[to_slot_] = n;
      if (TRY(filter::predicate_holds(program ? &*program : nullptr, *node_.target_filter, candidate, g,
                                      ctx)))
        out.push_back(candidate.clone());
    }
    return {};
  };
  // The label test cannot fail and does not depend on the row, so each
  // search applies it; a node without the label never passes for any row,
  // so dropping it before the de-duplication changes nothing. A filter
  // depends on the row and may fail: without global de-duplication each
  // row's rows depend on that row alone, so its search tests them; with it
  // the de-duplication and the filter run here, in input order, after every
  // search.
  const bool filter_in_search = node_.target_filter && !node_.global_dedup;
  std::vector<std::optional<QueryExpected<Run>>> found(input_.size());
  // The lowest input row whose search failed: the error returned is the
  // first in input order, so the searches of later rows are not needed.
  std::atomic<size_t> first_failed = SIZE_MAX;
  auto fail = [&](size_t i, QueryError error) {
    found[i] = std::unexpected(std::move(error));
    size_t seen = first_failed.load(std::memory_order_relaxed);
    while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
  };
  auto search = [&](size_t i, Search& s, const GraphAccess& g, const GraphAccess* levels) {
    const frame::Frame& row = input_[i];
    if (row[from].is_null() || i > first_failed.load(std::memory_order_relaxed)) return;
    QueryExpected<NodeId> start = operators::assign_node_id(row, from);
    if (!start) return fail(i, std::move(start.error()));
    QueryExpected<std::vector<NodeId>> ends = s.ends_of(node_, g, levels, *start, direction, filter);
    if (!ends) return fail(i, std::move(ends.error()));
    if (label) std::erase_if(*ends, [&](NodeId n) { return !g.node_has_label(n, *label); });
    Run run{.input = i, .ends = {}, .rows = {}};
    run.ends.reserve(ends->size());
    for (NodeId n : *ends) run.ends.push_back(frame::FrameValue::node_ref(n));
    if (filter_in_search) {
      if (QueryExpected<void> made = filtered(row, run.ends, g, run.rows); !made)
        return fail(i, std::move(made.error()));
      run.ends.clear();
    }
    found[i] = std::move(run);
  };
  if (shareable != nullptr && input_.size() > 1) {
    // Workers see the query's context (parameters, deadline); it outlives
    // the loop. A task's run of starts shares one search's sets.
    const std::shared_ptr<const frame::QueryContext> context(std::shared_ptr<void>(),
                                                             frame::current_query_context());
    const size_t grain = std::max<size_t>(
        1, input_.size() / (size_t{16} * std::max(1u, core::parallel::current_concurrency())));
    SearchPool searches;
    core::parallel::parallel_for(0, input_.size(), grain, [&](size_t lo, size_t hi) {
      frame::QueryContextScope scope(context);
      std::unique_ptr<Search> s = searches.take();
      for (size_t i = lo; i < hi; ++i) search(i, *s, *shareable, nullptr);
      searches.give(std::move(s));
    });
  } else {
    Search s;
    for (size_t i = 0; i < input_.size(); ++i) search(i, s, graph, shareable);
  }
  core::graph::IdSet<uint64_t> returned;
  runs_.reserve(input_.size());
  for (std::optional<QueryExpected<Run>>& f : found) {
    if (!f) continue;
    if (!*f) return std::unexpected(std::move(f->error()));
    Run& run = **f;
    if (node_.global_dedup) {
      std::erase_if(run.ends, [&](const frame::FrameValue& n) {
        return !returned.insert(n.as_node_ref().value).second;
      });
      if (node_.target_filter) {
        TRY(filtered(input_[run.input], run.ends, graph, run.rows));
        run.ends.clear();
      }
    }
    if (!run.ends.empty() || !run.rows.empty()) runs_.push_back(std::move(run));
  }
  return {};
}

operators::PullResult DistinctExpand::next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) {
  if (!started_) {
    if (QueryExpected<void> done = first_pull(graph, ctx); !done) {
      runs_.clear();
      input_.clear();
      return std::unexpected(std::move(done.error()));
    }
    started_ = true;
  }
  while (run_ < runs_.size()) {
    Run& run = runs_[run_];
    if (position_ < run.rows.size()) return std::move(run.rows[position_++]);
    if (position_ < run.ends.size()) {
      frame::Frame row = input_[run.input].clone();
      // A cell made by the search, moved in: cheaper here, where every
      // pull runs on one thread, than making it.
      row[to_slot_] = std::move(run.ends[position_++]);
      return row;
    }
    run = Run{};
    ++run_;
    position_ = 0;
  }
  return std::nullopt;
}

}  // namespace cypher::operators::expand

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

// Whether a cycle of at most `max_hops` distinct relationships leads from
// `start` back to it: a loop, or a first relationship to x and a way back
// from x that does not use that relationship.
QueryExpected<bool> returns_to_start(const GraphAccess& graph, NodeId start, uint64_t max_hops, Direction d,
                                     EdgeTypeFilter filter) {
  const std::vector<std::pair<EdgeId, NodeId>> firsts = TRY(graph.edge_neighbor_pairs(start, d, filter));
  for (const auto& [first, x] : firsts) {
    if (x == start) return true;
    core::graph::IdSet<uint64_t> visited = {x.value};
    std::vector<NodeId> frontier = {x};
    for (uint64_t depth = 1; depth < max_hops && !frontier.empty(); ++depth) {
      TRY(executor::check_query_deadline());
      std::vector<NodeId> next;
      for (NodeId u : frontier) {
        const std::vector<std::pair<EdgeId, NodeId>> pairs = TRY(graph.edge_neighbor_pairs(u, d, filter));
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

// The end nodes of the paths from `start`: breadth first for a lower bound
// up to 1 (large levels in parallel when `levels` is given), else from the
// enumerated paths.
QueryExpected<std::vector<NodeId>> ends_of(const planner::LogicalPlan::DistinctExpand& node,
                                           const GraphAccess& graph, const GraphAccess* levels, NodeId start,
                                           Direction direction, EdgeTypeFilter filter) {
  std::vector<NodeId> ends;
  if (node.min_hops <= 1) {
    if (node.min_hops == 0 ||
        (node.max_hops > 0 && TRY(returns_to_start(graph, start, node.max_hops, direction, filter))))
      ends.push_back(start);
    if (node.max_hops > 0) {
      const std::vector<NodeId> reached =
          TRY(traversal_par::reach(graph, levels, start, node.max_hops, direction, filter));
      ends.insert(ends.end(), reached.begin(), reached.end());
    }
    return ends;
  }
  const std::vector<executor::VarLengthMatch> paths =
      TRY(executor::var_length_paths(graph, start, direction, node.types, node.min_hops, node.max_hops));
  core::graph::IdSet<uint64_t> seen;
  for (const executor::VarLengthMatch& p : paths)
    if (seen.insert(p.end.value).second) ends.push_back(p.end);
  return ends;
}

}  // namespace

executor::PullResult DistinctExpand::next(core::graph::GraphAccess& graph, const executor::ExecContext& ctx) {
  if (!rows_) {
    std::vector<frame::Frame> input = TRY(executor::drain_plan(*node_.input, graph, ctx));
    const std::optional<std::vector<uint32_t>> types = executor::resolve_type_filter(graph, node_.types);
    const EdgeTypeFilter filter = executor::type_filter_of(types);
    std::optional<uint32_t> label;
    if (node_.target_label) {
      label = graph.interner().lookup(*node_.target_label);
      // No node carries a label the graph never saw.
      if (!label) {
        rows_.emplace();
        return std::nullopt;
      }
    }
    const size_t from = scan::required_slot(ctx, node_.from);
    const size_t to = scan::required_slot(ctx, node_.to);
    const Direction direction = executor::graph_direction(node_.direction);
    const GraphAccess* shareable = graph.as_sync_graph();
    const std::optional<bytecode::Program> program =
        node_.target_filter ? bytecode::compile(*node_.target_filter, ctx) : std::nullopt;
    core::graph::IdSet<uint64_t> returned;
    std::vector<frame::Frame> out;
    // The end nodes of every start, in parallel over the starts when the
    // handle can be shared (each start's levels then run on its worker);
    // the tests below run in input order, so the answer is the same.
    std::vector<std::optional<QueryExpected<std::vector<NodeId>>>> ends(input.size());
    auto search = [&](size_t i, const GraphAccess& g, const GraphAccess* levels) {
      const frame::Frame& row = input[i];
      if (row[from].is_null()) return;
      QueryExpected<NodeId> start = executor::assign_node_id(row, from);
      if (!start) {
        ends[i] = std::unexpected(std::move(start.error()));
        return;
      }
      ends[i] = ends_of(node_, g, levels, *start, direction, filter);
    };
    if (shareable != nullptr && input.size() > 1) {
      // Workers see the query's deadline; the context outlives the loop.
      const std::shared_ptr<const frame::QueryContext> context(std::shared_ptr<void>(),
                                                               frame::current_query_context());
      core::parallel::parallel_for(0, input.size(), 1, [&](size_t lo, size_t hi) {
        frame::QueryContextScope scope(context);
        for (size_t i = lo; i < hi; ++i) search(i, *shareable, nullptr);
      });
    } else {
      for (size_t i = 0; i < input.size(); ++i) search(i, graph, shareable);
    }
    for (size_t i = 0; i < input.size(); ++i) {
      if (!ends[i]) continue;
      const std::vector<NodeId> found = TRY(std::move(*ends[i]));
      frame::Frame candidate = input[i].clone();
      for (NodeId n : found) {
        if (node_.global_dedup && !returned.insert(n.value).second) continue;
        if (label && !graph.node_has_label(n, *label)) continue;
        candidate[to] = frame::FrameValue::from_value(CypherValue(n));
        if (node_.target_filter && !TRY(filter::predicate_holds(program ? &*program : nullptr,
                                                                *node_.target_filter, candidate, graph, ctx)))
          continue;
        out.push_back(candidate.clone());
      }
    }
    rows_ = std::move(out);
  }
  if (position_ >= rows_->size()) return std::nullopt;
  return std::move((*rows_)[position_++]);
}

}  // namespace cypher::operators::expand

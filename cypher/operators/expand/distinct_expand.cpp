#include "cypher/operators/expand/distinct_expand.h"

#include "core/util/try.h"
#include "cypher/bytecode/compiler.h"
#include "cypher/executor/build_operator.h"
#include "cypher/executor/eval_expr.h"
#include "cypher/executor/expand_support.h"
#include "cypher/executor/var_length_paths.h"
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
    for (const frame::Frame& row : input) {
      if (row[from].is_null()) continue;
      const NodeId start = TRY(executor::assign_node_id(row, from));
      std::vector<NodeId> ends;
      if (node_.min_hops <= 1) {
        if (node_.min_hops == 0 ||
            (node_.max_hops > 0 && TRY(returns_to_start(graph, start, node_.max_hops, direction, filter))))
          ends.push_back(start);
        if (node_.max_hops > 0) {
          const std::vector<NodeId> reached =
              TRY(traversal_par::reach(graph, shareable, start, node_.max_hops, direction, filter));
          ends.insert(ends.end(), reached.begin(), reached.end());
        }
      } else {
        const std::vector<executor::VarLengthPath> paths = TRY(
            executor::var_length_paths(graph, start, direction, node_.types, node_.min_hops, node_.max_hops));
        core::graph::IdSet<uint64_t> seen;
        for (const executor::VarLengthPath& p : paths)
          if (seen.insert(p.end.value).second) ends.push_back(p.end);
      }
      frame::Frame candidate = row.clone();
      for (NodeId n : ends) {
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

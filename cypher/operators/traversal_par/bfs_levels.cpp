#include "cypher/operators/traversal_par/bfs_levels.h"

#include <algorithm>

#include "core/parallel/parallel.h"
#include "core/util/try.h"
#include "cypher/executor/operator.h"

namespace cypher::operators::traversal_par {

using core::NodeId;
using core::graph::IdSet;

void expand_level(const core::graph::GraphAccess& graph, const core::graph::GraphAccess* shareable,
                  const std::vector<NodeId>& frontier, core::graph::Direction direction,
                  core::graph::EdgeTypeFilter filter, IdSet<NodeId>& out) {
  if (shareable == nullptr || frontier.size() < kParallelFrontier) {
    graph.expand_batch(frontier, direction, filter, out);
    return;
  }
  const size_t chunks = (frontier.size() + kChunkNodes - 1) / kChunkNodes;
  std::vector<IdSet<NodeId>> sets(chunks);
  core::parallel::parallel_for(0, chunks, 1, [&](size_t lo, size_t hi) {
    for (size_t c = lo; c < hi; ++c) {
      const size_t begin = c * kChunkNodes;
      const size_t end = std::min(frontier.size(), begin + kChunkNodes);
      shareable->expand_batch(std::span(frontier).subspan(begin, end - begin), direction, filter, sets[c]);
    }
  });
  // Into the largest set, so the fewest ids move.
  auto largest =
      std::max_element(sets.begin(), sets.end(),
                       [](const IdSet<NodeId>& a, const IdSet<NodeId>& b) { return a.size() < b.size(); });
  if (out.empty()) out.swap(*largest);
  for (IdSet<NodeId>& set : sets) out.insert(set.begin(), set.end());
}

QueryExpected<void> reach(const core::graph::GraphAccess& graph, const core::graph::GraphAccess* shareable,
                          NodeId start, uint64_t max_hops, core::graph::Direction direction,
                          core::graph::EdgeTypeFilter filter, ReachScratch& scratch,
                          std::vector<NodeId>& out) {
  IdSet<NodeId>& visited = scratch.visited;
  IdSet<NodeId>& next = scratch.next;
  std::vector<NodeId>& frontier = scratch.frontier;
  visited.clear();
  visited.insert(start);
  frontier.assign(1, start);
  for (uint64_t depth = 0; depth < max_hops && !frontier.empty(); ++depth) {
    TRY(executor::check_query_deadline());
    next.clear();
    expand_level(graph, shareable, frontier, direction, filter, next);
    frontier.clear();
    for (NodeId n : next)
      if (visited.insert(n).second) frontier.push_back(n);
    // Set order is arbitrary: keep the answer's order reproducible.
    std::sort(frontier.begin(), frontier.end());
    out.insert(out.end(), frontier.begin(), frontier.end());
  }
  return {};
}

}  // namespace cypher::operators::traversal_par

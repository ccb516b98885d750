#include "cypher/operators/traversal_par/bfs_levels.h"

#include <algorithm>

#include "core/parallel/parallel.h"
#include "core/util/try.h"
#include "cypher/operators/operator.h"

namespace cypher::operators::traversal_par {

using core::NodeId;
using core::graph::IdSet;

namespace {

// Nodes per adjacency read: a writer waiting for the handle's read
// protection waits for one block only.
constexpr size_t kVisitBlock = 1024;

// The neighbours of every node of `frontier` into scratch.level, in chunks
// on the pool. The chunk sets stay in the scratch, emptied but keeping
// their room, for the next level and the next start.
void expand_level(const core::graph::GraphAccess& shareable, const std::vector<NodeId>& frontier,
                  core::graph::Direction direction, core::graph::EdgeTypeFilter filter,
                  ReachScratch& scratch) {
  const size_t chunks = (frontier.size() + kChunkNodes - 1) / kChunkNodes;
  std::vector<IdSet<NodeId>>& sets = scratch.chunks;
  if (sets.size() < chunks) sets.resize(chunks);
  core::parallel::parallel_for(0, chunks, 1, [&](size_t lo, size_t hi) {
    for (size_t c = lo; c < hi; ++c) {
      const size_t begin = c * kChunkNodes;
      const size_t end = std::min(frontier.size(), begin + kChunkNodes);
      sets[c].clear();
      shareable.expand_batch(std::span(frontier).subspan(begin, end - begin), direction, filter, sets[c]);
    }
  });
  // Into the largest set, so the fewest ids move.
  const auto used = sets.begin() + static_cast<std::ptrdiff_t>(chunks);
  auto largest = std::max_element(
      sets.begin(), used, [](const IdSet<NodeId>& a, const IdSet<NodeId>& b) { return a.size() < b.size(); });
  IdSet<NodeId>& level = scratch.level;
  level.clear();
  level.swap(*largest);
  for (auto it = sets.begin(); it != used; ++it) level.insert(it->begin(), it->end());
}

}  // namespace

QueryExpected<bool> reach(const core::graph::GraphAccess& graph, const core::graph::GraphAccess* shareable,
                          NodeId start, uint64_t max_hops, core::graph::Direction direction,
                          core::graph::EdgeTypeFilter filter, ReachScratch& scratch,
                          std::vector<NodeId>& out) {
  IdSet<NodeId>& visited = scratch.visited;
  std::vector<NodeId>& frontier = scratch.frontier;
  std::vector<NodeId>& next = scratch.next;
  visited.clear();
  visited.insert(start);
  frontier.assign(1, start);
  bool returns = false;
  for (uint64_t depth = 0; depth < max_hops && !frontier.empty(); ++depth) {
    TRY(operators::check_query_deadline());
    next.clear();
    if (shareable != nullptr && frontier.size() >= kParallelFrontier) {
      expand_level(*shareable, frontier, direction, filter, scratch);
      returns = returns || scratch.level.contains(start);
      for (NodeId n : scratch.level)
        if (visited.insert(n).second) next.push_back(n);
    } else {
      // One probe of `visited` per relationship, no set of the level.
      for (size_t b = 0; b < frontier.size(); b += kVisitBlock) {
        const auto block = std::span(frontier).subspan(b, std::min(kVisitBlock, frontier.size() - b));
        graph.visit_adjacency(
            block, direction,
            [&](size_t, core::graph::Direction, std::span<const core::graph::AdjacencyEntry> entries) {
              for (const core::graph::AdjacencyEntry& e : entries) {
                if (!filter.passes(e.edge_type)) continue;
                const NodeId n{e.neighbor};
                if (visited.insert(n).second)
                  next.push_back(n);
                else if (n == start)
                  returns = true;
              }
            });
      }
    }
    // Set order is arbitrary: keep the answer's order reproducible.
    std::sort(next.begin(), next.end());
    out.insert(out.end(), next.begin(), next.end());
    frontier.swap(next);
  }
  return returns;
}

}  // namespace cypher::operators::traversal_par

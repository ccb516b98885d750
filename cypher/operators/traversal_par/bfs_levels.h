#pragma once

// Breadth-first reach from one node: the nodes within a number of hops,
// level by level, a level of 64 nodes or more expanded in parallel on the
// work-stealing pool in chunks of 32 (each chunk one expand_batch call on a
// shareable handle, the chunk sets merged into the largest). The answer
// does not depend on the chunking.

#include <cstdint>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/query_error.h"

namespace cypher::operators::traversal_par {

inline constexpr size_t kParallelFrontier = 64;
inline constexpr size_t kChunkNodes = 32;

// What one reach works in, kept from search to search so that a run over
// many starts allocates once. Used by one thread at a time.
struct ReachScratch {
  core::graph::IdSet<core::NodeId> visited;
  std::vector<core::NodeId> frontier;
  std::vector<core::NodeId> next;
  // Only for levels expanded in parallel: the level's neighbours and the
  // sets of its chunks.
  core::graph::IdSet<core::NodeId> level;
  std::vector<core::graph::IdSet<core::NodeId>> chunks;
};

// Appends to `out` the nodes other than `start` that some walk of 1 to
// `max_hops` relationships from `start` reaches, in discovery order (level
// by level, each level in id order), and answers whether such a walk also
// leads back to `start` (relationships may repeat along it). `shareable`
// (GraphAccess::as_sync_graph) lets large levels run in parallel; without
// it every level runs on the calling thread. Checks the query deadline once
// per level.
[[nodiscard]] QueryExpected<bool> reach(const core::graph::GraphAccess& graph,
                                        const core::graph::GraphAccess* shareable, core::NodeId start,
                                        uint64_t max_hops, core::graph::Direction direction,
                                        core::graph::EdgeTypeFilter filter, ReachScratch& scratch,
                                        std::vector<core::NodeId>& out);

}  // namespace cypher::operators::traversal_par

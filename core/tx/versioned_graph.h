#pragma once

// VersionedGraph: one generation of a database's graph: the store and the
// version chains that lead its readers back to their snapshots. A whole-graph
// replacement starts a new generation; read transactions that began before
// it keep reading the old one, which nobody changes any more. The number
// columns its readers built live and die with it.

#include "core/graph/store.h"
#include "core/tx/node_column_cache.h"
#include "core/tx/version_chains.h"

namespace core::tx {

struct VersionedGraph {
  explicit VersionedGraph(graph::GraphStore s) : store(std::move(s)) {}

  graph::GraphStore store;
  VersionChains versions;
  mutable NodeColumnCache columns;
};

}  // namespace core::tx

#pragma once

// WriteState: what an open write transaction keeps besides the store. The
// transaction manager points readers at it, so that a reader arriving during
// a transaction that keeps no versions can have them recorded.
//
// Threads: everything here is read and written only inside exclusive
// sections of the manager's reader guard (or, before publication and after
// the transaction ended, by its owner alone).

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "core/graph/id_hash.h"
#include "core/graph/stats.h"
#include "core/graph/store.h"
#include "core/ids.h"
#include "core/tx/id_runs.h"
#include "core/tx/version_chains.h"
#include "core/tx/write_op.h"

namespace core::tx {

struct WriteState {
  // The manager's limit when the transaction began.
  std::optional<uint64_t> memory_limit;
  // The store's next ids when the transaction began: a rollback gives back
  // those it took from there on.
  uint64_t first_node_id = 0;
  uint64_t first_edge_id = 0;
  // The undo log, oldest first. A deque: records never move once written,
  // however long the log grows.
  std::deque<WriteOp> ops;
  IdRuns<NodeId> created_nodes;
  IdRuns<EdgeId> created_edges;
  // Ids whose before-image is in the log.
  graph::IdSet<NodeId> saved_nodes;
  graph::IdSet<EdgeId> saved_edges;
  // Ids whose property list before the transaction is already versioned.
  graph::IdSet<NodeId> props_versioned_nodes;
  graph::IdSet<EdgeId> props_versioned_edges;
  // The statistics before the transaction first replaced them.
  std::optional<std::shared_ptr<const graph::GraphStats>> saved_stats;
  // The definition lists before the transaction's first schema change: a
  // rollback gives them back their order.
  std::optional<graph::GraphStore::Definitions> saved_definitions;
  // Whether changes leave versions (the chains then have a cell open for
  // the transaction).
  bool versioned = false;
  // Whether any change succeeded.
  bool changed = false;
  // Relationships made by batch creations (loads).
  uint64_t batch_edges = 0;
  // The last transaction of a load committed in many (ends_load()).
  bool load_ends = false;

  // Logs the creation of a node or a relationship (in the run of the last
  // record when it continues it).
  void log_created(NodeId id);
  void log_created(EdgeId id);
  // The changes logged, each id of a run counted.
  [[nodiscard]] uint64_t logged_changes() const;
};

// Links the versions of everything the transaction changed so far (from its
// undo log and the store as it is now), for a reader that arrived while it
// kept none. Inside an exclusive section, once the chains opened the
// transaction's cell.
void record_past_versions(WriteState& w, const graph::GraphStore& store, VersionChains& chains);

}  // namespace core::tx

#pragma once

// NodeColumnCache: the number and text columns, text hashes and label lists
// (core/graph/node_columns.h) of one generation of a graph, kept for the read transactions of one snapshot.
// A snapshot stamp names one committed state of the generation, so a column
// built through one reader of stamp s is exact for every reader of stamp s
// and for no other. The cache keeps the columns of the newest stamp asked
// for: a reader of a newer snapshot (something was committed) drops them and
// keeps its own; a reader of an older snapshot gets none. The columns of one
// stamp, of every kind together, take at most kBudget bytes; a column that
// does not fit is not built (the caller reads the nodes' lists).
//
// Threads: any number at once. Builds run outside the lock (two readers
// may build the same column; the first one stored is the one kept).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/graph/node_columns.h"
#include "core/sync/futex_mutex.h"
#include "core/util/function_ref.h"

namespace core::tx {

class NodeColumnCache {
 public:
  static constexpr size_t kBudget = size_t{128} << 20;

  NodeColumnCache() = default;
  NodeColumnCache(const NodeColumnCache&) = delete;
  NodeColumnCache& operator=(const NodeColumnCache&) = delete;

  // The column of `key` at `stamp`: the kept one, or what `build` gives for
  // the room left (null: none built), kept when `stamp` is the newest seen;
  // null for a stamp older than the kept columns'.
  template <typename Column>
  using BuildOf = util::FunctionRef<std::shared_ptr<const Column>(size_t max_bytes)>;
  using Build = BuildOf<graph::NodeNumberColumn>;
  [[nodiscard]] std::shared_ptr<const graph::NodeNumberColumn> get(uint32_t key, uint64_t stamp, Build build);
  // The same for text columns.
  [[nodiscard]] std::shared_ptr<const graph::NodeTextColumn> get_texts(uint32_t key, uint64_t stamp,
                                                                       BuildOf<graph::NodeTextColumn> build);
  // The same for text hashes, and for the node list of the label `label`.
  [[nodiscard]] std::shared_ptr<const graph::NodeTextHashes> get_text_hashes(
      uint32_t key, uint64_t stamp, BuildOf<graph::NodeTextHashes> build);
  [[nodiscard]] std::shared_ptr<const graph::NodeIdList> get_label_nodes(uint32_t label, uint64_t stamp,
                                                                         BuildOf<graph::NodeIdList> build);

  // The bytes of the columns kept, for tests and memory reports.
  [[nodiscard]] size_t bytes() const;

 private:
  template <typename Column>
  using Kept = std::vector<std::pair<uint32_t, std::shared_ptr<const Column>>>;

  template <typename Column>
  std::shared_ptr<const Column> get_column(Kept<Column>& kept, uint32_t key, uint64_t stamp,
                                           BuildOf<Column> build);

  mutable sync::FutexMutex mutex_;
  // Guarded by mutex_.
  uint64_t stamp_ = 0;
  Kept<graph::NodeNumberColumn> numbers_;
  Kept<graph::NodeTextColumn> texts_;
  Kept<graph::NodeTextHashes> hashes_;
  Kept<graph::NodeIdList> labels_;
  size_t bytes_ = 0;
};

}  // namespace core::tx

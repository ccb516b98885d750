#pragma once

// NodeColumnCache: the number and text columns, text hashes and label lists
// (core/graph/node_columns.h) of one generation of a graph, kept for the read transactions of one snapshot.
// A snapshot stamp names one committed state of the generation, so a column
// built through one reader of stamp s is exact for every reader of stamp s
// and for no other. The cache keeps the columns of the newest stamp asked
// for: a reader of a newer snapshot (something was committed) drops them and
// keeps its own; a reader of an older snapshot gets none.
//
// What the caches of the process keep together is bounded by one budget, a
// share of the memory limit (of the machine's memory when no limit is set,
// budget()), so that the columns grow with the graphs the limit allows
// rather than stopping at a fixed size, and a column is built only within
// the memory the limit has left besides. A column that does not fit is not
// built (the caller reads the nodes' lists, with the same answers), and one
// built within the room but outside the budget (another cache took it
// meanwhile) serves its caller only.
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
  // The share of the memory limit that the columns of every cache may take
  // together: an eighth.
  static constexpr uint64_t kLimitShare = 8;

  NodeColumnCache() = default;
  ~NodeColumnCache();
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

  // The bytes the caches of the process may keep together: the one set by
  // set_budget, else the memory limit (core::memory_limit(), the machine's
  // memory without one) over kLimitShare.
  [[nodiscard]] static uint64_t budget();
  // The bytes they keep now.
  [[nodiscard]] static uint64_t kept_bytes();
  // Sets the budget (0: derived from the memory limit again), for tests.
  static void set_budget(uint64_t bytes);

 private:
  template <typename Column>
  using Kept = std::vector<std::pair<uint32_t, std::shared_ptr<const Column>>>;

  template <typename Column>
  std::shared_ptr<const Column> get_column(Kept<Column>& kept, uint32_t key, uint64_t stamp,
                                           BuildOf<Column> build);
  // Drops every column kept (under mutex_), giving their bytes back.
  void drop_all();

  mutable sync::FutexMutex mutex_;
  // Guarded by mutex_.
  uint64_t stamp_ = 0;
  Kept<graph::NodeNumberColumn> numbers_;
  Kept<graph::NodeTextColumn> texts_;
  Kept<graph::NodeTextHashes> hashes_;
  Kept<graph::NodeIdList> labels_;
  size_t bytes_ = 0;  // of this cache, within the process-wide count
};

}  // namespace core::tx

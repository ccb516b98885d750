#pragma once

// IdRuns: the ids a write transaction made, kept as runs of consecutive
// ids. The store hands ids out in rising order, so a transaction that makes
// millions of nodes or relationships keeps a few runs instead of a hash
// entry per id. An id below the end of the last run (which the store does
// not hand out) goes to a plain set beside the runs, so the answers hold
// whatever the order.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/graph/id_hash.h"

namespace core::tx {

template <typename Id>
class IdRuns {
 public:
  // Adds `id`, which is not in the set yet.
  void add(Id id) {
    ++size_;
    if (!runs_.empty() && id.value == runs_.back().end) {
      ++runs_.back().end;
      return;
    }
    if (runs_.empty() || id.value > runs_.back().end) {
      runs_.push_back({id.value, id.value + 1});
      return;
    }
    others_.insert(id);
  }

  [[nodiscard]] bool contains(Id id) const {
    // The last run whose first id is at most `id`.
    const auto after = std::upper_bound(runs_.begin(), runs_.end(), id.value,
                                        [](uint64_t value, const Run& run) { return value < run.first; });
    if (after != runs_.begin() && id.value < std::prev(after)->end) return true;
    return !others_.empty() && others_.contains(id);
  }

  // How many ids were added.
  [[nodiscard]] uint64_t size() const { return size_; }

 private:
  struct Run {
    uint64_t first = 0;
    uint64_t end = 0;  // one past the last id
  };
  std::vector<Run> runs_;
  graph::IdSet<Id> others_;
  uint64_t size_ = 0;
};

}  // namespace core::tx

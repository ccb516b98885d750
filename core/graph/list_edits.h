#pragma once

// Removals from and insertions into an ordered list, described one at a time
// by positions but carried out in one pass: what undoes many deletions from
// one adjacency list without a shift per deletion.
//
// A sequence of removals, each at the index its entry had at its turn, is
// undone exactly by inserting the entries back at those indices, the last
// removal first. Both functions cost O((n + k) log(n + k)) for a list of n
// and k edits, whatever the positions.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/util/assert.h"

namespace core::graph {

// Counts of set slots among 0..size-1, with prefix sums and the search for
// the k-th set slot in O(log size).
class SlotCounts {
 public:
  // All slots set when `set`, else none.
  SlotCounts(size_t size, bool set);

  void add(size_t slot, int delta);
  // Set slots below `slot`.
  [[nodiscard]] size_t below(size_t slot) const;
  // The slot that is the k-th set one (from 0); k must be below the count.
  [[nodiscard]] size_t kth(size_t k) const;

 private:
  std::vector<int64_t> tree_;
  size_t top_ = 1;
};

// For entries that were at `indices` (distinct, each below `length`) of a
// list and were removed in the order given: out[i] is the index indices[i]
// had at its turn, after the earlier removals.
void removal_positions(std::span<const uint32_t> indices, size_t length, std::span<uint32_t> out);

// Inserts each (position, value) of `inserts` into `list`, in the order
// given, at its position as the list stands at its turn (its end when the
// list is shorter).
template <typename T>
void insert_in_turn(std::vector<T>& list, std::span<const std::pair<uint32_t, T>> inserts) {
  if (inserts.empty()) return;
  const size_t n = list.size();
  const size_t total = n + inserts.size();
  // Each insert lands in the slot that is free at its turn; taking them
  // last first, an insert's final slot is the position-th slot that no
  // later insert took.
  SlotCounts free(total, true);
  std::vector<T> out(total);
  std::vector<uint8_t> taken(total, 0);
  for (size_t i = inserts.size(); i-- > 0;) {
    const size_t size_then = n + i;
    const size_t position = std::min<size_t>(inserts[i].first, size_then);
    const size_t slot = free.kth(position);
    free.add(slot, -1);
    taken[slot] = 1;
    out[slot] = inserts[i].second;
  }
  size_t next = 0;
  for (size_t slot = 0; slot < total; ++slot)
    if (!taken[slot]) out[slot] = list[next++];
  VERIFY(next == n);
  list = std::move(out);
}

}  // namespace core::graph

/*
 * Turns the original indices of removed entries into the index each one had at its turn, by
 * subtracting the earlier removals below it, counted in a tree of partial sums.
 */
#include "core/graph/list_edits.h"

namespace core::graph {

// A binary indexed tree over the slots.
SlotCounts::SlotCounts(size_t size, bool set) : tree_(size + 1, 0) {
  while (top_ * 2 <= size) top_ *= 2;
  if (!set) return;
  for (size_t i = 1; i <= size; ++i) {
    tree_[i] += 1;
    const size_t parent = i + (i & (~i + 1));
    if (parent <= size) tree_[parent] += tree_[i];
  }
}

void SlotCounts::add(size_t slot, int delta) {
  for (size_t i = slot + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += delta;
}

size_t SlotCounts::below(size_t slot) const {
  int64_t sum = 0;
  for (size_t i = slot; i > 0; i -= i & (~i + 1)) sum += tree_[i];
  return static_cast<size_t>(sum);
}

// Descends by halving steps, skipping a range while it holds no more than the remaining count.
// With slots 0 and 2 of 4 set, k = 1 skips slots 0-1 and returns 2.
size_t SlotCounts::kth(size_t k) const {
  size_t pos = 0;
  auto rest = static_cast<int64_t>(k);
  for (size_t step = top_; step > 0; step /= 2) {
    if (pos + step < tree_.size() && tree_[pos + step] <= rest) {
      pos += step;
      rest -= tree_[pos];
    }
  }
  VERIFY(pos < tree_.size() - 1);
  return pos;
}

void removal_positions(std::span<const uint32_t> indices, size_t length, std::span<uint32_t> out) {
  VERIFY(out.size() == indices.size());
  SlotCounts removed(length, false);
  for (size_t i = 0; i < indices.size(); ++i) {
    VERIFY(indices[i] < length);
    // Removing 1 then 3 gives 1, 2.
    out[i] = static_cast<uint32_t>(indices[i] - removed.below(indices[i]));
    removed.add(indices[i], 1);
  }
}

}  // namespace core::graph

#pragma once
// Ascending order of block numbers (distinct or not): insertion sort for a
// few, heap sort beyond, in place and without allocation; and the search of
// a list kept in order.

#include <cstddef>
#include <cstdint>

namespace kernel::fs::disk {

void sort_blocks(uint64_t* blocks, size_t count);

// The index of the first of count items (ascending by key_of) whose key is
// not below key: count when there is none.
template <typename T, typename KeyOf>
[[nodiscard]] size_t lower_bound(const T* items, size_t count, uint64_t key, KeyOf key_of) {
  size_t lo = 0, hi = count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (key_of(items[mid]) < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

}  // namespace kernel::fs::disk

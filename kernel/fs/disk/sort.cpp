/*
 * Sorts in place: insertion for short arrays, otherwise a max-heap whose top moves to the
 * shrinking end.
 */
#include "kernel/fs/disk/sort.h"

namespace kernel::fs::disk {
namespace {

void sift_down(uint64_t* a, size_t root, size_t count) {
  for (;;) {
    size_t child = 2 * root + 1;
    if (child >= count) return;
    if (child + 1 < count && a[child + 1] > a[child]) ++child;
    if (a[root] >= a[child]) return;
    uint64_t t = a[root];
    a[root] = a[child];
    a[child] = t;
    root = child;
  }
}

}  // namespace

void sort_blocks(uint64_t* a, size_t count) {
  if (count < 21) {
    for (size_t i = 1; i < count; ++i) {
      uint64_t v = a[i];
      size_t j = i;
      for (; j > 0 && a[j - 1] > v; --j) a[j] = a[j - 1];
      a[j] = v;
    }
    return;
  }
  // Parents end at count / 2 - 1: of 21 items, index 9 has children 19 and 20. Going downwards,
  // both subtrees are already heaps.
  for (size_t i = count / 2; i-- > 0;) sift_down(a, i, count);
  for (size_t end = count; end-- > 1;) {
    uint64_t t = a[0];
    a[0] = a[end];
    a[end] = t;
    sift_down(a, 0, end);
  }
}

}  // namespace kernel::fs::disk

#pragma once

// A stable merge sort that stays memory-safe whatever its predicate answers.
//
// Orderings in a database are not always consistent: the query language's
// total order is not transitive across numbers and dates, NaN and random sort
// keys break every law. std::sort may read past the range under such a
// predicate; this sort never does. Its loops are bounded by positions alone,
// so with any predicate it finishes after O(n log n) calls, touches only the
// elements of the range and leaves a permutation of them. With a strict weak
// order it is an ordinary stable sort: elements that neither precedes keep
// their input order.
//
// The predicate `before(a, b)` answers whether a must come before b. It must
// not throw (elements in flight would be lost). The sort allocates one buffer
// of half the range.

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace core::util {

namespace detail {

inline constexpr size_t kInsertionSortRun = 16;

template <typename T, typename Before>
void insertion_sort(std::span<T> items, size_t lo, size_t hi, Before& before) {
  for (size_t i = lo + 1; i < hi; ++i) {
    if (!before(items[i], items[i - 1])) continue;
    T moving = std::move(items[i]);
    size_t j = i;
    do {
      items[j] = std::move(items[j - 1]);
      --j;
    } while (j > lo && before(moving, items[j - 1]));
    items[j] = std::move(moving);
  }
}

template <typename T, typename Before>
void merge_sort_range(std::span<T> items, size_t lo, size_t hi, std::vector<T>& buffer, Before& before) {
  if (hi - lo <= kInsertionSortRun) {
    insertion_sort(items, lo, hi, before);
    return;
  }
  const size_t mid = lo + (hi - lo + 1) / 2;
  merge_sort_range(items, lo, mid, buffer, before);
  merge_sort_range(items, mid, hi, buffer, before);
  if (!before(items[mid], items[mid - 1])) return;  // already in order

  // The left run moves to the buffer; the output position k never passes the
  // right cursor j, so no element of the right run is overwritten unread.
  buffer.clear();
  for (size_t i = lo; i < mid; ++i) buffer.push_back(std::move(items[i]));
  const size_t left = buffer.size();
  size_t i = 0;
  size_t j = mid;
  size_t k = lo;
  while (i < left && j < hi) {
    // Ties take the left element: that is what keeps the sort stable.
    if (before(items[j], buffer[i]))
      items[k++] = std::move(items[j++]);
    else
      items[k++] = std::move(buffer[i++]);
  }
  while (i < left) items[k++] = std::move(buffer[i++]);
}

}  // namespace detail

template <typename T, typename Before>
void merge_sort(std::span<T> items, Before&& before) {
  if (items.size() < 2) return;
  std::vector<T> buffer;
  if (items.size() > detail::kInsertionSortRun) buffer.reserve((items.size() + 1) / 2);
  detail::merge_sort_range(items, 0, items.size(), buffer, before);
}

template <typename T, typename Before>
void merge_sort(std::vector<T>& items, Before&& before) {
  merge_sort(std::span<T>(items), before);
}

}  // namespace core::util

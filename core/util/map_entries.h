#pragma once

// The entries of a map built at once, put in its order: sorted by key in
// place, stably, the last of equal keys kept. Property maps and the query
// language's maps are both vectors of (key, value) pairs built this way.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace core::util {

// Maps are mostly built from a few entries, often in order already: the
// standard stable sort's scratch buffer and a second vector were most of
// the cost of building one, so short runs are sorted by insertion.
template <typename Entry>
void order_map_entries(std::vector<Entry>& entries) {
  constexpr size_t kInsertionSortMax = 16;
  const auto less = [](const Entry& a, const Entry& b) { return a.first < b.first; };
  if (entries.size() > kInsertionSortMax) {
    std::stable_sort(entries.begin(), entries.end(), less);
  } else {
    for (size_t i = 1; i < entries.size(); ++i) {
      if (!less(entries[i], entries[i - 1])) continue;
      Entry moving = std::move(entries[i]);
      size_t j = i;
      for (; j > 0 && less(moving, entries[j - 1]); --j) entries[j] = std::move(entries[j - 1]);
      entries[j] = std::move(moving);
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (kept > 0 && entries[kept - 1].first == entries[i].first) {
      entries[kept - 1].second = std::move(entries[i].second);
    } else {
      if (kept != i) entries[kept] = std::move(entries[i]);
      ++kept;
    }
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
}

}  // namespace core::util

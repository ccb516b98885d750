/*
 * Tests merge_sort on two promises. With a proper order it must give the same result as
 * std::stable_sort, element by element; with a predicate that is no order at all, it must still
 * return a permutation of its input.
 */
#include "core/util/merge_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace core::util::tests::merge_sort_test {
namespace {

// `seq` is the position before sorting. The predicates look only at `key`, so `seq` reveals
// whether equal elements kept their order.
struct Item {
  int key;
  int seq;
};

// Keys lie in [0, key_range), so a small range forces duplicates; the same seed gives the same
// items again.
std::vector<Item> random_items(size_t n, int key_range, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Item> items;
  for (size_t i = 0; i < n; ++i) items.push_back({static_cast<int>(rng() % key_range), static_cast<int>(i)});
  return items;
}

TEST(MergeSort, StableUnderAStrictWeakOrder) {
  // There are only seven different keys, so each size above 7 is sure to contain equal ones and
  // really tests stability.
  for (size_t n : {0u, 1u, 2u, 15u, 16u, 17u, 33u, 1000u, 4097u}) {
    auto items = random_items(n, 7, static_cast<uint32_t>(n));
    auto expected = items;
    auto by_key = [](const Item& a, const Item& b) { return a.key < b.key; };
    std::stable_sort(expected.begin(), expected.end(), by_key);
    merge_sort(items, by_key);
    ASSERT_EQ(items.size(), expected.size());
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(items[i].key, expected[i].key) << n << " at " << i;
      EXPECT_EQ(items[i].seq, expected[i].seq) << n << " at " << i;
    }
  }
}

// Whatever the predicate says, every element comes back exactly once and
// nothing outside the range is touched (the sanitizers watch the second).
TEST(MergeSort, PermutationUnderAnyPredicate) {
  std::mt19937 rng(7);
  std::vector<std::function<bool(const Item&, const Item&)>> predicates = {
      [](const Item&, const Item&) { return true; }, [](const Item&, const Item&) { return false; },
      [&rng](const Item&, const Item&) { return rng() % 2 == 0; },
      // Not transitive: a rock-paper-scissors cycle over three classes.
      [](const Item& a, const Item& b) { return (a.key + 1) % 3 == b.key % 3; },
      [](const Item& a, const Item& b) { return a.key <= b.key; },  // not irreflexive
  };
  for (size_t p = 0; p < predicates.size(); ++p) {
    for (size_t n : {2u, 17u, 100u, 5000u}) {
      auto items = random_items(n, 50, static_cast<uint32_t>(n + p));
      // Elements owning heap memory make a lost or doubled element visible.
      std::vector<std::unique_ptr<int>> owned;
      for (const auto& item : items) owned.push_back(std::make_unique<int>(item.seq));
      // Each pointer holds an index into `items`, so the keys can be found wherever the pointer
      // has been moved. Both arguments are dereferenced, so the sort must never pass a moved-from
      // element.
      merge_sort(owned, [&](const std::unique_ptr<int>& a, const std::unique_ptr<int>& b) {
        return predicates[p](items[static_cast<size_t>(*a)], items[static_cast<size_t>(*b)]);
      });
      std::vector<int> seen;
      for (const auto& o : owned) {
        // A null here is a slot that was moved from and not filled again.
        ASSERT_NE(o, nullptr) << "predicate " << p << ", n " << n;
        seen.push_back(*o);
      }
      // No particular order can be expected from these predicates, so the indices are sorted and
      // must then read 0 to n - 1; a lost or doubled one breaks the sequence.
      std::sort(seen.begin(), seen.end());
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], static_cast<int>(i));
    }
  }
}

}  // namespace
}  // namespace core::util::tests::merge_sort_test

/*
 * Checks the keys that property values become in an index, and the order between them. Booleans
 * sort below numbers and numbers below texts, with integers and floats compared by exact value on
 * one scale. A table of hand-picked rows pins the order at the edges, and a sort of random keys
 * then tests that the order holds together. An ordered index depends on this, since an
 * inconsistent comparison could hide entries from a lookup.
 */
#include "core/graph/index_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

// Beside the key's type, where gtest's printer finds it.
namespace core::graph {
void PrintTo(const IndexKey& key, std::ostream* os) { *os << debug_string(key); }
}  // namespace core::graph

namespace core::graph::tests::index_key_test {
namespace {

// The two NaNs differ only in sign, and the order puts them at opposite ends of the numbers.
double neg_nan() { return -std::numeric_limits<double>::quiet_NaN(); }
double pos_nan() { return std::numeric_limits<double>::quiet_NaN(); }
constexpr double kInf = std::numeric_limits<double>::infinity();

// Only booleans, integers, floats and texts give a key. Null, lists, maps, dates and bytes give
// none, so values of these kinds cannot be matched through keys.
TEST(IndexKey, FromValueKeepsOnlyScalarKinds) {
  EXPECT_EQ(IndexKey::from_value(PropertyValue(int64_t{3})), IndexKey(3));
  EXPECT_EQ(IndexKey::from_value(PropertyValue("a")), IndexKey("a"));
  EXPECT_EQ(IndexKey::from_value(PropertyValue(true)), IndexKey(true));
  EXPECT_EQ(IndexKey::from_value(PropertyValue(2.5)), IndexKey(2.5));
  EXPECT_FALSE(IndexKey::from_value(PropertyValue()));
  EXPECT_FALSE(IndexKey::from_value(PropertyValue(PropertyList{})));
  EXPECT_FALSE(IndexKey::from_value(PropertyValue(PropertyMap{})));
  EXPECT_FALSE(IndexKey::from_value(PropertyValue(DateTimeValue{1})));
  EXPECT_FALSE(IndexKey::from_value(PropertyValue(PropertyBytes{1})));
}

// Each row is strictly above the one before; keys within a row are equal.
TEST(IndexKey, OrdersMixedKinds) {
  // Negative zero has a row of its own below zero, while the integer 0 equals only 0.0. The
  // largest integer, 2^63 - 1, sits below the float 2^63, though converting it to a float would
  // round it up to exactly that.
  const std::vector<std::vector<IndexKey>> rows = {
      {false},
      {true},
      {neg_nan()},
      {-kInf},
      {int64_t{-5}},
      {-0.0},
      {int64_t{0}, 0.0},
      {int64_t{1}, 1.0},
      {2.5},
      {int64_t{9007199254740992}, 9007199254740992.0},  // 2^53
      {int64_t{9007199254740993}},                      // 2^53 + 1: no float equals it
      {9007199254740994.0},
      {std::numeric_limits<int64_t>::max()},
      {9223372036854775808.0},  // 2^63
      {kInf},
      {pos_nan()},
      {""},
      {"B"},
      {"a"},
      {"ab"},
      {"b"},
      {"\xC3\xA9"},  // bytes compare unsigned
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = 0; j < rows.size(); ++j) {
      for (const IndexKey& a : rows[i]) {
        for (const IndexKey& b : rows[j]) {
          // The row numbers give the expected result: row 2 against row 5 is less, and a row
          // against itself is equal.
          const auto expected = i <=> j;
          EXPECT_EQ(IndexKey::cmp(a, b), expected) << debug_string(a) << " vs " << debug_string(b);
        }
      }
    }
  }
  // The smallest integer is exactly -2^63, which a float can hold. These lines compare it with the
  // next float above (1024 higher), the equal one, and the next below (2048 lower).
  EXPECT_LT(IndexKey(std::numeric_limits<int64_t>::min()), IndexKey(-9223372036854774784.0));
  EXPECT_EQ(IndexKey(std::numeric_limits<int64_t>::min()), IndexKey(-9223372036854775808.0));
  EXPECT_GT(IndexKey(std::numeric_limits<int64_t>::min()), IndexKey(-9223372036854777856.0));
}

// Sorting random mixed keys and checking every pair against the sorted
// positions proves the order transitive and consistent: a strict weak order.
TEST(IndexKey, IsAStrictWeakOrderOnRandomKeys) {
  std::mt19937_64 rng(7);
  std::vector<IndexKey> keys;
  const int64_t near53 = int64_t{1} << 53;
  for (int i = 0; i < 400; ++i) {
    switch (rng() % 6) {
      case 0:
        keys.emplace_back(static_cast<int64_t>(near53 + static_cast<int64_t>(rng() % 8) - 4));
        break;
      case 1:
        // Above 2^53 floats step by 2, so 2^53 + 1 rounds to 2^53. The integers of the case above
        // keep such values apart, which tests comparison without rounding.
        keys.emplace_back(static_cast<double>(near53 + static_cast<int64_t>(rng() % 8) - 4));
        break;
      case 2:
        keys.emplace_back(static_cast<int64_t>(rng() % 7) - 3);
        break;
      case 3:
        // Halves from -3 to 3, so each small integer from the case above has an equal float and
        // others fall in between.
        keys.emplace_back(static_cast<double>(static_cast<int64_t>(rng() % 13) - 6) / 2);
        break;
      case 4:
        keys.emplace_back(std::bit_cast<double>(rng()));
        break;  // any bits, NaNs included
      default:
        keys.emplace_back(rng() % 2 == 0);
        break;
    }
  }
  // Sorts with IndexKeyLess but checks with cmp, so the two must also agree with each other.
  std::sort(keys.begin(), keys.end(), IndexKeyLess());
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = i + 1; j < keys.size(); ++j) {
      ASSERT_TRUE(IndexKey::cmp(keys[i], keys[j]) <= 0)
          << debug_string(keys[i]) << " " << debug_string(keys[j]);
      // Asks the same pair the other way round. Equal keys give 0 in both directions, so both
      // bounds allow it.
      ASSERT_TRUE(IndexKey::cmp(keys[j], keys[i]) >= 0);
    }
  }
}

}  // namespace
}  // namespace core::graph::tests::index_key_test

/*
 * Checks the bytes encode_value writes, and that decode_value turns them back into the same value.
 * Two tables fix the exact bytes of small values, and the header and length of values around the
 * size boundaries. ValueGenerator then builds random trees for the round trip, drawing everything
 * from one seeded engine, so each result depends on the calls before it. The last table goes from
 * wide encodings to the smallest ones.
 */
#include "server/bolt/wire/encode.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/bolt/wire/decode.h"

namespace server::bolt::wire::tests::encode_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes encoded(const BoltValue& v) {
  Bytes out;
  encode_value(out, v);
  return out;
}

// `n` must not exceed the size of `b`.
Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(n)); }

TEST(PackStreamEncode, ScalarsTakeTheSmallestForm) {
  // The one-byte form covers -16 to 127, so the C8 form is left with -128 to -17, and 128 goes
  // straight to 16 bits as C9 00 80. -17 is 0xEF in eight bits. Byte strings have no one-byte
  // form: even an empty one is CC 00.
  const struct {
    BoltValue value;
    Bytes bytes;
  } cases[] = {
      {BoltValue(), {0xC0}},
      {false, {0xC2}},
      {true, {0xC3}},
      {int64_t{0}, {0x00}},
      {int64_t{127}, {0x7F}},
      {int64_t{128}, {0xC9, 0x00, 0x80}},
      {int64_t{255}, {0xC9, 0x00, 0xFF}},
      {int64_t{-1}, {0xFF}},
      {int64_t{-16}, {0xF0}},
      {int64_t{-17}, {0xC8, 0xEF}},
      {int64_t{-128}, {0xC8, 0x80}},
      {int64_t{-129}, {0xC9, 0xFF, 0x7F}},
      {int64_t{32767}, {0xC9, 0x7F, 0xFF}},
      {int64_t{32768}, {0xCA, 0x00, 0x00, 0x80, 0x00}},
      {int64_t{-32769}, {0xCA, 0xFF, 0xFF, 0x7F, 0xFF}},
      {int64_t{2147483647}, {0xCA, 0x7F, 0xFF, 0xFF, 0xFF}},
      {int64_t{2147483648}, {0xCB, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}},
      {int64_t{-2147483649LL}, {0xCB, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}},
      {INT64_MIN, {0xCB, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {INT64_MAX, {0xCB, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {1.0, {0xC1, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {-0.0, {0xC1, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {std::bit_cast<double>(0xFFF8000000000001ull), {0xC1, 0xFF, 0xF8, 0, 0, 0, 0, 0, 0x01}},
      {"", {0x80}},
      {"\xC3\xA9", {0x82, 0xC3, 0xA9}},
      {BoltBytes{}, {0xCC, 0x00}},
      {BoltList{}, {0x90}},
      {BoltMap{}, {0xA0}},
      {BoltValue::structure(0x70, {BoltMap{}}), {0xB1, 0x70, 0xA0}},
      {BoltMap{{"a", int64_t{1}}, {"a", int64_t{2}}}, {0xA2, 0x81, 0x61, 0x01, 0x81, 0x61, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.debug_string());
    EXPECT_EQ(encoded(c.value), c.bytes);
  }
}

TEST(PackStreamEncode, SizeClassesSwitchAtTheirBoundaries) {
  // `total` is header plus payload. A Null is one byte, so a list of 16 takes 2 + 16 = 18. A map
  // entry here is an empty key and a Null, two bytes, so 256 entries take 3 + 512 = 515. A
  // structure carries its tag after the count, one byte more: 4 + 256 = 260.
  const struct {
    BoltValue value;
    Bytes head;
    size_t total;
  } cases[] = {
      {std::string(15, 'x'), {0x8F}, 16},
      {std::string(16, 'x'), {0xD0, 0x10}, 18},
      {std::string(255, 'x'), {0xD0, 0xFF}, 257},
      {std::string(256, 'x'), {0xD1, 0x01, 0x00}, 259},
      {std::string(65535, 'x'), {0xD1, 0xFF, 0xFF}, 65538},
      {std::string(65536, 'x'), {0xD2, 0x00, 0x01, 0x00, 0x00}, 65541},
      {BoltBytes(255), {0xCC, 0xFF}, 257},
      {BoltBytes(256), {0xCD, 0x01, 0x00}, 259},
      {BoltBytes(65536), {0xCE, 0x00, 0x01, 0x00, 0x00}, 65541},
      {BoltList(15, BoltValue()), {0x9F}, 16},
      {BoltList(16, BoltValue()), {0xD4, 0x10}, 18},
      {BoltList(256, BoltValue()), {0xD5, 0x01, 0x00}, 259},
      {BoltList(65536, BoltValue()), {0xD6, 0x00, 0x01, 0x00, 0x00}, 65541},
      {BoltMap(16, {"", BoltValue()}), {0xD8, 0x10}, 34},
      {BoltMap(256, {"", BoltValue()}), {0xD9, 0x01, 0x00}, 515},
      {BoltMap(65536, {"", BoltValue()}), {0xDA, 0x00, 0x01, 0x00, 0x00}, 5 + 2 * 65536},
      {BoltValue::structure(0x4E, BoltList(15, BoltValue())), {0xBF, 0x4E}, 17},
      {BoltValue::structure(0x4E, BoltList(16, BoltValue())), {0xDC, 0x10, 0x4E}, 19},
      {BoltValue::structure(0x4E, BoltList(256, BoltValue())), {0xDD, 0x01, 0x00, 0x4E}, 260},
  };
  for (const auto& c : cases) {
    const Bytes bytes = encoded(c.value);
    EXPECT_EQ(prefix(bytes, c.head.size()), c.head) << c.total;
    EXPECT_EQ(bytes.size(), c.total);
  }
}

// Values of every kind, with the boundaries of each size class more likely
// than the rest.
class ValueGenerator {
 public:
  explicit ValueGenerator(uint64_t seed) : rng_(seed) {}

  // At most about kBudget values in one tree, so that large containers stay
  // near the top.
  BoltValue value(int depth) {
    // The root starts a fresh budget; nested calls spend from the same one.
    if (depth == 0) budget_ = kBudget;
    // Kinds 6 to 8 are the containers. They drop out at depth 4 or once the budget is spent, which
    // bounds the recursion.
    const int kind = pick(depth < 4 && budget_ > 0 ? 9 : 6);
    // A container fixes its count before its children spend anything, so later siblings can take
    // the budget below zero.
    --budget_;
    switch (kind) {
      case 0:
        return BoltValue();
      case 1:
        return pick(2) == 1;
      case 2:
        return integer();
      case 3:
        return floating();
      case 4:
        return BoltBytes(size(depth), static_cast<uint8_t>(pick(256)));
      case 5:
        return text(depth);
      case 6: {
        BoltList items;
        for (size_t n = small_count(); n > 0; --n) items.push_back(value(depth + 1));
        return items;
      }
      case 7: {
        BoltMap entries;
        // Only the value spends budget, not the key. Keys may repeat within one map.
        for (size_t n = small_count(); n > 0; --n) entries.emplace_back(text(depth + 1), value(depth + 1));
        return entries;
      }
      default: {
        BoltList fields;
        for (size_t n = small_count(); n > 0; --n) fields.push_back(value(depth + 1));
        return BoltValue::structure(static_cast<uint8_t>(pick(256)), std::move(fields));
      }
    }
  }

 private:
  // The distribution includes both ends, so the result is 0 to n - 1 and n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  int64_t integer() {
    static constexpr int64_t kEdges[] = {0,
                                         127,
                                         128,
                                         -16,
                                         -17,
                                         -128,
                                         -129,
                                         32767,
                                         32768,
                                         -32768,
                                         -32769,
                                         INT32_MAX,
                                         INT32_MIN,
                                         int64_t{INT32_MAX} + 1,
                                         int64_t{INT32_MIN} - 1,
                                         INT64_MAX,
                                         INT64_MIN};
    // A raw 64-bit draw fits in 32 bits only about once in four billion, so the short forms are
    // reached through the edges.
    if (pick(2) == 0) return kEdges[pick(std::size(kEdges))];
    return static_cast<int64_t>(rng_());
  }

  double floating() {
    static const double kEdges[] = {0.0,
                                    -0.0,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::denorm_min(),
                                    std::bit_cast<double>(0x7FF0000000000001ull),
                                    std::bit_cast<double>(0xFFF8DEADBEEF0000ull)};
    if (pick(2) == 0) return kEdges[pick(std::size(kEdges))];
    // Any bit pattern may come out, NaNs included, so the round trip needs BoltValue's == to
    // accept a NaN with the same bits.
    return std::bit_cast<double>(rng_());
  }

  // The sizes past 65,535 only at the top, where they cost one copy.
  size_t size(int depth) {
    static constexpr size_t kEdges[] = {0, 1, 15, 16, 255, 256, 65535, 65536};
    const size_t edges = depth == 0 ? std::size(kEdges) : std::size(kEdges) - 2;
    return pick(4) == 0 ? kEdges[pick(static_cast<int>(edges))] : static_cast<size_t>(pick(40));
  }
  size_t small_count() {
    static constexpr size_t kEdges[] = {0, 15, 16, 255, 256};
    const size_t n = pick(8) == 0 ? kEdges[pick(std::size(kEdges))] : static_cast<size_t>(pick(5));
    // The sign is tested before the cast: a negative budget turned into size_t would be a huge
    // limit.
    return budget_ > 0 ? std::min(n, static_cast<size_t>(budget_)) : 0;
  }

  std::string text(int depth) {
    static const char* kPieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\"", "\n", ""};
    // `n` is a lower bound in bytes. Only whole characters are appended, which keeps the text
    // valid UTF-8 as the decoder demands, so n = 1 can give a 4-byte string. Picking the empty
    // piece just costs another turn.
    const size_t n = size(depth);
    std::string s;
    while (s.size() < n) s += kPieces[pick(std::size(kPieces))];
    return s;
  }

  static constexpr int64_t kBudget = 600;
  std::mt19937_64 rng_;
  int64_t budget_ = kBudget;
};

TEST(PackStreamRoundTrip, DecodeOfEncodeIsTheIdentity) {
  // The seed is fixed so that a failure can be repeated; the `i` printed below tells which tree it
  // was.
  ValueGenerator gen(20240601);
  for (int i = 0; i < 300; ++i) {
    const BoltValue v = gen.value(0);
    const Bytes bytes = encoded(v);
    size_t position = 0;
    auto back = decode_value(bytes, position);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(*back, v) << i;
    EXPECT_EQ(position, bytes.size());
    // The smallest form is unique, so a second encoding is byte-identical.
    EXPECT_EQ(encoded(*back), bytes);
  }
}

// Encoding in a larger class than needed still decodes, and encode picks the
// smaller one again.
TEST(PackStreamRoundTrip, WiderFormsDecodeAndReencodeSmallest) {
  // CA FF FF FF 80 is -128 in 32 bits and shrinks to C8 80. DD 00 01 4E C0, one Null field under
  // tag 0x4E, shrinks to B1 4E C0.
  const struct {
    Bytes wide;
    Bytes smallest;
  } cases[] = {
      {{0xCB, 0, 0, 0, 0, 0, 0, 0, 5}, {0x05}},
      {{0xCA, 0xFF, 0xFF, 0xFF, 0x80}, {0xC8, 0x80}},
      {{0xD2, 0, 0, 0, 1, 0x61}, {0x81, 0x61}},
      {{0xD6, 0, 0, 0, 1, 0xC0}, {0x91, 0xC0}},
      {{0xDA, 0, 0, 0, 0}, {0xA0}},
      {{0xDD, 0, 1, 0x4E, 0xC0}, {0xB1, 0x4E, 0xC0}},
      {{0xCE, 0, 0, 0, 0}, {0xCC, 0x00}},
  };
  for (const auto& c : cases) {
    size_t position = 0;
    auto v = decode_value(c.wide, position);
    ASSERT_TRUE(v);
    EXPECT_EQ(encoded(*v), c.smallest);
  }
}

}  // namespace
}  // namespace server::bolt::wire::tests::encode_test

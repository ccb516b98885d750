/*
 * Pins how PackStream bytes turn into values: marker forms, failure texts, the bounds on nesting
 * and allocation, and the memory charged along the way. Tables of hand-written bytes run through
 * decode_all or error_text, which start decode_value at position 0; tests that watch the position
 * or pass a charge call it directly. RecordingCharge is called back while a value is being built,
 * and its refusal becomes the result of the decode.
 */
#include "server/bolt/wire/decode.h"

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace server::bolt::wire::tests::decode_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes after the first value are not an error here; `end` tells the caller where decoding
// stopped, and is set on failure as well.
ServerResult<BoltValue> decode_all(const Bytes& data, size_t* end = nullptr) {
  size_t position = 0;
  auto r = decode_value(data, position);
  if (end) *end = position;
  return r;
}

// Gives the bare message, without the "PackStream error: " prefix that message() adds. Input that
// decodes after all returns "decoded ...", so the caller's comparison fails and shows the value.
std::string error_text(const Bytes& data) {
  auto r = decode_all(data);
  if (r) return "decoded " + r->debug_string();
  EXPECT_TRUE(r.error().is<ServerError::PackStream>());
  return r.error().get_if<ServerError::PackStream>()->message;
}

BoltValue structure(uint8_t tag, BoltList fields) { return BoltValue::structure(tag, std::move(fields)); }

TEST(PackStreamDecode, EveryMarkerFormDecodesToItsValue) {
  // Integers are big-endian and signed: C9 80 00 is 0x8000 in 16 bits, so -32768. In a structure
  // the count comes before the tag, so DC 02 4E is two fields under tag 0x4E. Wide forms of small
  // values are accepted, and a repeated map key keeps both entries in order.
  const struct {
    Bytes bytes;
    BoltValue expected;
  } cases[] = {
      {{0x00}, int64_t{0}},
      {{0x7F}, int64_t{127}},
      {{0xF0}, int64_t{-16}},
      {{0xFF}, int64_t{-1}},
      {{0xC8, 0x80}, int64_t{-128}},
      {{0xC8, 0x05}, int64_t{5}},
      {{0xC9, 0x80, 0x00}, int64_t{-32768}},
      {{0xCA, 0xFF, 0xFF, 0xFF, 0xFE}, int64_t{-2}},
      {{0xCB, 0, 0, 0, 0, 0, 0, 0, 1}, int64_t{1}},
      {{0xCB, 0x80, 0, 0, 0, 0, 0, 0, 0}, INT64_MIN},
      {{0xC0}, BoltValue()},
      {{0xC2}, false},
      {{0xC3}, true},
      {{0xC1, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, 1.0},
      {{0x80}, ""},
      {{0xD0, 0x00}, ""},
      {{0xD1, 0x00, 0x01, 0x61}, "a"},
      {{0xD2, 0x00, 0x00, 0x00, 0x02, 0xC3, 0xA9}, "\xC3\xA9"},
      {{0xCC, 0x00}, BoltBytes{}},
      {{0xCD, 0x00, 0x02, 0x00, 0xFF}, BoltBytes{0x00, 0xFF}},
      {{0xCE, 0x00, 0x00, 0x00, 0x01, 0x07}, BoltBytes{0x07}},
      {{0x90}, BoltList{}},
      {{0x91, 0x91, 0x01}, BoltList{BoltValue(BoltList{int64_t{1}})}},
      {{0xD4, 0x01, 0xC0}, BoltList{BoltValue()}},
      {{0xD5, 0x00, 0x00}, BoltList{}},
      {{0xD6, 0x00, 0x00, 0x00, 0x01, 0x02}, BoltList{int64_t{2}}},
      {{0xA0}, BoltMap{}},
      {{0xA2, 0x81, 0x61, 0x01, 0x81, 0x61, 0x02}, BoltMap{{"a", int64_t{1}}, {"a", int64_t{2}}}},
      {{0xD8, 0x01, 0x81, 0x6B, 0xC0}, BoltMap{{"k", BoltValue()}}},
      {{0xD9, 0x00, 0x00}, BoltMap{}},
      {{0xDA, 0x00, 0x00, 0x00, 0x00}, BoltMap{}},
      {{0xB0, 0x4E}, structure(0x4E, {})},
      {{0xDC, 0x02, 0x4E, 0x01, 0x02}, structure(0x4E, {int64_t{1}, int64_t{2}})},
      {{0xDD, 0x00, 0x01, 0x4E, 0xC0}, structure(0x4E, {BoltValue()})},
      {{0xB1, 0xFF, 0xB0, 0x00}, structure(0xFF, {structure(0x00, {})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.debug_string());
    size_t end = 0;
    auto r = decode_all(c.bytes, &end);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.expected) << r->debug_string();
    EXPECT_EQ(end, c.bytes.size());
  }
}

TEST(PackStreamDecode, FailuresCarryTheirTexts) {
  // Truncation reads the same wherever the cut falls: 94 01 02 promises four items and holds two.
  // A map key is decoded as a full value before its kind is checked, so the text can show
  // List([Integer(1)]). UTF-8 indexes count from the start of the string: in 84 61 E2 82 41 the
  // bad sequence is at message offset 2 but index 1. A sequence cut by the string's end is
  // "incomplete"; one broken by a wrong byte is "invalid".
  const struct {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {{}, "unexpected end of data"},
      {{0xC9, 0xFF}, "unexpected end of data"},
      {{0xC1, 0, 0, 0}, "unexpected end of data"},
      {{0xB0}, "unexpected end of data"},
      {{0xDC}, "unexpected end of data"},
      {{0xDC, 0x01}, "unexpected end of data"},
      {{0x82, 0x61}, "unexpected end of data"},
      {{0xD1, 0x00}, "unexpected end of data"},
      {{0xCE, 0x00, 0x00, 0x00, 0x05, 1, 2}, "unexpected end of data"},
      {{0x94, 0x01, 0x02}, "unexpected end of data"},
      {{0xD6, 0xFF, 0xFF, 0xFF, 0xFF}, "unexpected end of data"},
      {{0xDA, 0xFF, 0xFF, 0xFF, 0xFF, 0x81}, "unexpected end of data"},
      {{0xA1, 0x81, 0x61}, "unexpected end of data"},
      {{0xC4}, "unknown marker byte: 0xC4"},
      {{0xC7}, "unknown marker byte: 0xC7"},
      {{0xCF}, "unknown marker byte: 0xCF"},
      {{0xD3}, "unknown marker byte: 0xD3"},
      {{0xD7}, "unknown marker byte: 0xD7"},
      {{0xDB}, "unknown marker byte: 0xDB"},
      {{0xDE}, "unknown marker byte: 0xDE"},
      {{0xE0}, "unknown marker byte: 0xE0"},
      {{0xEF}, "unknown marker byte: 0xEF"},
      {{0x92, 0x01, 0xE5}, "unknown marker byte: 0xE5"},
      {{0xA1, 0x01, 0x02}, "expected string map key, got Integer(1)"},
      {{0xA1, 0x91, 0x01, 0x02}, "expected string map key, got List([Integer(1)])"},
      {{0xA1, 0xC0, 0x02}, "expected string map key, got Null"},
      {{0x81, 0xFF}, "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {{0x82, 0x41, 0xC3}, "invalid UTF-8: incomplete utf-8 byte sequence from index 1"},
      // Overlong, surrogate, past U+10FFFF, a bad third byte.
      {{0x82, 0xC0, 0x80}, "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {{0x83, 0xED, 0xA0, 0x80}, "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {{0x84, 0xF4, 0x90, 0x80, 0x80}, "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {{0x84, 0x61, 0xE2, 0x82, 0x41}, "invalid UTF-8: invalid utf-8 sequence of 2 bytes from index 1"},
      {{0x84, 0xF0, 0x9F, 0x98, 0x41}, "invalid UTF-8: invalid utf-8 sequence of 3 bytes from index 0"},
      {{0x83, 0xF0, 0x9F, 0x98}, "invalid UTF-8: incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_text(c.bytes), c.text);
  }
}

TEST(PackStreamDecode, KeepsFloatBitsAndStopsAfterTheFirstValue) {
  // A signaling NaN: its top mantissa bit is clear, and a floating-point operation on the way
  // could set it. Comparing as doubles would fail, since a NaN never equals itself, so the bits
  // are compared.
  const uint64_t nan_bits = 0x7FF4000000000ABCull;
  Bytes data{0xC1};
  for (int i = 7; i >= 0; --i) data.push_back(static_cast<uint8_t>(nan_bits >> (8 * i)));
  data.push_back(0x01);  // a second value, not read
  size_t position = 0;
  auto r = decode_value(data, position);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::bit_cast<uint64_t>(*r->as_float()), nan_bits);
  EXPECT_EQ(position, 9u);
  auto second = decode_value(data, position);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, BoltValue(int64_t{1}));
}

// A message of nothing but nested containers must fail cleanly at the bound,
// not recurse once per byte.
TEST(PackStreamDecode, NestingPastTheBoundFailsInsteadOfOverflowingTheStack) {
  // Builds `levels` copies of `open` followed by `inner`. The copies are made by doubling: a
  // one-byte `open` with 257 levels grows 1, 2, 4 up to 512 and is then cut back to 257.
  const auto nested = [](Bytes open, size_t levels, Bytes inner) {
    Bytes data = open;
    data.reserve(2 * open.size() * levels + inner.size());
    while (data.size() < open.size() * levels) data.insert(data.end(), data.begin(), data.end());
    data.resize(open.size() * levels);
    data.insert(data.end(), inner.begin(), inner.end());
    return data;
  };
  const std::string deep = "value nested deeper than 256 levels";
  // Divided below by the bytes each level takes, so the inputs stay near 16 MiB: A1 81 6B is a
  // one-entry map with key "k", three bytes a level.
  constexpr size_t kBomb = 16 * 1024 * 1024;
  EXPECT_EQ(error_text(nested({0x91}, kBomb, {0x01})), deep);
  EXPECT_EQ(error_text(nested({0xA1, 0x81, 0x6B}, kBomb / 3, {0x01})), deep);
  EXPECT_EQ(error_text(nested({0xB1, 0x4E}, kBomb / 2, {})), deep);
  // Each level declares 65,535 fields, so reserving the declared count at every level would add up
  // fast. `inner` is empty, so the depth error has to come before the data runs out.
  EXPECT_EQ(error_text(nested({0xDD, 0xFF, 0xFF, 0x01}, 100'000, {})), deep);

  // The last accepted depth and the first refused one: kMaxNesting lists around an integer decode,
  // one list more does not.
  auto at_bound = decode_all(nested({0x91}, kMaxNesting, {0x01}));
  ASSERT_TRUE(at_bound) << at_bound.error().message();
  EXPECT_EQ(error_text(nested({0x91}, kMaxNesting + 1, {0x01})), deep);
}

TEST(PackStreamDecode, DeclaredSizesReserveNoMoreThanTheBytesPresent) {
  // Each declares the largest size of its class over a handful of bytes; the
  // sanitizer build would fail an allocation of gigabytes.
  const Bytes cases[] = {
      {0xD6, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02},
      {0xDA, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x61, 0x01},
      {0xDD, 0xFF, 0xFF, 0x4E, 0xC0},
      {0xD2, 0xFF, 0xFF, 0xFF, 0xFF, 0x61},
      {0xCE, 0xFF, 0xFF, 0xFF, 0xFF, 0x61},
  };
  for (const Bytes& c : cases) EXPECT_EQ(error_text(c), "unexpected end of data");
}

// Takes every charge up to `limit` bytes in all, keeping each one.
class RecordingCharge final : public DecodeCharge {
 public:
  explicit RecordingCharge(uint64_t limit = UINT64_MAX) : limit_(limit) {}
  ServerResult<void> charge(uint64_t bytes) override {
    // A refused charge leaves `total` as it was, so it counts only what was granted.
    if (total + bytes > limit_) return std::unexpected(ServerError::packstream("no room"));
    total += bytes;
    charges.push_back(bytes);
    return {};
  }
  uint64_t total = 0;
  std::vector<uint64_t> charges;

 private:
  uint64_t limit_;
};

// Marker D6 takes a 32-bit big-endian count: 300,000 is 0x000493E0, so the header is D6 00 04 93
// E0 and the elements follow.
Bytes big_list(Bytes element, uint32_t n) {
  Bytes out = {0xD6, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  for (uint32_t i = 0; i < n; ++i) out.insert(out.end(), element.begin(), element.end());
  return out;
}

TEST(PackStreamDecode, ACountedDecodeChargesWhatItBuilds) {
  constexpr uint64_t kValue = sizeof(BoltValue);
  constexpr uint64_t kEntry = sizeof(BoltMapEntry);
  struct Case {
    Bytes wire;
    uint64_t charged;
  };
  // The root costs kValue, and each heap block below it adds decoded_block_bytes of its size. The
  // 16-character string is charged for 17 bytes, its terminator included. 91 91 90 is three nested
  // lists, but the innermost is empty and allocates nothing, so two blocks are charged.
  const Case cases[] = {
      {{0x01}, kValue},
      {{0x85, 'a', 'b', 'c', 'd', 'e'}, kValue},  // short enough to live in the value
      {{0xD0, 16, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'},
       kValue + decoded_block_bytes(17)},
      {{0xCC, 3, 1, 2, 3}, kValue + decoded_block_bytes(3)},
      {{0x90}, kValue},
      {{0x93, 1, 2, 3}, kValue + decoded_block_bytes(3 * kValue)},
      {{0x91, 0x91, 0x90}, kValue + 2 * decoded_block_bytes(kValue)},
      {{0xA1, 0x81, 'k', 0x01}, kValue + decoded_block_bytes(kEntry)},
      {{0xB1, 0x4E, 0x90}, kValue + decoded_block_bytes(kValue)},
  };
  for (const Case& c : cases) {
    RecordingCharge charge;
    size_t position = 0;
    auto counted = decode_value(c.wire, position, charge);
    ASSERT_TRUE(counted) << counted.error().message();
    EXPECT_EQ(charge.total, c.charged) << counted->debug_string();
    // Counting changes nothing in what comes out.
    EXPECT_EQ(*counted, *decode_all(c.wire));
    EXPECT_EQ(position, c.wire.size());
  }
}

TEST(PackStreamDecode, ChargesGoInStepsAndARefusalEndsTheDecode) {
  // 300,000 lists of a tiny integer: 600 kB that decode to 26 MB.
  const Bytes wire = big_list({0x91, 0x01}, 300'000);
  RecordingCharge all;
  size_t position = 0;
  ASSERT_TRUE(decode_value(wire, position, all));
  ASSERT_GE(all.charges.size(), 2u);
  // The final charge is left out: it is whatever remained and may be smaller than a step.
  for (size_t i = 0; i + 1 < all.charges.size(); ++i) EXPECT_GE(all.charges[i], kDecodeChargeStep);
  // One root value, one block for the 300,000 outer items, and one block for the single integer in
  // each inner list.
  EXPECT_EQ(all.total, sizeof(BoltValue) + decoded_block_bytes(300'000 * sizeof(BoltValue)) +
                           300'000 * decoded_block_bytes(sizeof(BoltValue)));

  // A refusal at any point ends the decode with the charge's own error.
  for (const uint64_t limit : {uint64_t{0}, kDecodeChargeStep, all.total - 1}) {
    // Limit 0 refuses the first charge; all.total - 1 grants everything before the last charge and
    // refuses that one.
    RecordingCharge some(limit);
    position = 0;
    auto refused = decode_value(wire, position, some);
    ASSERT_FALSE(refused) << limit;
    EXPECT_EQ(refused.error().message(), "PackStream error: no room");
    EXPECT_LE(some.total, limit);
  }
}

// These texts end up in error messages, such as the one from take_field. A whole float keeps its
// ".0" to stay distinct from an integer, and tag 0x4E prints in decimal as 78.
TEST(PackStreamDebug, TextsOfEveryKind) {
  const struct {
    BoltValue value;
    const char* text;
  } cases[] = {
      {BoltValue(), "Null"},
      {true, "Bool(true)"},
      {int64_t{-5}, "Integer(-5)"},
      {1.5, "Float(1.5)"},
      {1.0, "Float(1.0)"},
      {-0.0, "Float(-0.0)"},
      {BoltBytes{0, 255}, "Bytes([0, 255])"},
      {"a\"\\\n\x01", "String(\"a\\\"\\\\\\n\\u{1}\")"},
      {BoltList{}, "List([])"},
      {BoltList{BoltValue(), int64_t{1}}, "List([Null, Integer(1)])"},
      {BoltMap{{"k", "v"}, {"k", 2.25}}, "Map([(\"k\", String(\"v\")), (\"k\", Float(2.25))])"},
      {structure(78, {int64_t{1}, BoltList{}}), "Structure { tag: 78, fields: [Integer(1), List([])] }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.debug_string(), c.text);
}

}  // namespace
}  // namespace server::bolt::wire::tests::decode_test

/*
 * Pins down the byte format of CompactProps, a list of key and value entries packed into one byte
 * run, with the entry count kept beside the bytes. The tests build lists with push() and insert(),
 * or wrap hand-written bytes with a count, and compare the result with expected bytes and with
 * what the single, batch and in-place readers return. Small helpers encode one value alone, so
 * that longer lists can be checked against a plain concatenation of entries. Later tests cover the
 * limits: malformed input, nesting depth, text encoding and entry count, where a refused write
 * must leave the list as it was.
 */
#include "core/graph/compact_props.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace core::graph::tests::compact_props_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out, so a snapshot taken before a change can still be compared after it.
Bytes bytes_of(const CompactProps& p) { return Bytes(p.bytes().begin(), p.bytes().end()); }

// The encoding of a single entry in an otherwise empty list. A refused push is reported as a test
// failure but does not stop the caller, which goes on with whatever bytes the list holds.
Bytes encode_one(uint32_t key, const PropertyValue& value) {
  CompactProps p;
  EXPECT_TRUE(p.push(key, value).has_value());
  return bytes_of(p);
}

PropertyValue list(std::initializer_list<PropertyValue> items) { return PropertyValue(PropertyList(items)); }

// An integer wrapped in depth lists: 0 gives plain 1, 2 gives [[1]]. The nesting tests rely on
// depth being exactly the number of lists around the integer.
PropertyValue nested_list(int depth) {
  PropertyValue v = int64_t{1};
  for (int i = 0; i < depth; ++i) v = PropertyValue(PropertyList{std::move(v)});
  return v;
}

// One value and its exact stored form; the test uses each case in both directions, value to bytes
// and bytes to value.
struct Golden {
  const char* what;
  uint32_t key;
  PropertyValue value;
  Bytes bytes;
};

TEST(CompactProps, EncodesByteForByte) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first byte holds the kind in its low four bits, a key width code in the next two and a
  // size code in the top two. Key width codes 0, 1 and 2 mean one, two and four bytes; integer
  // size codes 0 to 3 mean 1, 2, 4 and 8 bytes, all little-endian. So 0x43 is kind 3 with size
  // code 1, and 300 follows its key as 2C 01. For 70000 as a key, 0x22 is kind 2 with key code 2,
  // then 70 11 01 00. List items and map values carry the same first byte but no key.
  const Golden cases[] = {
      {"int 7", 5, int64_t{7}, {0x03, 0x05, 0x07}},
      {"int -1", 5, int64_t{-1}, {0x03, 0x05, 0xFF}},
      {"int 300", 5, int64_t{300}, {0x43, 0x05, 0x2C, 0x01}},
      {"int -32769", 5, int64_t{-32769}, {0x83, 0x05, 0xFF, 0x7F, 0xFF, 0xFF}},
      {"int 2^31", 5, int64_t{2147483648}, {0xC3, 0x05, 0, 0, 0, 0x80, 0, 0, 0, 0}},
      {"null key 300", 300, nullptr, {0x10, 0x2C, 0x01}},
      {"true key 70000", 70000, true, {0x22, 0x70, 0x11, 0x01, 0x00}},
      {"false", 1, false, {0x01, 0x01}},
      {"float 0.5", 5, 0.5, {0x04, 0x05, 0x00, 0x00, 0x00, 0x3F}},
      {"float 0.1", 5, 0.1, {0x44, 0x05, 0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}},
      {"float nan", 5, nan, {0x44, 0x05, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F}},
      {"float inf", 5, std::numeric_limits<double>::infinity(), {0x04, 0x05, 0x00, 0x00, 0x80, 0x7F}},
      {"float -0.0", 5, -0.0, {0x04, 0x05, 0x00, 0x00, 0x00, 0x80}},
      {"float 1e300", 5, 1e300, {0x44, 0x05, 0x9C, 0x75, 0x00, 0x88, 0x3C, 0xE4, 0x37, 0x7E}},
      {"empty string", 1, "", {0x05, 0x01, 0, 0, 0, 0}},
      {"string", 1, "ab", {0x05, 0x01, 2, 0, 0, 0, 'a', 'b'}},
      {"bytes", 5, PropertyBytes{1, 2}, {0x06, 0x05, 2, 0, 0, 0, 1, 2}},
      {"empty list", 1, PropertyList{}, {0x07, 0x01, 0, 0, 0, 0}},
      {"empty map", 1, PropertyMap{}, {0x08, 0x01, 0, 0, 0, 0}},
      {"list", 5, list({int64_t{1}, "a"}), {0x07, 0x05, 2, 0, 0, 0, 0x03, 0x01, 0x05, 1, 0, 0, 0, 'a'}},
      {"map in key order",
       5,
       PropertyMap({{"b", true}, {"a", nullptr}}),
       {0x08, 0x05, 2, 0, 0, 0, 1, 0, 0, 0, 'a', 0x00, 1, 0, 0, 0, 'b', 0x02}},
      {"list of float",
       5,
       list({0.1}),
       {0x07, 0x05, 1, 0, 0, 0, 0x44, 0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}},
      {"datetime", 5, DateTimeValue{1}, {0x09, 0x05, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"duration", 5, DurationValue{-1}, {0x0A, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"point2d", 5, Point2D{1.0, 2.0, 7}, {0x0B, 0x05, 0, 0, 0, 0, 0,    0, 0xF0, 0x3F, 0,
                                            0,    0,    0, 0, 0, 0, 0x40, 7, 0,    0,    0}},
      {"point3d", 5, Point3D{0.0, 0.0, 1.0, 1}, {0x0C, 0x05, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0, 0, 0, 0,
                                                 0,    0,    0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 1, 0, 0, 0}},
      {"vector", 5, PropertyVector{1.0f}, {0x0D, 0x05, 1, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F}},
  };
  for (const Golden& c : cases) {
    EXPECT_EQ(encode_one(c.key, c.value), c.bytes) << c.what;
    // The count is passed separately because the bytes do not record it.
    CompactProps p(c.bytes, 1);
    EXPECT_TRUE(p.validate().has_value()) << c.what;
    const std::optional<PropertyValue> back = p.get(c.key);
    ASSERT_TRUE(back.has_value()) << c.what;
    // Compared as text because NaN never equals itself, so comparing the values would fail for
    // that case.
    EXPECT_EQ(debug_string(*back), debug_string(c.value)) << c.what;
  }
}

// A double is stored in four bytes only if converting it to float and back loses nothing. 1e-45
// needs eight: the nearest float is the smallest denormal, about 1.4e-45, which is a different
// number.
TEST(CompactProps, FloatsNarrowOnlyWhenExact) {
  const float fmax = std::numeric_limits<float>::max();
  const struct {
    double value;
    size_t payload;
  } cases[] = {
      {static_cast<double>(fmax), 4},
      {static_cast<double>(std::numeric_limits<float>::denorm_min()), 4},
      {std::nextafter(static_cast<double>(fmax), 1e300), 8},  // just past float's range
      {1e-45, 8},
      {-std::numeric_limits<double>::infinity(), 4},
      {0.0, 4},
  };
  for (const auto& c : cases) {
    const Bytes b = encode_one(1, c.value);
    // The 2 is the leading byte plus a one-byte key, so the rest is the payload width alone.
    EXPECT_EQ(b.size(), 2 + c.payload) << c.value;
    const std::optional<PropertyValue> back = CompactProps(b, 1).get(1);
    ASSERT_TRUE(back);
    // The sign is checked on its own because 0.0 and -0.0 compare equal.
    EXPECT_EQ(std::signbit(*back->get_if<double>()), std::signbit(c.value));
    EXPECT_EQ(*back->get_if<double>(), c.value);
  }
}

TEST(CompactProps, ReadersTakeLenientCodes) {
  // Key width code 3 reads as four bytes; a Float size code 2 as eight bytes;
  // kinds 14 and 15 as Null without payload.
  const Bytes b = {0x33, 0x01, 0, 0, 0,    0x07, 0x84, 0x02, 0,    0,
                   0,    0,    0, 0, 0xF0, 0x3F, 0x0E, 0x03, 0x0F, 0x04};
  // Four entries: 0x33 has key width code 3, so its key is 01 00 00 00 and its value 07; 0x84 is a
  // Float with size code 2, followed by key 02 and the eight bytes of 1.0; 0x0E and 0x0F carry
  // just their keys 03 and 04. A wrong width for any entry would shift where the next one starts.
  CompactProps p(b, 4);
  EXPECT_TRUE(p.validate().has_value());
  EXPECT_EQ(p.get(1), PropertyValue(int64_t{7}));
  EXPECT_EQ(p.get(2), PropertyValue(1.0));
  EXPECT_EQ(p.get(3), PropertyValue());
  EXPECT_EQ(p.get(4), PropertyValue());
}

TEST(CompactProps, UnorderedStoredMapReadsOrderedWithLastValueWinning) {
  const Bytes b = {0x08, 0x01, 3, 0, 0,   0,        //
                   1,    0,    0, 0, 'b', 0x03, 1,  //
                   1,    0,    0, 0, 'a', 0x03, 2,  //
                   1,    0,    0, 0, 'b', 0x03, 3};
  const std::optional<PropertyValue> v = CompactProps(b, 1).get(1);
  ASSERT_TRUE(v);
  // The stored pairs are b=1, a=2, b=3. The later b replaces the earlier one and the map comes
  // back with two keys.
  EXPECT_EQ(*v, PropertyValue(PropertyMap({{"a", int64_t{2}}, {"b", int64_t{3}}})));
}

TEST(CompactProps, InsertMovesEntryToEndAndReturnsOld) {
  CompactProps p;
  EXPECT_EQ(p.insert(1, int64_t{10}).value(), std::nullopt);
  EXPECT_EQ(p.insert(2, "x").value(), std::nullopt);
  // Replacing cuts the old entry out and appends the new one, so the entry for key 1 now follows
  // key 2 and the count stays at 2.
  EXPECT_EQ(p.insert(1, int64_t{11}).value(), PropertyValue(int64_t{10}));
  EXPECT_EQ(p.count(), 2);
  EXPECT_EQ(bytes_of(p), (Bytes{0x05, 0x02, 1, 0, 0, 0, 'x', 0x03, 0x01, 11}));
  std::vector<uint32_t> order;
  p.for_each([&](uint32_t key, PropertyValue&&) { order.push_back(key); });
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 1}));

  const Bytes before = bytes_of(p);
  // Removing an absent key must change neither the bytes nor the count.
  EXPECT_EQ(p.remove(9), std::nullopt);
  EXPECT_EQ(bytes_of(p), before);
  EXPECT_EQ(p.count(), 2);
  EXPECT_EQ(p.remove(2), PropertyValue("x"));
  EXPECT_EQ(bytes_of(p), (Bytes{0x03, 0x01, 11}));
  EXPECT_EQ(p.count(), 1);
  EXPECT_EQ(p.remove(1), PropertyValue(int64_t{11}));
  EXPECT_TRUE(p.bytes().empty());
  EXPECT_TRUE(p.empty());
}

// Short lists live inside the object, longer ones on the heap: a list that
// grows and shrinks across the boundary, is copied, moved and trimmed keeps
// exactly the bytes of its entries.
TEST(CompactProps, ListsCrossingTheInlineBoundaryKeepTheirBytes) {
  // The entries take 3, 4, 10, 10, 6, 3 and 19 bytes, so the list grows through 3, 7, 17, 27, 33
  // and 36 to 55 bytes.
  const PropertyValue values[] = {int64_t{7}, int64_t{2020}, "abcd", 0.1, "", int64_t{-5}, "a longer text"};
  CompactProps p;
  Bytes model;
  for (uint32_t key = 0; key < std::size(values); ++key) {
    ASSERT_TRUE(p.push(key + 1, values[key]).has_value());
    const Bytes one = encode_one(key + 1, values[key]);
    model.insert(model.end(), one.begin(), one.end());
    EXPECT_EQ(bytes_of(p), model) << key;
    // A byte capacity of 0 means the entries sit inside the object; the heap is used exactly when
    // they exceed kInlineBytes.
    EXPECT_EQ(p.byte_capacity() == 0, model.size() <= CompactProps::kInlineBytes) << key;
    EXPECT_EQ(p.get(key + 1), values[key]);
  }
  CompactProps copy = p;
  EXPECT_EQ(copy, p);
  // A copy must own its storage; sharing it would let a change to one list show up in the other.
  EXPECT_EQ(copy.bytes().data() == p.bytes().data(), false);
  // Entries removed from the front take the list back inside.
  for (uint32_t key = 0; key + 1 < std::size(values); ++key) {
    EXPECT_EQ(p.remove(key + 1), values[key]);
    const Bytes first = encode_one(key + 1, values[key]);
    model.erase(model.begin(), model.begin() + static_cast<ptrdiff_t>(first.size()));
    EXPECT_EQ(bytes_of(p), model) << key;
    // The last entry slides forward with each removal and must stay readable, also when the list
    // moves back inside the object.
    EXPECT_EQ(p.get(static_cast<uint32_t>(std::size(values))), values[std::size(values) - 1]);
  }
  // The list now holds key 7 and then key 1. Taking key 7 away leaves a three-byte entry, which
  // needs no heap room.
  ASSERT_TRUE(p.insert(1, int64_t{1}).has_value());
  ASSERT_TRUE(p.remove(static_cast<uint32_t>(std::size(values))).has_value());
  EXPECT_EQ(bytes_of(p), (Bytes{0x03, 0x01, 1}));
  EXPECT_EQ(p.byte_capacity(), 0u);

  CompactProps moved = std::move(copy);
  EXPECT_EQ(moved.count(), std::size(values));
  EXPECT_EQ(moved.get(3), PropertyValue("abcd"));
  CompactProps assigned;
  assigned = moved;
  const CompactProps& same = assigned;
  // Self-assignment must keep the entries: releasing the old storage before copying from it would
  // lose them.
  assigned = same;
  EXPECT_EQ(assigned, moved);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.get(7), PropertyValue("a longer text"));
  // Room taken ahead by growth is given back.
  const size_t capacity = assigned.byte_capacity();
  assigned.shrink_to_fit();
  EXPECT_LE(assigned.byte_capacity(), capacity);
  EXPECT_EQ(assigned.get(4), PropertyValue(0.1));
  EXPECT_TRUE(assigned.validate().has_value());
}

TEST(CompactProps, GetStrBorrowsTextOnly) {
  CompactProps p;
  ASSERT_TRUE(p.push(1, "hello").has_value());
  ASSERT_TRUE(p.push(2, int64_t{3}).has_value());
  const std::optional<std::string_view> s = p.get_str(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "hello");
  // The text starts six bytes in: leading byte, one-byte key and four-byte length. The view points
  // into the list's own bytes, so it must not be used after the list is changed or destroyed.
  EXPECT_EQ(s->data(), reinterpret_cast<const char*>(p.bytes().data() + 6));  // no copy
  EXPECT_EQ(p.get_str(2), std::nullopt);
  EXPECT_EQ(p.get_str(3), std::nullopt);
  // Not UTF-8, and a length running past the end: none.
  EXPECT_EQ(CompactProps(Bytes{0x05, 0x01, 1, 0, 0, 0, 0xFF}, 1).get_str(1), std::nullopt);
  EXPECT_EQ(CompactProps(Bytes{0x05, 0x01, 9, 0, 0, 0, 'a'}, 1).get_str(1), std::nullopt);
}

TEST(CompactProps, BatchReadsFillEverySlotOfTheirKey) {
  CompactProps p;
  ASSERT_TRUE(p.push(1, int64_t{100}).has_value());
  ASSERT_TRUE(p.push(2, "two").has_value());
  ASSERT_TRUE(p.push(3, int64_t{-300}).has_value());

  const uint32_t keys[] = {3, 3, 2, 9};
  // The stale values show that get_many() writes every slot: the first is overwritten and the last
  // is emptied, since key 9 is absent.
  std::optional<PropertyValue> slots[4] = {PropertyValue("stale"), {}, {}, PropertyValue("stale")};
  p.get_many(keys, slots);
  EXPECT_EQ(slots[0], PropertyValue(int64_t{-300}));
  EXPECT_EQ(slots[1], PropertyValue(int64_t{-300}));  // a key asked twice fills both slots
  EXPECT_EQ(slots[2], PropertyValue("two"));
  EXPECT_EQ(slots[3], std::nullopt);

  // The flags start at 1, so the zeros checked below must have been written by the call. A caller
  // has to look at the flag before using a number, because slots without an integer keep their old
  // content.
  uint8_t found[4] = {1, 1, 1, 1};
  int64_t out[4] = {0, 0, 42, 0};
  p.get_many_ints(keys, found, out);
  EXPECT_THAT(found, testing::ElementsAre(1, 1, 0, 0));
  EXPECT_EQ(out[0], -300);
  EXPECT_EQ(out[1], -300);
  EXPECT_EQ(out[2], 42);  // the string leaves its slot untouched
}

// The in-place read names what get_many() would build: the same slots
// found, numbers and texts equal to the built values, and the built value
// back through decode_scalar(), for every kind and width.
TEST(CompactProps, ScalarReadsAgreeWithBuiltValues) {
  const PropertyValue values[] = {
      PropertyValue(int64_t{0}),
      PropertyValue(int64_t{-129}),
      PropertyValue(int64_t{70000}),
      PropertyValue(std::numeric_limits<int64_t>::min()),
      PropertyValue(0.5),
      PropertyValue(0.1),
      PropertyValue(std::nan("")),
      PropertyValue(-0.0),
      PropertyValue(""),
      PropertyValue("Zürich"),
      PropertyValue(true),
      PropertyValue(false),
      list({int64_t{1}, "a"}),
      PropertyValue(PropertyBytes{1, 2}),
      PropertyValue(Point2D{1, 2, 7}),
      PropertyValue(DateTimeValue{12}),
  };
  CompactProps p;
  std::vector<uint32_t> keys;
  for (uint32_t i = 0; i < std::size(values); ++i) {
    // Key ids of every width.
    const uint32_t key = i * 40000 + 3;
    // The keys run 3, 40003, 80003 and so on, which gives one-, two- and four-byte key ids.
    ASSERT_TRUE(p.push(key, values[i]).has_value());
    keys.push_back(key);
  }
  // At this point keys[5] is 200003, the key of 0.1. After the insertion it stands at index 3 and
  // again at index 6, the pair compared below; a NaN there could not pass an equality check.
  keys.insert(keys.begin() + 3, keys[5]);  // asked twice: both slots
  keys.push_back(99);                      // absent
  std::vector<std::optional<PropertyValue>> built(keys.size());
  p.get_many(keys, built);
  std::vector<CompactProps::Scalar> scalars(keys.size());
  p.get_many_scalars(keys, scalars);
  ASSERT_TRUE(built[3].has_value());
  EXPECT_EQ(built[3], built[6]);
  for (size_t j = 0; j < keys.size(); ++j) {
    const CompactProps::Scalar& s = scalars[j];
    ASSERT_EQ(s.found, built[j].has_value()) << j;
    if (!s.found) continue;
    // A found scalar is decoded through the list it was read from, and must give the value that
    // get_many() built for the same slot.
    const std::optional<PropertyValue> back = p.decode_scalar(s);
    ASSERT_TRUE(back.has_value()) << j;
    const double* f = built[j]->get_if<double>();
    if (f != nullptr && std::isnan(*f)) {
      EXPECT_TRUE(std::isnan(*back->get_if<double>()));
      EXPECT_TRUE(std::isnan(s.float_value));
    } else {
      EXPECT_EQ(*back, *built[j]) << j;
    }
    if (const int64_t* i = built[j]->get_if<int64_t>()) {
      EXPECT_EQ(s.kind, CompactProps::Kind::Int);
      EXPECT_EQ(s.int_value, *i);
    } else if (f != nullptr) {
      EXPECT_EQ(s.kind, CompactProps::Kind::Float);
      if (!std::isnan(*f)) {
        EXPECT_EQ(std::signbit(s.float_value), std::signbit(*f)) << j;
        EXPECT_EQ(s.float_value, *f) << j;
      }
    } else if (const std::string* t = built[j]->get_if<std::string>()) {
      EXPECT_EQ(s.kind, CompactProps::Kind::String);
      EXPECT_EQ(s.text, *t);
    } else {
      // For the remaining kinds just the kind is checked, as their content is already compared
      // through decode_scalar().
      EXPECT_NE(s.kind, CompactProps::Kind::Int);
      EXPECT_NE(s.kind, CompactProps::Kind::Float);
      EXPECT_NE(s.kind, CompactProps::Kind::String);
    }
  }
  // The lenient codes 14 and 15 read as Null, as get() reads them.
  CompactProps lenient(Bytes{0x0E, 0x01}, 1);
  CompactProps::Scalar s;
  const uint32_t one[] = {1};
  lenient.get_many_scalars(one, std::span(&s, 1));
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.kind, CompactProps::Kind::Null);
  EXPECT_EQ(lenient.decode_scalar(s), PropertyValue());
}

TEST(CompactProps, MalformedBytesNeverReadOutOfBounds) {
  const struct {
    const char* what;
    Bytes bytes;
    uint16_t count;
  } cases[] = {
      {"count past the bytes", {0x03, 0x01, 0x07}, 2},
      {"bytes past the count", {0x03, 0x01, 0x07, 0x00}, 1},
      {"truncated key", {0x13, 0x01}, 1},
      {"truncated int", {0xC3, 0x01, 1, 2, 3}, 1},
      {"string length past the end", {0x05, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, 1},
      {"text not UTF-8", {0x05, 0x01, 2, 0, 0, 0, 0xC3, 0x28}, 1},
      {"list count past the end", {0x07, 0x01, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, 1},
      {"map count past the end", {0x08, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, 1},
      {"map key not UTF-8", {0x08, 0x01, 1, 0, 0, 0, 1, 0, 0, 0, 0x80, 0x00}, 1},
      {"vector count past the end", {0x0D, 0x01, 2, 0, 0, 0, 0, 0, 0x80, 0x3F}, 1},
      {"point cut short", {0x0B, 0x01, 0, 0, 0, 0}, 1},
      {"repeated key", {0x00, 0x01, 0x00, 0x01}, 2},
  };
  // Each case breaks one rule. In the truncated integer, for example, 0xC3 announces eight payload
  // bytes and three follow; in the repeated key case both entries can be parsed, yet validate()
  // refuses the second use of key 1.
  for (const auto& c : cases) {
    const CompactProps p(c.bytes, c.count);
    EXPECT_FALSE(p.validate().has_value()) << c.what;
    // Whatever they report, the readers stay inside the bytes (ASan checks).
    static_cast<void>(p.get(1));
    static_cast<void>(p.get(2));
    static_cast<void>(p.get_str(1));
    const uint32_t keys[] = {1, 2};
    CompactProps::Scalar scalars[2];
    p.get_many_scalars(keys, scalars);
    // Slots that were not found are decoded as well, so decode_scalar() has to cope with them.
    for (const CompactProps::Scalar& s : scalars) static_cast<void>(p.decode_scalar(s));
    p.for_each([](uint32_t, PropertyValue&&) {});
    // Removal edits the bytes, so it runs on a copy, which also puts copying a malformed list to
    // the test.
    CompactProps copy = p;
    static_cast<void>(copy.remove(1));
  }
}

TEST(CompactProps, NestingIsBoundedOnBothSides) {
  CompactProps p;
  EXPECT_TRUE(p.push(1, nested_list(CompactProps::kMaxNesting)).has_value());
  EXPECT_TRUE(p.validate().has_value());
  EXPECT_TRUE(p.get(1).has_value());

  const Bytes before = bytes_of(p);
  const auto too_deep = p.push(2, nested_list(CompactProps::kMaxNesting + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "invalid format: property value nested deeper than 64 levels");
  // A refused push leaves no partial entry behind, although the value is found too deep only below
  // its outer levels.
  EXPECT_EQ(bytes_of(p), before);
  EXPECT_EQ(p.count(), 1);

  // Stored bytes nested one level deeper than a writer makes are refused.
  Bytes deep = {0x07, 0x01, 1, 0, 0, 0};
  // The outer list plus 64 inner ones make 65 levels around the final Null, one more than the
  // limit.
  for (int i = 1; i <= CompactProps::kMaxNesting; ++i) deep.insert(deep.end(), {0x07, 1, 0, 0, 0});
  deep.push_back(0x00);
  const CompactProps stored(deep, 1);
  EXPECT_FALSE(stored.validate().has_value());
  // get() gives the same empty result for a value it cannot decode as for an absent key;
  // validate() tells the two apart.
  EXPECT_EQ(stored.get(1), std::nullopt);
}

TEST(CompactProps, WritersRefuseWhatReadersWouldReject) {
  CompactProps p;
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte. The next two cases put bad
  // text in a map key and in a list item, so the check has to reach nested text and apply to
  // insert() as well as push().
  const auto bad_text = p.push(1, std::string("\xC3\x28"));
  ASSERT_FALSE(bad_text.has_value());
  EXPECT_EQ(bad_text.error().message(), "invalid format: property text is not valid UTF-8");
  EXPECT_FALSE(p.push(1, PropertyMap({{std::string("\xFF"), int64_t{1}}})).has_value());
  EXPECT_FALSE(p.insert(1, list({std::string("\x80")})).has_value());
  EXPECT_TRUE(p.bytes().empty());
  EXPECT_EQ(p.count(), 0);
}

TEST(CompactProps, CountStopsAt65535Entries) {
  CompactProps p;
  // Keys 0 to 65534 fill the list, so 70000 below is a new key and would be entry 65536, more than
  // a 16-bit count can hold.
  for (uint32_t k = 0; k < CompactProps::kMaxEntries; ++k) ASSERT_TRUE(p.push(k, nullptr).has_value());
  EXPECT_EQ(p.count(), 65535);
  const auto full = p.insert(70000, true);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "constraint violation: a property list holds at most 65535 entries");
  EXPECT_EQ(p.count(), 65535);
  // Replacing an existing key still works at the limit.
  EXPECT_EQ(p.insert(7, true).value(), PropertyValue());
  EXPECT_EQ(p.count(), 65535);
  EXPECT_TRUE(p.validate().has_value());
}

}  // namespace
}  // namespace core::graph::tests::compact_props_test

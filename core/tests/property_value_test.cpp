/*
 * Checks property values and maps from the outside: the kind tag and type name of a value, its
 * debug text, its equality, the independence of a copy, and the key order of a map. Most tests
 * walk a table that pairs an input with its exact expected result, so a changed format shows up as
 * a text difference. The map tests compare a map filled one key at a time with one built from a
 * whole list, which must end up equal. The tests share no state and can run in any order.
 */
#include "core/property_value.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/format/float_text.h"

namespace core::tests::property_value_test {
namespace {

TEST(PropertyValue, TagsAndTypeNames) {
  const std::vector<std::pair<PropertyValue, std::string_view>> cases = {
      {PropertyValue(), "Null"},
      {PropertyValue(true), "Boolean"},
      {PropertyValue(int64_t{1}), "Integer"},
      {PropertyValue(1.5), "Float"},
      {PropertyValue("s"), "String"},
      {PropertyValue(PropertyBytes{1}), "Bytes"},
      {PropertyValue(PropertyList{}), "List"},
      {PropertyValue(PropertyMap{}), "Map"},
      {PropertyValue(DateTimeValue{1}), "DateTime"},
      {PropertyValue(DurationValue{1}), "Duration"},
      {PropertyValue(Point2D{}), "Point2D"},
      {PropertyValue(Point3D{}), "Point3D"},
      {PropertyValue(PropertyVector{}), "Vector"},
  };
  // The position of a row is the tag it expects, so rows must follow the order of the kinds. The
  // count check makes a kind without a row here fail.
  ASSERT_EQ(cases.size(), static_cast<size_t>(kPropertyKindCount));
  for (size_t tag = 0; tag < cases.size(); ++tag) {
    EXPECT_EQ(static_cast<size_t>(cases[tag].first.kind()), tag);
    EXPECT_EQ(cases[tag].first.type_name(), cases[tag].second);
  }
}

TEST(PropertyValue, DebugRendering) {
  // Set in the order b, a, yet the expected text below lists a first: the rendering follows key
  // order, not insertion order.
  PropertyMap m;
  m.set("b", PropertyValue(true));
  m.set("a", PropertyValue("x\"y\\z\n"));
  const std::vector<std::pair<PropertyValue, std::string>> cases = {
      {PropertyValue(), "Null"},
      {PropertyValue(true), "Bool(true)"},
      {PropertyValue(int64_t{-3}), "Int(-3)"},
      {PropertyValue(2.5), "Float(2.5)"},
      {PropertyValue(1.0), "Float(1.0)"},
      {PropertyValue(DateTimeValue{17}), "DateTime(17)"},
      {PropertyValue(DurationValue{90}), "Duration(90)"},
      {PropertyValue(PropertyBytes{1, 2, 255}), "Bytes([1, 2, 255])"},
      {PropertyValue(PropertyList{PropertyValue(int64_t{1}), PropertyValue()}), "List([Int(1), Null])"},
      {PropertyValue(PropertyVector{1.0f, 0.5f}), "Vector([1.0, 0.5])"},
      {PropertyValue(PropertyVector{0.1f}), "Vector([0.1])"},
      {PropertyValue(std::move(m)), "Map({\"a\": String(\"x\\\"y\\\\z\\n\"), \"b\": Bool(true)})"},
      {PropertyValue(Point2D{1.0, 2.0, 0}), "Point2D { x: 1.0, y: 2.0, srid: 0 }"},
      {PropertyValue(Point3D{1.0, 2.0, 3.0, 4326}), "Point3D { x: 1.0, y: 2.0, z: 3.0, srid: 4326 }"},
      {PropertyValue("tab\tnul\x01"
                     "\xc3\xa9"),
       "String(\"tab\\tnul\\u{1}\xc3\xa9\")"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(debug_string(value), text);
}

// Pins where plain notation gives way to an exponent: 9999999999999998.0 is still plain and 1e16
// is not, 0.0001 is plain and 1.5e-5 is not. Negative zero keeps its sign, while NaN loses it.
TEST(PropertyValue, FloatDiagnostics) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {
      {1e16, "1e16"},
      {1.5e-5, "1.5e-5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e-4, "0.0001"},
      {0.1, "0.1"},
      {-123.456, "-123.456"},
      {1e300, "1e300"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {123456789012345680.0, "1.2345678901234568e17"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format::debug_float(v), text) << text;
  // The float overload must pick the shortest digits for a float. Widened to double first, the
  // largest float would print as 3.4028234663852886e38.
  EXPECT_EQ(format::debug_float(1e16f), "1e16");
  EXPECT_EQ(format::debug_float(3.4028235e38f), "3.4028235e38");
}

// Renderings must differ where values differ in kind or in the sign of zero, but NaNs of different
// sign and payload share one text.
TEST(PropertyValue, DistinctRenderings) {
  EXPECT_NE(debug_string(PropertyValue(int64_t{1})), debug_string(PropertyValue(1.0)));
  EXPECT_NE(debug_string(PropertyValue(0.0)), debug_string(PropertyValue(-0.0)));
  EXPECT_EQ(debug_string(PropertyValue(std::nan(""))), debug_string(PropertyValue(-std::nan("1"))));
}

TEST(PropertyValue, CopyIsDeepAndIndependent) {
  PropertyMap inner;
  inner.set("k", PropertyValue(std::string(100, 'x')));
  PropertyList list{PropertyValue(inner), PropertyValue(inner)};
  PropertyValue original(std::move(list));
  PropertyValue copy = original;
  EXPECT_EQ(copy, original);
  // Points into the copy's own list, so the change below is made in place, two levels down.
  auto* elems = copy.get_if<PropertyList>();
  ASSERT_NE(elems, nullptr);
  (*elems)[0].get_if<PropertyMap>()->set("k", PropertyValue("changed"));
  EXPECT_NE(copy, original);
  // The original must still hold the 100 x characters; a list or map shared between the two would
  // show "changed" here.
  const auto* orig_map = original.get_if<PropertyList>()->at(0).get_if<PropertyMap>();
  EXPECT_EQ(*orig_map->find("k"), PropertyValue(std::string(100, 'x')));
}

TEST(PropertyMap, KeepsKeysUniqueAndByteOrdered) {
  // Key "b" comes twice, and the later value, 5, must win. The accented key starts with byte 0xc3
  // and sorts after the ASCII keys only if bytes compare as unsigned.
  PropertyMap m({{"b", PropertyValue(1)},
                 {"ab", PropertyValue(2)},
                 {"a", PropertyValue(3)},
                 {"\xc3\xa9", PropertyValue(4)},
                 {"b", PropertyValue(5)}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b", "\xc3\xa9"}));
  EXPECT_EQ(*m.find("b"), PropertyValue(5));
  EXPECT_EQ(m.find("c"), nullptr);
  EXPECT_TRUE(m.erase("ab"));
  EXPECT_FALSE(m.erase("ab"));
  // Five entries gave four keys, and one erase that took effect leaves three.
  EXPECT_EQ(m.size(), 3u);
}

// Built from entries at once, a map holds what setting them one by one in
// the same order leaves: the keys in byte order, the last value of a
// repeated key. Short and long lists take different sorts.
TEST(PropertyMap, BuiltAtOnceAsSetOneByOne) {
  std::vector<std::vector<std::string>> cases = {
      {},
      {"a"},
      {"a", "b", "c"},
      {"c", "b", "a"},
      {"b", "b"},
      {"b", "a", "b", "a", "b"},
      {"id", "name", "email", "age", "city", "score", "joined"},
      {"\xc3\xa9", "z", "", "z", "a", ""},
  };
  for (const size_t n : {16, 17, 40}) {
    std::vector<std::string> keys;
    // As 7 and 13 share no factor, the first 13 keys are the letters a to m, each once and out of
    // order (a, h, b, i, ...), and then the sequence repeats. With n = 16, a, h and b come twice;
    // with n = 40, a comes four times and the others three times.
    for (size_t i = 0; i < n; ++i) keys.push_back(std::string(1, static_cast<char>('a' + (i * 7) % 13)));
    cases.push_back(keys);
  }
  for (const std::vector<std::string>& keys : cases) {
    std::vector<PropertyMap::Entry> entries;
    PropertyMap one_by_one;
    for (size_t i = 0; i < keys.size(); ++i) {
      // The value is the position in the list, so it tells which duplicate survived: b, a, b, a, b
      // must leave a = 3 and b = 4.
      entries.emplace_back(keys[i], PropertyValue(static_cast<int64_t>(i)));
      one_by_one.set(keys[i], PropertyValue(static_cast<int64_t>(i)));
    }
    const PropertyMap at_once(std::move(entries));
    const std::string text = fmt::format("{}", fmt::join(keys, ","));
    // Stops here on a size mismatch, since the loop below indexes both entry lists with the same
    // i.
    ASSERT_EQ(at_once.entries().size(), one_by_one.entries().size()) << text;
    for (size_t i = 0; i < at_once.entries().size(); ++i) {
      EXPECT_EQ(at_once.entries()[i].first, one_by_one.entries()[i].first) << text;
      EXPECT_EQ(at_once.entries()[i].second, one_by_one.entries()[i].second) << text;
    }
  }
}

// Equality looks at the kind as well as the number: 5 as a date-time is not 5 as a duration.
TEST(PropertyValue, IntAndFloatOfSameNumberDiffer) {
  EXPECT_NE(PropertyValue(int64_t{1}), PropertyValue(1.0));
  EXPECT_EQ(PropertyValue(DateTimeValue{5}), PropertyValue(DateTimeValue{5}));
  EXPECT_NE(PropertyValue(DateTimeValue{5}), PropertyValue(DurationValue{5}));
}

}  // namespace
}  // namespace core::tests::property_value_test

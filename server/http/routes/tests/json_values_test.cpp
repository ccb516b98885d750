/*
 * Tests how query values and stored properties are written as JSON, how large that text may get,
 * and how request parameters are read back from JSON. Most cases are tables of a value and its
 * exact text, passed through the json_of helpers, which write into a string with a JsonWriter. The
 * bound is compared with the text really written, so the two must be changed together. The
 * parameters go the other way: parsed JSON becomes a map of values or an error that names the
 * parameter.
 */
#include "server/http/routes/json_values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "cypher/calendar_date.h"
#include "cypher/temporal_payloads.h"
#include "server/http/json_parse.h"

namespace server::http::routes::tests::json_values_test {
namespace {

using core::PropertyMap;
using core::PropertyValue;
using cypher::CypherList;
using cypher::CypherMap;
using cypher::CypherValue;

std::string json_of(const CypherValue& v) {
  std::string out;
  core::format::JsonWriter w(out);
  cypher_value_to_json(w, v);
  EXPECT_TRUE(w.complete());
  return out;
}

std::string json_of(const PropertyValue& v) {
  std::string out;
  core::format::JsonWriter w(out);
  property_value_to_json(w, v);
  return out;
}

// The properties are given with "name" before "age", while the expected text has them sorted; the
// labels keep their order.
CypherValue node() {
  return CypherValue(
      cypher::CypherNode{core::NodeId{7},
                         {"Person", "Admin"},
                         PropertyMap({{"name", PropertyValue("ann")}, {"age", PropertyValue(3)}})});
}

CypherValue edge() {
  return CypherValue(cypher::CypherEdge{core::EdgeId{5}, "KNOWS", core::NodeId{1}, core::NodeId{2},
                                        PropertyMap({{"since", PropertyValue(2020)}})});
}

TEST(JsonValues, QueryValues) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    CypherValue value;
    std::string json;
  };
  // The float 2.0 keeps its fraction, so it can be told from the integer 2. JSON has no NaN or
  // infinity, hence null. Map keys are sorted by byte, which puts the underscore (5F) before the
  // letter a (61). The smallest integer is written as a subtraction because 9223372036854775808
  // does not fit a signed 64-bit literal.
  const Case cases[] = {
      {CypherValue(), "null"},
      {CypherValue(true), "true"},
      {CypherValue(int64_t{2}), "2"},
      {CypherValue(2.0), "2.0"},
      {CypherValue(int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {CypherValue(nan), "null"},
      {CypherValue(inf), "null"},
      {CypherValue(-inf), "null"},
      {CypherValue("a\"b\n"), R"("a\"b\n")"},
      {CypherValue(CypherList{CypherValue(1), CypherValue(), CypherValue(0.5)}), "[1,null,0.5]"},
      {CypherValue(CypherMap({{"b", CypherValue(1)}, {"a", CypherValue(2)}, {"_z", CypherValue()}})),
       R"({"_z":null,"a":2,"b":1})"},
      {node(), R"({"_type":"node","id":7,"labels":["Person","Admin"],"properties":{"age":3,"name":"ann"}})"},
      {edge(), R"({"_type":"edge","id":5,"properties":{"since":2020},"source":1,"target":2,"type":"KNOWS"})"},
      {CypherValue(core::NodeId{3}), R"({"_type":"node_ref","id":3})"},
      {CypherValue(
           cypher::CypherEdgeRef{core::EdgeId{4}, core::EdgeTypeId{1}, core::NodeId{1}, core::NodeId{2}}),
       R"({"_type":"edge_ref","id":4})"},
      {CypherValue(cypher::CypherPath{CypherList{node(), CypherValue(core::NodeId{2})}, CypherList{edge()}}),
       R"({"_type":"path","edges":[{"_type":"edge","id":5,"properties":{"since":2020},"source":1,"target":2,)"
       R"("type":"KNOWS"}],"nodes":[{"_type":"node","id":7,"labels":["Person","Admin"],"properties":{"age":3,)"
       R"("name":"ann"}},{"_type":"node_ref","id":2}]})"},
      {CypherValue(cypher::CypherDate{*cypher::CalendarDate::from_ymd(2024, 1, 31)}), R"("2024-01-31")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_of(c.value), c.json);
    // The bound has to leave room for at least one byte beyond the text itself.
    EXPECT_GE(json_text_bound(c.value), c.json.size() + 1) << c.json;
  }
}

// The bound an answer charges for a value before writing it never falls
// short of what is written: texts of every escape, of bytes past ASCII
// well-formed or not, and large values of each kind.
TEST(JsonValues, TheTextBoundIsNeverShort) {
  // Holds every control character and, from 128 on, bytes that do not form valid UTF-8 in this
  // order.
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  std::vector<CypherValue> nodes(1'000, node());
  const CypherValue values[] = {
      CypherValue(std::string(100'000, '\x01')),
      CypherValue(std::string(100'000, '"')),
      CypherValue(std::string(100'000, '\xff')),
      CypherValue(every_byte),
      CypherValue("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc3"),
      CypherValue(CypherList(100'000, CypherValue(int64_t{-9223372036854775807 - 1}))),
      CypherValue(CypherList(100'000, CypherValue(-1.2345678901234567e-300))),
      CypherValue(CypherList(nodes.begin(), nodes.end())),
      CypherValue(CypherMap({{std::string(1'000, '\x02'), CypherValue(every_byte)}})),
      CypherValue(cypher::CypherNode{core::NodeId{1},
                                     {std::string(1'000, '\n')},
                                     PropertyMap({{"t", PropertyValue(std::string(10'000, '\x03'))}})}),
  };
  for (const CypherValue& v : values)
    EXPECT_GE(json_text_bound(v), json_of(v).size() + 1) << json_of(v).substr(0, 80);
}

TEST(JsonValues, StoredProperties) {
  const double nan = std::nan("");
  struct Case {
    PropertyValue value;
    std::string json;
  };
  // Vector elements are floats widened to double, so 0.1f shows the digits of its real value.
  // Dates and times stored as tagged strings lose the tag only if the tag is known and the rest is
  // valid, and this holds inside lists too. An untagged date is plain text and looks the same in
  // the answer.
  const Case cases[] = {
      {PropertyValue(core::PropertyBytes{0, 255}), "[0,255]"},
      {PropertyValue(core::PropertyVector{0.5f, 0.1f}), "[0.5,0.10000000149011612]"},
      {PropertyValue(core::PropertyVector{std::numeric_limits<float>::infinity()}), "[null]"},
      {PropertyValue(core::Point2D{1.5, nan, 4326}), R"({"srid":4326,"x":1.5,"y":null})"},
      {PropertyValue(core::Point3D{1, 2, 3, 9157}), R"({"srid":9157,"x":1.0,"y":2.0,"z":3.0})"},
      {PropertyValue(core::DateTimeValue{-5}), R"({"datetime_ms":-5})"},
      {PropertyValue(core::DurationValue{86400000}), R"({"duration_ms":86400000})"},
      {PropertyValue("__cypher_date:2024-01-31"), R"("2024-01-31")"},
      {PropertyValue("__cypher_localtime:10:30"), R"("10:30")"},
      {PropertyValue("__cypher_time:10:30+01:00"), R"("10:30+01:00")"},
      {PropertyValue("__cypher_localdatetime:2024-01-31T10:30:05.5"), R"("2024-01-31T10:30:05.5")"},
      {PropertyValue("__cypher_datetime:2024-01-31T10:30Z[UTC]"), R"("2024-01-31T10:30Z[UTC]")"},
      {PropertyValue("__cypher_duration:P1DT2H"), R"("P1DT2H")"},
      // Text that only looks tagged stays as it is.
      {PropertyValue("__cypher_date:not a date"), R"("__cypher_date:not a date")"},
      {PropertyValue("__cypher_other:1"), R"("__cypher_other:1")"},
      {PropertyValue("1990-05-01"), R"("1990-05-01")"},
      {PropertyValue(core::PropertyList{PropertyValue("__cypher_date:1990-05-01")}), R"(["1990-05-01"])"},
      {PropertyValue(
           core::PropertyList{PropertyValue(1), PropertyValue(PropertyMap({{"k", PropertyValue()}}))}),
       R"([1,{"k":null}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_of(c.value), c.json);
}

TEST(JsonValues, DeepValuesAreWalkedWithoutRecursion) {
  // A walk with one stack frame per level would risk exhausting the stack at this depth.
  constexpr int kDepth = 200'000;
  CypherValue v(int64_t{1});
  for (int i = 0; i < kDepth; ++i) {
    CypherList list;
    // Moved and not copied, since a copy would repeat all the levels built so far in every round.
    list.push_back(std::move(v));
    v = CypherValue(std::move(list));
  }
  const std::string json = json_of(v);
  EXPECT_EQ(json, std::string(kDepth, '[') + "1" + std::string(kDepth, ']'));
}

TEST(JsonValues, Parameters) {
  // "big" has an exponent and is therefore read as a float, rounded to the nearest double; the
  // same number written as an integer is refused further down. An object with a "_type" stays an
  // ordinary map, and a date stays a string.
  auto body = parse_json(
      R"({"big": 1.8446744073709551615e19, "neg": -1, "f": 1.5, "i": 9223372036854775807,
          "node": {"_type": "node", "id": 1}, "date": "2024-01-31", "list": [1, "a", null]})");
  ASSERT_TRUE(body);
  // value() throws if the parameters were refused, which fails the test before the map is used.
  const cypher::ValueMap params = json_to_params(*body).value();
  ASSERT_EQ(params.size(), 7u);
  EXPECT_EQ(params.at("big").kind(), CypherValue::Kind::Float);
  EXPECT_EQ(params.at("big").as_float(), 1.8446744073709552e19);
  EXPECT_EQ(params.at("neg").as_int(), -1);
  EXPECT_EQ(params.at("f").as_float(), 1.5);
  EXPECT_EQ(params.at("i").as_int(), std::numeric_limits<int64_t>::max());
  ASSERT_EQ(params.at("node").kind(), CypherValue::Kind::Map);
  EXPECT_EQ(params.at("node").as_map().find("id")->as_int(), 1);
  EXPECT_EQ(params.at("date").kind(), CypherValue::Kind::String);
  EXPECT_EQ(json_of(params.at("list")), R"([1,"a",null])");

  // A body that is not an object counts as having no parameters and is not an error.
  for (const char* none : {"null", "[1]", "\"s\"", "3", "{}", "true"}) {
    auto v = parse_json(none);
    ASSERT_TRUE(v);
    EXPECT_TRUE(json_to_params(*v)->empty()) << none;
  }
  // An integer past int64, at any depth, is refused by the parameter's name.
  for (const char* wide :
       {R"({"a": 1, "x": 9223372036854775808})", R"({"x": {"y": [1, 18446744073709551615]}})"}) {
    auto v = parse_json(wide);
    ASSERT_TRUE(v);
    const auto params = json_to_params(*v);
    ASSERT_FALSE(params) << wide;
    // In the second text the integer sits in a list inside a map, yet the message names the
    // outermost key, "x".
    EXPECT_THAT(params.error(), ::testing::StartsWith("parameter 'x' holds the integer ")) << wide;
    EXPECT_THAT(params.error(), ::testing::EndsWith(", past the 64-bit signed range")) << wide;
  }
  // A long name is shown by its first 256 bytes, never cut inside a character.
  for (const auto& [name, shown] : std::vector<std::pair<std::string, std::string>>{
           {std::string(100000, 'n'), std::string(256, 'n') + "..."},
           {std::string(255, 'n') + "\u00e9" + "tail", std::string(255, 'n') + "..."},
           {std::string(256, 'n'), std::string(256, 'n')}}) {
    // In the second name the two bytes of é are the 256th and 257th, so a cut at 256 would split
    // it and only 255 bytes are shown. A name of exactly 256 bytes is shown whole and without
    // dots.
    auto v = parse_json("{\"" + name + "\": 9223372036854775808}");
    ASSERT_TRUE(v);
    const auto params = json_to_params(*v);
    ASSERT_FALSE(params);
    EXPECT_EQ(params.error(), "parameter '" + shown +
                                  "' holds the integer 9223372036854775808, past the 64-bit signed range");
  }
}

}  // namespace
}  // namespace server::http::routes::tests::json_values_test

/*
 * Pins down the type names and debug texts of CypherValue, what copying, moving and assigning do
 * to a value, and how CypherMap orders and replaces keys. Each test builds its own values, so the
 * tests share no state. Beyond its own table, fmt_debug serves as the probe for changes: the
 * assignment and key-order tests spell out its literal text, so an altered format breaks those
 * too.
 */
#include "cypher/cypher_value.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cypher/tests/value_builders.h"
#include "cypher/value_order.h"

namespace cypher::tests::cypher_value_test {
namespace {

using namespace value_builders;

CypherValue node_value() {
  // DebugText relies on the quote in the second label, which it expects escaped, and on "name"
  // being set before "age", which it expects printed in key order.
  CypherNode n{core::NodeId{1}, {"Person", "Emp\"loyee"}, {}};
  n.properties.set("name", "Ann");
  n.properties.set("age", int64_t{42});
  return CypherValue(std::move(n));
}

CypherValue edge_value() {
  return CypherValue(CypherEdge{core::EdgeId{3}, "KNOWS", core::NodeId{1}, core::NodeId{2}, {}});
}

CypherEdgeRef edge_ref() { return {core::EdgeId{3}, core::EdgeTypeId{0}, core::NodeId{1}, core::NodeId{2}}; }

TEST(CypherValue, TypeNames) {
  const std::pair<CypherValue, std::string_view> cases[] = {
      {CypherValue(), "NULL"},
      {true, "BOOLEAN"},
      {1, "INTEGER"},
      {1.5, "FLOAT"},
      {"x", "STRING"},
      {L({}), "LIST"},
      {M({}), "MAP"},
      {node_value(), "NODE"},
      {core::NodeId{1}, "NODE"},
      {edge_value(), "RELATIONSHIP"},
      {edge_ref(), "RELATIONSHIP"},
      {CypherPath{}, "PATH"},
      {CypherDate{}, "DATE"},
      {CypherLocalTime{}, "LOCAL_TIME"},
      {CypherTime{}, "TIME"},
      {CypherLocalDateTime{}, "LOCAL_DATE_TIME"},
      {CypherDateTime{}, "DATE_TIME"},
      {CypherDuration{}, "DURATION"},
  };
  // NODE and RELATIONSHIP each take two rows, one for the full value and one for the reference,
  // which makes 18 rows for 16 names. A change in the number of kinds stops the build here until
  // the table follows.
  static_assert(std::size(cases) == CypherValue::kKindCount);
  for (const auto& [value, name] : cases) EXPECT_EQ(value.type_name(), name) << value.fmt_debug();
}

TEST(CypherValue, DebugText) {
  CypherPath path{{core::NodeId{1}, core::NodeId{2}}, {edge_ref()}};
  // Finite floats print with a fraction or an exponent, so 1.0 cannot be mistaken for Integer(1).
  // The string with a zero byte is given its length, 3, because a length found by scanning would
  // stop at that byte. Integers read Integer(2) in a map but Int(42) among a node's properties.
  const std::pair<CypherValue, std::string> cases[] = {
      {CypherValue(), "Null"},
      {true, "Bool(true)"},
      {-5, "Integer(-5)"},
      {std::numeric_limits<int64_t>::min(), "Integer(-9223372036854775808)"},
      {1.0, "Float(1.0)"},
      {1.5, "Float(1.5)"},
      {-0.0, "Float(-0.0)"},
      {1e16, "Float(1e16)"},
      {0.00001, "Float(1e-5)"},
      {0.0001, "Float(0.0001)"},
      {std::nan(""), "Float(NaN)"},
      {-std::numeric_limits<double>::infinity(), "Float(-inf)"},
      {"it's \"q\"\\\n\t\r", "String(\"it's \\\"q\\\"\\\\\\n\\t\\r\")"},
      {std::string_view("a\0b", 3), "String(\"a\\0b\")"},
      {"é€", "String(\"é€\")"},
      {"a\u200bb\x7f", "String(\"a\\u{200b}b\\u{7f}\")"},  // unprintable characters escape
      {L({1, CypherValue()}), "List([Integer(1), Null])"},
      {L({}), "List([])"},
      {M({}), "Map({})"},
      {M({{"b", 2}, {"a", L({"x"})}}), "Map({\"a\": List([String(\"x\")]), \"b\": Integer(2)})"},
      {core::NodeId{7}, "NodeRef(NodeId(7))"},
      {edge_ref(),
       "EdgeRef { id: EdgeId(3), edge_type_id: EdgeTypeId(0), source: NodeId(1), target: NodeId(2) }"},
      {node_value(),
       "Node { id: NodeId(1), labels: [\"Person\", \"Emp\\\"loyee\"], properties: {\"age\": Int(42), "
       "\"name\": "
       "String(\"Ann\")} }"},
      {edge_value(),
       "Edge { id: EdgeId(3), edge_type: \"KNOWS\", source: NodeId(1), target: NodeId(2), properties: {} }"},
      {path,
       "Path { nodes: [NodeRef(NodeId(1)), NodeRef(NodeId(2))], edges: [EdgeRef { id: EdgeId(3), "
       "edge_type_id: "
       "EdgeTypeId(0), source: NodeId(1), target: NodeId(2) }] }"},
      {CypherPath{{core::NodeId{1}}, {}}, "Path { nodes: [NodeRef(NodeId(1))], edges: [] }"},
      {CypherPath{}, "Path { nodes: [], edges: [] }"},
      {CypherDate{ymd(2024, 1, 31)}, "Date(CypherDate { date: 2024-01-31 })"},
      {CypherDate{ymd(-1, 1, 1)}, "Date(CypherDate { date: -0001-01-01 })"},
      {CypherLocalTime{1}, "LocalTime(CypherLocalTime { nanos: 1 })"},
      {CypherTime{5, -3600}, "Time(CypherTime { nanos: 5, offset_secs: -3600 })"},
      {CypherLocalDateTime{ymd(2024, 1, 31), 7},
       "LocalDateTime(CypherLocalDateTime { date: 2024-01-31, nanos: 7 })"},
      {CypherDateTime(ymd(2024, 1, 31), 7, 3600),
       "DateTime(CypherDateTime { date: 2024-01-31, nanos: 7, offset_secs: 3600, tz_name: None })"},
      {CypherDateTime(ymd(2024, 1, 31), 7, 3600, ZoneName("Europe/Paris")),
       "DateTime(CypherDateTime { date: 2024-01-31, nanos: 7, offset_secs: 3600, tz_name: "
       "Some(\"Europe/Paris\") })"},
      {CypherDuration{1, -2, 3}, "Duration(CypherDuration { months: 1, days: -2, nanos: 3 })"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value.fmt_debug(), text);
}

TEST(CypherValue, StringsInlineAndOnTheHeap) {
  // The lengths 23, 24 and 25 stand side by side so that an error of one at a storage boundary
  // there shows up. The copy is read after its source was moved from.
  for (size_t n : {0u, 1u, 23u, 24u, 25u, 1000u}) {
    const std::string text(n, 'x');
    CypherValue v(text);
    EXPECT_EQ(v.as_string(), text);
    CypherValue copy = v;
    CypherValue moved = std::move(v);
    EXPECT_EQ(copy.as_string(), text);
    EXPECT_EQ(moved.as_string(), text);
    EXPECT_TRUE(v.is_null());  // NOLINT(bugprone-use-after-move): moving leaves Null
  }
}

TEST(CypherValue, CopiesAreDeepAndIndependent) {
  for (CypherDateTime dt : {CypherDateTime(ymd(2024, 1, 1), 0, 0),
                            CypherDateTime(ymd(2024, 1, 1), 0, 3600, ZoneName("Europe/Paris"))}) {
    // The source sits on the heap so that it can be destroyed while its clone is in use. Its text
    // is saved first, as there is nothing left to print afterwards.
    auto original = std::make_unique<CypherValue>(dt);
    CypherValue copy = original->clone();
    const std::string text = original->fmt_debug();
    original.reset();
    EXPECT_EQ(copy.fmt_debug(), text);
    CypherValue second = copy;
    second = CypherValue();
    EXPECT_EQ(copy.fmt_debug(), text);
  }

  CypherValue list = L({"a long string that does not fit inline", M({{"k", L({1, 2})}}),
                        CypherPath{{core::NodeId{1}}, {}}, node_value(), edge_value()});
  CypherValue copy = list;
  const std::string text = list.fmt_debug();
  // Turns the inner [1, 2] into [1, 2, 3] three containers down, then the next line replaces the
  // string at index 0. A copy that duplicated just the outer list would show the first edit.
  list.mutable_list()[1].mutable_map().find("k")->mutable_list().push_back(3);
  list.mutable_list()[0] = CypherValue();
  EXPECT_EQ(copy.fmt_debug(), text);
  EXPECT_FALSE(values_equal(list, copy));
}

TEST(CypherValue, AssignmentFromInsideItself) {
  CypherValue v = L({L({1, "a long string that does not fit inline"}), 2});
  // The source is an element of the list being overwritten, so it has to be taken out before the
  // old list is freed. v goes from [[1, text], 2] to [1, text], and the copy assignment below then
  // takes it to the text alone under the same constraint.
  v = std::move(v.mutable_list()[0]);
  EXPECT_EQ(v.fmt_debug(), "List([Integer(1), String(\"a long string that does not fit inline\")])");
  v = v.as_list()[1];
  EXPECT_EQ(v.as_string(), "a long string that does not fit inline");
  const CypherValue& same = v;
  v = same;  // self-assignment keeps the value
  EXPECT_EQ(v.as_string(), "a long string that does not fit inline");
}

// Built from entries at once, a map holds what setting them one by one in
// the same order leaves: the keys in byte order, the last value of a
// repeated key. Short and long lists take different sorts.
TEST(CypherMap, BuiltAtOnceAsSetOneByOne) {
  // Each key's value is its position, which shows the duplicate that was kept: for b, a, b, a, b
  // the map must end as a = 3 and b = 4.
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
    // Steps of 7 modulo 13 visit 13 different letters before repeating. With n = 16, positions 13,
    // 14 and 15 bring back a, h and b, which must then hold those later positions.
    for (size_t i = 0; i < n; ++i) keys.push_back(std::string(1, static_cast<char>('a' + (i * 7) % 13)));
    cases.push_back(keys);
  }
  for (const std::vector<std::string>& keys : cases) {
    std::vector<CypherMap::Entry> entries;
    CypherMap one_by_one;
    for (size_t i = 0; i < keys.size(); ++i) {
      entries.emplace_back(keys[i], CypherValue(static_cast<int64_t>(i)));
      one_by_one.set(keys[i], CypherValue(static_cast<int64_t>(i)));
    }
    const CypherMap at_once(std::move(entries));
    const std::string text = fmt::format("{}", fmt::join(keys, ","));
    ASSERT_EQ(at_once.entries().size(), one_by_one.entries().size()) << text;
    for (size_t i = 0; i < at_once.entries().size(); ++i) {
      EXPECT_EQ(at_once.entries()[i].first, one_by_one.entries()[i].first) << text;
      EXPECT_EQ(at_once.entries()[i].second.as_int(), one_by_one.entries()[i].second.as_int()) << text;
    }
  }
}

TEST(CypherMap, KeyOrderAndReplacement) {
  CypherMap m;
  // set gives back nothing for a new key and the displaced value for a known one, so the second
  // set of "a" returns 2. erase reports the same way, and find returns a null pointer for an
  // absent key.
  EXPECT_FALSE(m.set("b", 1));
  EXPECT_FALSE(m.set("a", 2));
  EXPECT_FALSE(m.set("ab", 3));
  auto old = m.set("a", 4);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->as_int(), 2);
  EXPECT_EQ(CypherValue(m).fmt_debug(), "Map({\"a\": Integer(4), \"ab\": Integer(3), \"b\": Integer(1)})");
  EXPECT_EQ(m.erase("ab")->as_int(), 3);
  EXPECT_FALSE(m.erase("ab"));
  EXPECT_EQ(m.find("zz"), nullptr);
  // Keys compare as bytes: "\xc3\xa9" (é) sorts after every ASCII key.
  CypherMap bytes({{"\xc3\xa9", 1}, {"z", 2}, {"z", 3}});
  EXPECT_EQ(CypherValue(bytes).fmt_debug(), "Map({\"z\": Integer(3), \"é\": Integer(1)})");
}

// Values nested a million levels deep are copied, printed, compared and
// destroyed without deep recursion.
TEST(CypherValue, DeepNestingStaysOffTheStack) {
  // At this depth one stack frame per level would overrun a usual thread stack, so recursion in
  // one of these operations shows up as a crash, not as a failed expectation.
  constexpr size_t kDepth = 1'000'000;
  CypherValue deep = nested_lists(kDepth);
  CypherValue copy = deep;
  EXPECT_TRUE(values_equal(deep, copy));
  EXPECT_EQ(cypher_equals(deep, copy).as_bool(), true);
  EXPECT_EQ(order_cmp(deep, copy), std::weak_ordering::equivalent);
  EXPECT_EQ(cmp_same_kind(deep, copy), std::partial_ordering::equivalent);
  const std::string text = deep.fmt_debug();
  // Each list contributes the 8 characters of its own brackets and name, and the innermost is
  // empty: kDepth + 1 lists make 8,000,008 characters.
  EXPECT_EQ(text.size(), (kDepth + 1) * std::string_view("List([])").size());
  EXPECT_TRUE(text.starts_with("List([List([List(["));

  // Maps and paths nest the same way.
  CypherValue mixed = CypherValue();
  // A pass adds two levels, a map and a path around it, so kDepth / 2 passes reach the full depth.
  // The moves keep each pass cheap; copying would walk the whole nest built so far every time.
  for (size_t i = 0; i < kDepth / 2; ++i) {
    CypherMap m;
    m.set("k", std::move(mixed));
    CypherPath p;
    p.nodes.push_back(CypherValue(std::move(m)));
    mixed = CypherValue(std::move(p));
  }
  CypherValue mixed_copy = mixed;
  EXPECT_TRUE(values_equal(mixed, mixed_copy));
  EXPECT_FALSE(mixed.fmt_debug().empty());
}

}  // namespace
}  // namespace cypher::tests::cypher_value_test

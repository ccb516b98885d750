/*
 * Pins the exact text value_text gives for scalars, containers, graph entities and very deep
 * lists. The scalar and container tests run a table of value and expected text, so a new form
 * needs only a new row; a mismatch also prints the value's debug form. The last test builds its
 * expected text in a loop instead.
 */
#include "cypher/executor/value_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "cypher/tests/value_builders.h"

namespace cypher::executor::tests::value_text_test {
namespace {

using value_builders::L;
using value_builders::M;

// Keys go into the list in the order given, so a test can pass them unsorted and see what order
// the text uses.
core::PropertyMap props(std::initializer_list<std::pair<std::string, int64_t>> entries) {
  std::vector<core::PropertyMap::Entry> list;
  for (const auto& [k, v] : entries) list.emplace_back(k, core::PropertyValue(v));
  return core::PropertyMap(std::move(list));
}

TEST(ValueText, Scalars) {
  // Floats keep a decimal point and never use an exponent: 1.0 stays apart from the integer 1, and
  // 1e-7 is written out in full. A quote inside a string is not escaped, so a"b becomes "a"b".
  const std::pair<CypherValue, const char*> cases[] = {
      {CypherValue(), "null"},
      {CypherValue(true), "true"},
      {CypherValue(-42), "-42"},
      {CypherValue(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {CypherValue(1.0), "1.0"},
      {CypherValue(3.0), "3.0"},
      {CypherValue(-0.0), "-0.0"},
      {CypherValue(1.5), "1.5"},
      {CypherValue(0.1), "0.1"},
      {CypherValue(1e21), "1000000000000000000000.0"},
      {CypherValue(1e-7), "0.0000001"},
      {CypherValue(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {CypherValue(std::numeric_limits<double>::infinity()), "inf"},
      {CypherValue(-std::numeric_limits<double>::infinity()), "-inf"},
      {CypherValue("a\"b"), "\"a\"b\""},
      {CypherValue(""), "\"\""},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(value_text(value), want) << value.fmt_debug();
}

TEST(ValueText, ContainersAndEntities) {
  const CypherNode person{core::NodeId{7}, {"Person", "Admin"}, props({{"rank", 1}, {"age", 3}})};
  const CypherEdge knows{core::EdgeId{5}, "KNOWS", core::NodeId{1}, core::NodeId{2}, {}};
  // Map and property keys are expected in sorted order although b and rank are given first. A bare
  // node id reads the same as a node without labels or properties, while an edge reference shows
  // its type's number, as in etype#3, where a full edge shows the name.
  const std::pair<CypherValue, const char*> cases[] = {
      {L({}), "[]"},
      {M({}), "{}"},
      {L({1, nullptr}), "[1, null]"},
      {M({{"b", "x"}, {"a", L({1.0})}}), "{a: [1.0], b: \"x\"}"},
      {CypherValue(person), "(id=7:Person:Admin {age: 3, rank: 1})"},
      {CypherValue(CypherNode{core::NodeId{7}, {}, {}}), "(id=7)"},
      {CypherValue(core::NodeId{7}), "(id=7)"},
      {CypherValue(knows), "[id=5:KNOWS 1->2]"},
      {CypherValue(CypherEdge{core::EdgeId{5}, "KNOWS", core::NodeId{1}, core::NodeId{2}, props({{"w", 2}})}),
       "[id=5:KNOWS 1->2 {w: 2}]"},
      {CypherValue(CypherEdgeRef{core::EdgeId{5}, core::EdgeTypeId{3}, core::NodeId{1}, core::NodeId{2}}),
       "[id=5:etype#3 1->2]"},
      {CypherValue(CypherPath{{CypherValue(CypherNode{core::NodeId{1}, {}, {}}),
                               CypherValue(CypherNode{core::NodeId{2}, {}, {}})},
                              {CypherValue(knows)}}),
       "<(id=1)-[id=5:KNOWS 1->2]-(id=2)>"},
      {CypherValue(CypherPath{}), "<>"},
      {L({CypherValue(person), M({{"k", CypherValue(core::NodeId{1})}})}),
       "[(id=7:Person:Admin {age: 3, rank: 1}), {k: (id=1)}]"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(value_text(value), want) << value.fmt_debug();
}

TEST(ValueText, DeepNestingNeedsNoStack) {
  // The argument 99999 yields 100000 bracket pairs, as the innermost list adds one.
  std::string want;
  for (int i = 0; i < 100000; ++i) want += '[';
  for (int i = 0; i < 100000; ++i) want += ']';
  EXPECT_EQ(value_text(value_builders::nested_lists(99999)), want);
}

}  // namespace
}  // namespace cypher::executor::tests::value_text_test

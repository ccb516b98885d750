/*
 * Tests the functions over lists and paths: size, the ends of a list, range, and the nodes and
 * relationships of a path. Cases are tables run by expect_calls, with paths and integer lists
 * built by small helpers. Much of the weight is on range, whose values can reach both ends of the
 * 64-bit integers and whose length can exceed what memory allows.
 */
#include "cypher/functions/list_functions.h"

#include <gtest/gtest.h>

#include <limits>

#include "cypher/functions/tests/call_cases.h"

namespace cypher::functions::tests::list_functions_test {
namespace {

using namespace testing;
using value_builders::L;
using K = QueryError::Kind;

CypherValue S(std::string_view s) { return CypherValue(s); }
CypherValue I(int64_t i) { return CypherValue(i); }
const CypherValue kNull;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A path of `hops` relationships over nodes 0..hops.
CypherValue path(int hops) {
  CypherPath p;
  // A path has one node more than it has relationships, hence the inclusive bound; path(0) is a
  // single node.
  for (int i = 0; i <= hops; ++i) p.nodes.emplace_back(core::NodeId{static_cast<uint64_t>(i)});
  // Relationship ids start at 100 to keep them distinct from the node ids in short paths: path(2)
  // has nodes 0, 1, 2 and relationships 100 (0 to 1) and 101 (1 to 2).
  for (int i = 0; i < hops; ++i)
    p.edges.emplace_back(CypherEdgeRef{core::EdgeId{static_cast<uint64_t>(100 + i)}, core::EdgeTypeId{1},
                                       core::NodeId{static_cast<uint64_t>(i)},
                                       core::NodeId{static_cast<uint64_t>(i + 1)}});
  return CypherValue(std::move(p));
}

// The size of a string is its count of UTF-8 bytes, not characters: "héllo" gives 6 because é
// takes two. A nested list counts as one element and a Null as one too. For a path the
// relationships are counted, so a path of a single node has size 0.
TEST(ListFunctions, Size) {
  expect_calls({
      {"size", {S("")}, V(I(0))},
      {"size", {S("héllo")}, V(I(6))},
      {"size", {L({I(1), L({I(2), I(3)}), kNull})}, V(I(3))},
      {"length", {path(3)}, V(I(3))},
      {"size", {path(0)}, V(I(0))},
      {"size", {kNull}, V(kNull)},
      {"size", {I(5)}, TypeErr("size()/length() requires a string, list, or path, got INTEGER")},
      {"length",
       {value_builders::M({})},
       TypeErr("size()/length() requires a string, list, or path, got MAP")},
  });
}

// On an empty list head and last give Null while tail gives an empty list. A Null from head is
// therefore ambiguous, since a list that starts with Null gives it as well. Nested lists are
// returned whole, and neither a string nor a path passes for a list.
TEST(ListFunctions, HeadLastTail) {
  expect_calls({
      {"head", {L({})}, V(kNull)},
      {"last", {L({})}, V(kNull)},
      {"tail", {L({})}, V(L({}))},
      {"tail", {L({I(1)})}, V(L({}))},
      {"tail", {L({I(1), L({I(2)}), S("x")})}, V(L({L({I(2)}), S("x")}))},
      {"head", {L({kNull, I(1)})}, V(kNull)},
      {"head", {L({L({I(1)}), I(2)})}, V(L({I(1)}))},
      {"last", {L({I(1), S("z")})}, V(S("z"))},
      {"head", {kNull}, V(kNull)},
      {"tail", {kNull}, V(kNull)},
      {"head", {S("abc")}, TypeErr("head() requires a list")},
      {"last", {I(1)}, TypeErr("last() requires a list")},
      {"tail", {path(1)}, TypeErr("tail() requires a list")},
  });
}

CypherValue ints(std::initializer_list<int64_t> values) {
  CypherList list;
  for (int64_t v : values) list.emplace_back(v);
  return CypherValue(std::move(list));
}

// Both ends are included when the step meets them: 0 to 10 by 5 ends in 10, by 3 it ends in 9. The
// default step is 1 even when the end lies below the start, so range(5, 1) is empty. Null is
// refused here, not passed on. Bad values have the error kind Argument although their text begins
// with "type error:", while a wrong count has the kind Type.
TEST(ListFunctions, Range) {
  expect_calls({
      {"range", {I(1), I(5)}, V(ints({1, 2, 3, 4, 5}))},
      {"range", {I(5), I(1)}, V(ints({}))},
      {"range", {I(5), I(1), I(-2)}, V(ints({5, 3, 1}))},
      {"range", {I(1), I(5), I(-1)}, V(ints({}))},
      {"range", {I(1), I(1)}, V(ints({1}))},
      {"range", {I(0), I(10), I(3)}, V(ints({0, 3, 6, 9}))},
      {"range", {I(0), I(10), I(5)}, V(ints({0, 5, 10}))},
      {"range", {I(1), I(5), I(0)}, Err("type error: range() step cannot be zero", K::Argument)},
      // A value of another kind is a refused argument, as a zero step is.
      {"range", {I(1), kNull}, Err("type error: range() requires integer arguments", K::Argument)},
      {"range",
       {I(0), I(1), CypherValue(1.0)},
       Err("type error: range() requires integer arguments", K::Argument)},
      {"range", {S("0"), I(1)}, Err("type error: range() requires integer arguments", K::Argument)},
      {"range", {I(1), CypherValue(2.5)}, Err("type error: range() requires integer arguments", K::Argument)},
      {"range", {I(1), I(2), kNull}, Err("type error: range() requires integer arguments", K::Argument)},
      {"range", {I(1)}, TypeErr("range() requires 2 or 3 arguments")},
      {"range", {I(1), I(2), I(3), I(4)}, TypeErr("range() requires 2 or 3 arguments")},
  });
}

// The step after the last element would overflow here, so the end has to be noticed before adding.
// From kMin by kMax the values are kMin, -1 and kMax - 1, and one more step would pass kMax. The
// distance from kMin to kMax does not fit a signed 64-bit integer either, and kMin as a step has
// no positive counterpart.
TEST(ListFunctions, RangeEndsAtTheEdgesOfTheIntegers) {
  expect_calls({
      {"range", {I(kMax - 2), I(kMax)}, V(ints({kMax - 2, kMax - 1, kMax}))},
      {"range", {I(kMax - 3), I(kMax), I(2)}, V(ints({kMax - 3, kMax - 1}))},
      {"range", {I(kMax), I(kMax), I(kMax)}, V(ints({kMax}))},
      {"range", {I(kMin + 2), I(kMin), I(-1)}, V(ints({kMin + 2, kMin + 1, kMin}))},
      {"range", {I(kMin + 1), I(kMin), I(kMin)}, V(ints({kMin + 1}))},
      {"range", {I(kMin), I(kMax), I(kMax)}, V(ints({kMin, -1, kMax - 1}))},
      {"range", {I(kMax), I(kMin), I(kMin)}, V(ints({kMax, -1}))},
  });
}

// The first range has 2^63 elements and the other two 2^64, a count that would wrap to 0 in an
// unsigned 64-bit integer. The refusal must come before the elements are built.
TEST(ListFunctions, RangeBeyondTheMemoryBudgetIsRefused) {
  for (auto args : {std::vector<CypherValue>{I(0), I(kMax)}, std::vector<CypherValue>{I(kMin), I(kMax)},
                    std::vector<CypherValue>{I(kMax), I(kMin), I(-1)}}) {
    auto got = call_builtin("range", args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), K::Memory);
  }
}

// rels reports a wrong kind under the name relationships(), which keeps it equal to its alias.
// Both functions return the path's elements in order, in the form the path holds them.
TEST(ListFunctions, NodesAndRelationships) {
  const CypherValue one = path(1);
  expect_calls({
      {"nodes", {one}, V(CypherValue(one.as_path().nodes))},
      {"relationships", {one}, V(CypherValue(one.as_path().edges))},
      {"rels", {one}, V(CypherValue(one.as_path().edges))},
      {"nodes", {path(0)}, V(L({CypherValue(core::NodeId{0})}))},
      {"nodes", {kNull}, V(kNull)},
      {"rels", {kNull}, V(kNull)},
      {"nodes", {L({})}, TypeErr("nodes() requires a path")},
      {"relationships", {I(1)}, TypeErr("relationships() requires a path")},
      {"rels", {I(1)}, TypeErr("relationships() requires a path")},
  });
  // The table takes its expected lists from the path itself, so this checks the count against a
  // fixed number: one hop, two nodes.
  auto nodes = call_builtin("nodes", std::span(&one, 1));
  ASSERT_TRUE(nodes.has_value());
  EXPECT_EQ(nodes->as_list().size(), 2u);
}

}  // namespace
}  // namespace cypher::functions::tests::list_functions_test

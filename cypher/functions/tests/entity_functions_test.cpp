/*
 * Tests the functions that read nodes, relationships and maps: ids, types, labels, keys,
 * properties and end nodes. The arguments come in two forms, full entities that carry their data
 * and references that hold only ids. Ids and end nodes can be read from both, whereas names and
 * properties need the full form, and the last test pins the error for a reference.
 */
#include "cypher/functions/entity_functions.h"

#include <gtest/gtest.h>

#include "cypher/functions/tests/call_cases.h"

namespace cypher::functions::tests::entity_functions_test {
namespace {

using namespace testing;
using value_builders::L;
using value_builders::M;
using K = QueryError::Kind;

CypherValue I(int64_t i) { return CypherValue(i); }
CypherValue S(std::string_view s) { return CypherValue(s); }
const CypherValue kNull;

// The id is fixed at 7, which is what the id() row expects; labels keep the order given.
CypherValue node(std::vector<std::string> labels, core::PropertyMap properties = {}) {
  return CypherValue(CypherNode{core::NodeId{7}, std::move(labels), std::move(properties)});
}

CypherValue edge(core::PropertyMap properties = {}) {
  return CypherValue(
      CypherEdge{core::EdgeId{3}, "KNOWS", core::NodeId{1}, core::NodeId{2}, std::move(properties)});
}

// Holds the same ids as edge() but a numeric type id in place of the name and no properties, so
// id(), startnode() and endnode() can answer from it alone.
const CypherEdgeRef kEdgeRef{core::EdgeId{3}, core::EdgeTypeId{0}, core::NodeId{1}, core::NodeId{2}};

TEST(EntityFunctions, NullGivesNull) {
  for (std::string name : {"id", "type", "labels", "keys", "properties", "startnode", "endnode"})
    expect_call({name, {kNull}, V(kNull)});
}

// Labels come back in stored order, "B" before "A", unlike keys, which are sorted. A node without
// labels gives an empty list, not Null.
TEST(EntityFunctions, IdTypeLabels) {
  expect_calls({
      {"id", {node({})}, V(I(7))},
      {"id", {edge()}, V(I(3))},
      {"id", {CypherValue(core::NodeId{9})}, V(I(9))},
      {"id", {CypherValue(kEdgeRef)}, V(I(3))},
      {"id", {S("x")}, TypeErr("id() requires a node or relationship, got STRING")},
      {"type", {edge()}, V(S("KNOWS"))},
      {"type", {node({"A"})}, TypeErr("type() requires a relationship, got NODE")},
      {"labels", {node({"B", "A"})}, V(L({S("B"), S("A")}))},
      {"labels", {node({})}, V(L({}))},
      {"labels", {edge()}, TypeErr("labels() requires a node, got RELATIONSHIP")},
  });
}

// Keys are ordered by byte value, so "B" (0x42) stands before "a" (0x61) and "b" (0x62). The
// stored properties are set as name, then age, to show that the order of insertion does not come
// through.
TEST(EntityFunctions, KeysAndProperties) {
  const CypherValue map = M({{"b", I(1)}, {"a", I(2)}, {"B", I(3)}});
  core::PropertyMap stored;
  stored.set("name", core::PropertyValue("ann"));
  stored.set("age", core::PropertyValue(int64_t{41}));
  expect_calls({
      {"keys", {map}, V(L({S("B"), S("a"), S("b")}))},
      {"keys", {M({})}, V(L({}))},
      {"keys", {node({}, stored)}, V(L({S("age"), S("name")}))},
      {"keys", {edge()}, V(L({}))},
      {"keys", {I(1)}, TypeErr("keys() requires a node, relationship, or map, got INTEGER")},
      {"properties", {M({{"a", I(1)}})}, V(M({{"a", I(1)}}))},
      {"properties", {M({})}, V(M({}))},
      {"properties", {node({})}, V(M({}))},
      {"properties", {edge()}, V(M({}))},
      {"properties", {node({"A"}, stored)}, V(M({{"age", I(41)}, {"name", S("ann")}}))},
      {"properties", {L({})}, TypeErr("properties() requires a node, relationship, or map, got LIST")},
  });
}

TEST(EntityFunctions, PropertiesReadStoredValuesBackAsRuntimeValues) {
  // Tagged temporal texts come back as their values, bytes as integer
  // lists, a tag that does not parse as the plain string it is.
  core::PropertyMap stored;
  stored.set("born", core::PropertyValue("__cypher_date:2000-01-02"));
  // There is no month 13, so the tag cannot be read as a date and the text must survive whole,
  // prefix included.
  stored.set("bad", core::PropertyValue("__cypher_date:2000-13-02"));
  // The byte 255 shows that bytes are read as unsigned: a signed reading would give -1.
  stored.set("raw", core::PropertyValue(core::PropertyBytes{1, 255}));
  stored.set("tags",
             core::PropertyValue(core::PropertyList{core::PropertyValue("a"), core::PropertyValue(1.5)}));
  expect_calls({
      {"properties",
       {edge(stored)},
       V(M({{"bad", S("__cypher_date:2000-13-02")},
            {"born", CypherValue(CypherDate{*CalendarDate::from_ymd(2000, 1, 2)})},
            {"raw", L({I(1), I(255)})},
            {"tags", L({S("a"), CypherValue(1.5)})}}))},
      {"keys", {edge(stored)}, V(L({S("bad"), S("born"), S("raw"), S("tags")}))},
  });
}

// The messages spell startNode and endNode in mixed case although the call uses lower case. The
// result is a node reference, not a full node, even when a full relationship is given.
TEST(EntityFunctions, StartAndEndNode) {
  expect_calls({
      {"startnode", {I(1)}, TypeErr("startNode() requires a relationship, got INTEGER")},
      {"endnode", {node({})}, TypeErr("endNode() requires a relationship, got NODE")},
      {"startnode", {edge()}, V(CypherValue(core::NodeId{1}))},
      {"endnode", {CypherValue(kEdgeRef)}, V(CypherValue(core::NodeId{2}))},
  });
}

// The kind of the argument is right but its name or properties are not in it, so the error is
// Internal and not a type error.
TEST(EntityFunctions, ReferencesThatNeedTheGraphAreRefused) {
  for (std::string name : {"type", "labels", "keys", "properties"}) {
    // labels takes a node reference because a relationship would already fail with the type error
    // for its kind; the other three accept a relationship.
    const CypherValue arg = name == "labels" ? CypherValue(core::NodeId{1}) : CypherValue(kEdgeRef);
    auto got = call_builtin(name, std::span(&arg, 1));
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().kind(), K::Internal) << name;
  }
}

}  // namespace
}  // namespace cypher::functions::tests::entity_functions_test

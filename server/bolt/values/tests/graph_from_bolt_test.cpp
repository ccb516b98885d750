/*
 * Checks how from_bolt_value turns Bolt node, relationship and path structures into engine values,
 * and which malformed ones it refuses. Small builders assemble the structures field by field and
 * take BoltValue arguments, so a case can put a wrong kind into a chosen field. Results go through
 * converted, which expects success, or through refusal, which gives back the error text. Paths are
 * then flattened by shape into one line, so a table row can state nodes, edges and directions
 * together.
 */
#include <gtest/gtest.h>

#include "server/bolt/values/from_bolt.h"
#include "server/bolt/values/structure_tags.h"

namespace server::bolt::values::tests::graph_from_bolt_test {
namespace {

using cypher::CypherValue;
using wire::BoltList;
using wire::BoltMap;
using wire::BoltValue;
using Kind = CypherValue::Kind;

BoltValue st(uint8_t tag, BoltList fields) { return BoltValue::structure(tag, std::move(fields)); }
BoltValue node(int64_t id, BoltValue labels = BoltList{}, BoltValue props = BoltMap{}) {
  return st(kNodeTag, {id, std::move(labels), std::move(props), fmt::format("4:{}", id)});
}
// The last field is "5:1" whatever the id, so a test that sees edge 10 shows that the integer
// field supplies the id. No endpoints are passed, because this structure has none.
BoltValue rel(int64_t id, BoltValue type = "R") {
  return st(kUnboundRelationshipTag, {id, std::move(type), BoltMap{}, "5:1"});
}
BoltValue path(BoltValue nodes, BoltValue rels, BoltValue indices) {
  return st(kPathTag, {std::move(nodes), std::move(rels), std::move(indices)});
}

// A failed conversion is recorded without stopping the test, and a null value is returned in its
// place.
CypherValue converted(const BoltValue& v) {
  auto r = from_bolt_value(v);
  EXPECT_TRUE(r) << v.debug_string() << ": " << r.error().message();
  return r ? std::move(*r) : CypherValue();
}

// Returns "accepted" on success, which matches no expected text, so a wrongly accepted case fails
// with a readable difference. The error is expected to be of the Protocol kind.
std::string refusal(const BoltValue& v) {
  auto r = from_bolt_value(v);
  return r ? "accepted" : r.error().get_if<ServerError::Protocol>()->message;
}

// Node ids along the path, then each edge as id:source>target.
std::string shape(const CypherValue& v) {
  std::string out;
  for (const CypherValue& n : v.as_path().nodes) out += fmt::format("{} ", n.as_node().id.value);
  out += "|";
  for (const CypherValue& e : v.as_path().edges) {
    const cypher::CypherEdge& edge = e.as_edge();
    out += fmt::format(" {}:{}>{}", edge.id.value, edge.source.value, edge.target.value);
  }
  return out;
}

TEST(GraphFromBolt, NodesAndRelationships) {
  // The label 5 is dropped because it is not a string, while the repeated "A" stays. The key "a"
  // is given twice and the later value, 2, wins.
  const CypherValue n =
      converted(node(7, BoltList{"A", 5, "B", "A"},
                     BoltMap{{"b", 1}, {"a", 1}, {"ab", BoltList{wire::BoltBytes{1}}}, {"a", 2}}));
  ASSERT_EQ(n.kind(), Kind::Node);
  EXPECT_EQ(n.as_node().id.value, 7u);
  EXPECT_EQ(n.as_node().labels, (std::vector<std::string>{"A", "B", "A"}));
  const core::PropertyMap& props = n.as_node().properties;
  std::vector<std::string> names;
  for (const auto& [k, v] : props) names.push_back(k);
  // Iteration runs in key order, not in the order b, a, ab in which the map was given.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(*props.find("a"), core::PropertyValue(2));
  EXPECT_EQ(*props.find("ab"),
            core::PropertyValue(core::PropertyList{core::PropertyValue(core::PropertyBytes{1})}));

  // Labels and properties of other kinds are none; extra fields are ignored.
  const CypherValue bare = converted(st(kNodeTag, {1, BoltValue(), BoltList{}, "4:1", "extra"}));
  EXPECT_TRUE(bare.as_node().labels.empty());
  EXPECT_TRUE(bare.as_node().properties.empty());
  // A structure among properties is kept as its debug text.
  const CypherValue dated = converted(node(1, BoltList{}, BoltMap{{"d", st(kDateTag, {0})}}));
  EXPECT_EQ(*dated.as_node().properties.find("d"),
            core::PropertyValue("Structure { tag: 68, fields: [Integer(0)] }"));

  const CypherValue r =
      converted(st(kRelationshipTag, {3, 1, 2, "KNOWS", BoltMap{{"w", 1.5}}, "5:3", "4:1", "4:2"}));
  ASSERT_EQ(r.kind(), Kind::Edge);
  EXPECT_EQ(r.as_edge().id.value, 3u);
  EXPECT_EQ(r.as_edge().source.value, 1u);
  EXPECT_EQ(r.as_edge().target.value, 2u);
  EXPECT_EQ(r.as_edge().edge_type, "KNOWS");
  EXPECT_EQ(*r.as_edge().properties.find("w"), core::PropertyValue(1.5));

  // An unbound relationship does not say what it connects, so both endpoints read 0 when it is
  // converted outside a path.
  const CypherValue u = converted(rel(9, "T"));
  EXPECT_EQ(u.as_edge().id.value, 9u);
  EXPECT_EQ(u.as_edge().source.value, 0u);
  EXPECT_EQ(u.as_edge().target.value, 0u);
}

// Indices come in pairs: a relationship position counted from 1, negative when walked against its
// direction, then a node position counted from 0. The walk starts at the first node. For {1, 1,
// -2, 2} it goes from node 1 over 10 to node 2, then backwards over 11 to node 3, so edge 11 gets
// source 3 and target 2.
TEST(GraphFromBolt, PathsFromIndexPairs) {
  const BoltValue ab = BoltList{node(1), node(2)};
  const BoltValue r10 = BoltList{rel(10)};
  // With no pairs only the first node remains, even if relationships are listed, and a lone
  // trailing index is dropped. Non-integers are removed before pairing, so {1, "x", 1} reads as
  // {1, 1}.
  const struct {
    BoltValue value;
    const char* shape;
  } cases[] = {
      {path(ab, r10, BoltList{1, 1}), "1 2 | 10:1>2"},
      {path(ab, r10, BoltList{-1, 1}), "1 2 | 10:2>1"},
      {path(ab, r10, BoltList{}), "1 |"},
      {path(BoltList{}, BoltList{}, BoltList{}), "|"},
      {path(ab, r10, BoltList{1}), "1 |"},
      {path(ab, r10, BoltList{1, "x", 1}), "1 2 | 10:1>2"},
      // a -> b <- c and a -> b -> a, as results are sent.
      {path(BoltList{node(1), node(2), node(3)}, BoltList{rel(10), rel(11)}, BoltList{1, 1, -2, 2}),
       "1 2 3 | 10:1>2 11:3>2"},
      {path(ab, BoltList{rel(10), rel(11)}, BoltList{1, 1, 2, 0}), "1 2 1 | 10:1>2 11:2>1"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(converted(c.value)), c.shape) << c.value.debug_string();
}

TEST(GraphFromBolt, Refusals) {
  const BoltValue ab = BoltList{node(1), node(2)};
  const BoltValue r10 = BoltList{rel(10)};
  // With one relationship only 1 and -1 are valid, so 0, 2 and -2 are refused. Where two fields
  // are wrong, the text shows which is checked first: a bad start_id is reported ahead of a bad
  // type. The lists of a path are checked even when the indices use none of their items.
  const struct {
    BoltValue value;
    const char* text;
  } cases[] = {
      {st(kNodeTag, {1.0, BoltList{}, BoltMap{}, "4:1"}), "invalid Node id"},
      {st(kRelationshipTag, {1, 2, 3, 7, BoltMap{}, "", "", ""}), "invalid Relationship type"},
      {st(kRelationshipTag, {1, "2", 3, 7, BoltMap{}, "", "", ""}), "invalid Relationship start_id"},
      {st(kRelationshipTag, {BoltValue(), 2, 3, "T", BoltMap{}, "", "", ""}), "invalid Relationship id"},
      {st(kRelationshipTag, {1, 2, 3.0, "T", BoltMap{}, "", "", ""}), "invalid Relationship end_id"},
      {st(kUnboundRelationshipTag, {"1", "T", BoltMap{}, ""}), "invalid UnboundRelationship id"},
      {st(kUnboundRelationshipTag, {1, BoltValue(), BoltMap{}, ""}), "invalid UnboundRelationship type"},
      {path(ab, r10, BoltList{0, 1}), "invalid Path rel index"},
      {path(ab, r10, BoltList{2, 1}), "invalid Path rel index"},
      {path(ab, r10, BoltList{-2, 1}), "invalid Path rel index"},
      {path(ab, r10, BoltList{1, 7}), "invalid Path node index"},
      {path(ab, r10, BoltList{1, -1}), "invalid Path node index"},
      {path(BoltList{}, r10, BoltList{1, 0}), "invalid Path node index"},
      {path(BoltList{1, 2}, BoltList{}, BoltList{}), "invalid Path nodes list"},
      {path(BoltValue(), r10, BoltList{}), "invalid Path nodes list"},
      {path(ab, BoltList{node(3)}, BoltList{}), "expected UnboundRelationship structure"},
      {path(ab, BoltList{st(kUnboundRelationshipTag, {1, "T", BoltMap{}})}, BoltList{}),
       "invalid UnboundRelationship structure"},
      {path(ab, BoltMap{}, BoltList{}), "invalid Path rels list"},
      {path(ab, r10, "1,1"), "invalid Path indices list"},
      // The nodes list is converted before field 2 is looked at.
      {path(BoltList{st(kNodeTag, {"1", BoltList{}, BoltMap{}, ""})}, BoltValue(), BoltList{}),
       "invalid Node id"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.value), c.text) << c.value.debug_string();
}

}  // namespace
}  // namespace server::bolt::values::tests::graph_from_bolt_test

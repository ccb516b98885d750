/*
 * Checks the conversion from stored form to query values at three levels: single properties, whole
 * records and references. The property tests need no graph and call from_property on values built
 * by hand. The entity tests share a fixture with two nodes and two relationships in a real store,
 * so names and lookups go through the same calls a query uses. Damaged input and deleted entities
 * are covered beside the normal cases, since conversion must still give a value for them.
 */
#include "cypher/stored_values/stored_values.h"

#include <gtest/gtest.h>

#include "core/graph/store.h"
#include "cypher/tests/value_builders.h"
#include "cypher/value_order.h"

namespace cypher::stored_values::tests::stored_values_test {
namespace {

using core::PropertyMap;
using core::PropertyValue;
using value_builders::L;
using value_builders::M;

// The kind is compared as well as the value, so an Integer where a Float is wanted fails whatever
// values_equal says of the pair.
void expect_same(const CypherValue& got, const CypherValue& want) {
  EXPECT_TRUE(values_equal(got, want) && got.kind() == want.kind())
      << "got " << got.fmt_debug() << ", want " << want.fmt_debug();
}

// The map is given with "b" before "a" to show that key order in the input does not matter, and
// the 2D point has a srid that must not appear in the result. The vector's numbers are exact as
// floats, so they compare equal after widening.
TEST(FromProperty, EachStoredKind) {
  const std::pair<PropertyValue, CypherValue> cases[] = {
      {PropertyValue(), CypherValue()},
      {PropertyValue(true), CypherValue(true)},
      {PropertyValue(int64_t{-3}), CypherValue(-3)},
      {PropertyValue(2.5), CypherValue(2.5)},
      {PropertyValue("plain"), CypherValue("plain")},
      {PropertyValue(core::PropertyBytes{0x00, 0xFF}), L({0, 255})},
      {PropertyValue(core::PropertyList{PropertyValue(1), PropertyValue("a")}), L({1, "a"})},
      {PropertyValue(PropertyMap({{"b", PropertyValue(1)}, {"a", PropertyValue()}})),
       M({{"a", nullptr}, {"b", 1}})},
      {PropertyValue(core::DateTimeValue{1700000000}), CypherValue(int64_t{1700000000})},
      {PropertyValue(core::DurationValue{-5}), CypherValue(-5)},
      {PropertyValue(core::Point2D{1.5, -2, 4326}), M({{"x", 1.5}, {"y", -2.0}})},
      {PropertyValue(core::Point3D{1, 2, 3, 0}), M({{"x", 1.0}, {"y", 2.0}, {"z", 3.0}})},
      {PropertyValue(core::PropertyVector{0.5f, -1.0f}), L({0.5, -1.0})},
  };
  for (const auto& [stored, want] : cases) {
    // Names the stored value in a failure, since the failing line is inside expect_same and the
    // same for each case.
    SCOPED_TRACE(core::debug_string(stored));
    expect_same(from_property(stored), want);
  }
}

// Temporal values are stored as tagged texts; each tag reads back as its
// kind, inside lists too.
TEST(FromProperty, TaggedTextsReadBackAsTemporalValues) {
  using K = CypherValue::Kind;
  const std::pair<const char*, K> cases[] = {
      {"__cypher_date:2024-01-31", K::Date},
      {"__cypher_localtime:12:30", K::LocalTime},
      {"__cypher_time:12:30+01:00", K::Time},
      {"__cypher_localdatetime:2024-01-31T12:30", K::LocalDateTime},
      {"__cypher_datetime:2024-01-31T12:30Z", K::DateTime},
      {"__cypher_duration:P1DT2H", K::Duration},
  };
  // Only the kind is checked in this loop; the date below is also compared by value.
  for (const auto& [text, kind] : cases) {
    const CypherValue v = from_property(PropertyValue(text));
    EXPECT_EQ(v.kind(), kind) << text << " read as " << v.fmt_debug();
  }
  expect_same(from_property(PropertyValue("__cypher_date:2024-01-31")),
              CypherValue(CypherDate{value_builders::ymd(2024, 1, 31)}));
  // Inside a container the text reaches leaf_value by way of the work stack, not the early return
  // taken by a lone string.
  const CypherValue list = from_property(
      PropertyValue(core::PropertyList{PropertyValue("__cypher_duration:P1D"), PropertyValue(1)}));
  ASSERT_EQ(list.kind(), K::List);
  EXPECT_EQ(list.as_list()[0].kind(), K::Duration);
}

// Tagged texts whose value does not parse, a tag in another case and texts
// too short to hold a tag all stay strings, tag included.
TEST(FromProperty, TaggedTextsThatDoNotParseStayStrings) {
  // 30 February passes the tag test but is no real day. "__cypher_time:" is just long enough to be
  // tested and fails on its empty rest, while "__cypher_" has 9 characters and is never compared
  // with a tag.
  for (const char* text : {"__cypher_date:2024-02-30", "__cypher_Date:2024-01-31", "__cypher_time:",
                           "__cypher_duration:PXD", "__cypher_", "__cypher_localdatetime:"}) {
    const CypherValue v = from_property(PropertyValue(text));
    ASSERT_EQ(v.kind(), CypherValue::Kind::String) << text;
    EXPECT_EQ(v.as_string(), text);
  }
}

TEST(FromProperty, NestedContainersKeepTheirShape) {
  // Stored values nest at most CompactProps::kMaxNesting deep; build one at
  // that depth, with maps and lists alternating.
  PropertyValue v = PropertyValue(core::PropertyList{PropertyValue(7)});
  // Odd steps wrap the value in a map, even steps in a list of two whose second element records
  // the step. The starting list is one level, so kMaxNesting - 1 steps reach the full depth.
  for (int i = 1; i < core::graph::CompactProps::kMaxNesting; ++i) {
    if (i % 2 == 0)
      v = PropertyValue(core::PropertyList{std::move(v), PropertyValue(i)});
    else
      v = PropertyValue(PropertyMap({{"k", std::move(v)}}));
  }
  CypherValue got = from_property(v);
  int depth = 1;
  // Walks from the outermost layer inwards until the one-element list that started the chain. With
  // a limit of 5 the layers are list(4), map, list(2), map, [7]: the marker at depth 1 is 5 - 1 =
  // 4, at depth 3 it is 5 - 3 = 2.
  while (true) {
    if (got.kind() == CypherValue::Kind::Map) {
      // The child is copied out first because it lives inside got, which the next line overwrites.
      CypherValue next = *got.as_map().find("k");
      got = std::move(next);
    } else if (got.as_list().size() == 2) {
      EXPECT_EQ(got.as_list()[1].as_int(), core::graph::CompactProps::kMaxNesting - depth);
      CypherValue next = got.as_list()[0];
      got = std::move(next);
    } else {
      break;
    }
    ++depth;
  }
  // The walk must have passed through all the layers; a conversion that dropped some would stop at
  // a smaller depth.
  EXPECT_EQ(depth, core::graph::CompactProps::kMaxNesting);
  EXPECT_EQ(got.as_list()[0].as_int(), 7);
}

// The test framework builds a new fixture, and so a new store, for each test, which lets one test
// delete entities without affecting the others. Alice has labels and properties and bob has
// neither, and the two relationships run in opposite directions between them.
class EntityValues : public ::testing::Test {
 protected:
  EntityValues() {
    std::vector<std::string_view> labels = {"Person", "Admin"};
    alice_ =
        store_
            .create_node(labels, PropertyMap({{"name", PropertyValue("alice")}, {"age", PropertyValue(30)}}))
            .value();
    bob_ = store_.create_node({}, PropertyMap()).value();
    knows_ = store_.create_edge(alice_, bob_, "KNOWS", PropertyMap({{"since", PropertyValue(2020)}})).value();
    likes_ = store_.create_edge(bob_, alice_, "LIKES", PropertyMap()).value();
  }

  core::graph::GraphStore store_;
  core::NodeId alice_, bob_;
  core::EdgeId knows_, likes_;
};

TEST_F(EntityValues, NodesAndRelationshipsFromRecords) {
  const CypherValue a = node_to_value(*store_.get_node(alice_).value(), store_);
  EXPECT_EQ(a.as_node().id, alice_);
  EXPECT_EQ(a.as_node().labels, (std::vector<std::string>{"Person", "Admin"}));
  // The fixture gave name before age; the decoded properties must equal the map whatever order
  // they were written in.
  EXPECT_EQ(a.as_node().properties,
            PropertyMap({{"age", PropertyValue(30)}, {"name", PropertyValue("alice")}}));

  const CypherValue b = node_to_value(*store_.get_node(bob_).value(), store_);
  EXPECT_TRUE(b.as_node().labels.empty());
  EXPECT_TRUE(b.as_node().properties.empty());

  const CypherValue k = edge_to_value(*store_.get_edge(knows_).value(), store_);
  EXPECT_EQ(k.as_edge().edge_type, "KNOWS");
  EXPECT_EQ(k.as_edge().source, alice_);
  EXPECT_EQ(k.as_edge().target, bob_);
  EXPECT_EQ(k.as_edge().properties, PropertyMap({{"since", PropertyValue(2020)}}));
}

TEST_F(EntityValues, LaterEntryOfARepeatedKeyWinsAndDamageStopsQuietly) {
  // The keys are interned in the store because node_to_value turns key ids back into names through
  // that store's interner.
  const uint32_t key = store_.intern_property_key("k").value();
  const uint32_t other = store_.intern_property_key("z").value();
  core::graph::CompactProps props;
  ASSERT_TRUE(props.push(key, PropertyValue(1)));
  ASSERT_TRUE(props.push(other, PropertyValue("z")));
  ASSERT_TRUE(props.push(key, PropertyValue(2)));
  // Built by hand: node_to_value takes everything but the names from the record, so node 77 need
  // not exist in the store.
  core::graph::NodeRecord record{core::NodeId{77}, {}, props};
  EXPECT_EQ(node_to_value(record, store_).as_node().properties,
            PropertyMap({{"k", PropertyValue(2)}, {"z", PropertyValue("z")}}));

  // Cut the last entry's payload short: the entries before it stand.
  std::vector<uint8_t> bytes(props.bytes().begin(), props.bytes().end());
  bytes.pop_back();
  // The count stays 3 although the third entry has lost its last byte. Decoding therefore keeps k
  // = 1 and z, then fails on the second k, so the value 2 no longer replaces the 1.
  record.properties = core::graph::CompactProps(std::move(bytes), 3);
  EXPECT_EQ(node_to_value(record, store_).as_node().properties,
            PropertyMap({{"k", PropertyValue(1)}, {"z", PropertyValue("z")}}));
}

TEST_F(EntityValues, MaterializeReferences) {
  const auto knows = store_.get_edge(knows_).value();
  // Made while the relationship still exists, since the type id comes from its record; the same
  // reference is used again after the deletion.
  const CypherEdgeRef knows_ref{knows_, core::EdgeTypeId{knows->edge_type}, alice_, bob_};

  const CypherValue n = materialize(CypherValue(alice_), store_);
  ASSERT_EQ(n.kind(), CypherValue::Kind::Node);
  EXPECT_EQ(n.as_node().labels.size(), 2u);
  const CypherValue e = materialize(CypherValue(knows_ref), store_);
  ASSERT_EQ(e.kind(), CypherValue::Kind::Edge);
  EXPECT_EQ(e.as_edge().properties.size(), 1u);
  // Other values pass unchanged; references inside containers stay.
  const CypherValue list = L({CypherValue(alice_), 1});
  expect_same(materialize(list, store_), list);
  // expect_same looks at the kind of the outer list only, so the element's kind is checked on its
  // own.
  EXPECT_EQ(materialize(list, store_).as_list()[0].kind(), CypherValue::Kind::NodeRef);

  // Gone from the graph: a node becomes null, a relationship an Edge with
  // its type name and no properties.
  ASSERT_TRUE(store_.delete_edge(knows_));
  // Both relationships have bob as an end, so they are deleted before the node.
  ASSERT_TRUE(store_.delete_edge(likes_));
  ASSERT_TRUE(store_.delete_node(bob_));
  EXPECT_TRUE(materialize(CypherValue(bob_), store_).is_null());
  const CypherValue gone = materialize(CypherValue(knows_ref), store_);
  ASSERT_EQ(gone.kind(), CypherValue::Kind::Edge);
  EXPECT_EQ(gone.as_edge().edge_type, "KNOWS");
  EXPECT_EQ(gone.as_edge().source, alice_);
  EXPECT_TRUE(gone.as_edge().properties.empty());

  // One node that is still there, one that is gone and one plain string: the call must replace the
  // first two in their slots and leave the third alone.
  CypherList args = {CypherValue(alice_), CypherValue(bob_), "x"};
  materialize_list(args, store_);
  EXPECT_EQ(args[0].kind(), CypherValue::Kind::Node);
  EXPECT_TRUE(args[1].is_null());
  EXPECT_EQ(args[2].as_string(), "x");
}

}  // namespace
}  // namespace cypher::stored_values::tests::stored_values_test

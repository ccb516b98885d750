/*
 * Checks that node and relationship indexes give the right ids in the right order, both when
 * filled from existing data and when kept up through later writes. The tests create an index by
 * label or type and property, change records through the store, and read back with lookups or
 * range scans. A result of nullopt means that no index serves the question, while an empty list
 * means that the index has no match. Ids under one key are listed in the order they were entered,
 * which several tests use to see whether an entry was moved.
 */
#include "core/graph/tests/store_test_support.h"
#include "core/util/try.h"

namespace core::graph::tests::store_indexes_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing_support::props;
using testing_support::raw;
using testing_support::sorted_raw;

class StoreIndexes : public testing_support::StoreFixture {};

TEST_F(StoreIndexes, CreationErrors) {
  ASSERT_TRUE(store.create_index("i", "A", "k").has_value());
  auto r = store.create_index("i", "OtherLabel", "other_key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "index error: index 'i' already exists");
  // The refused call still interned its label and key names, so a failed index creation is not
  // free of traces.
  EXPECT_TRUE(store.interner().lookup("OtherLabel") && store.interner().lookup("other_key"));
  EXPECT_EQ(store.create_index("j", "A", "k").error().message(),
            "index error: an index already exists for that label/property combination");
  EXPECT_EQ(store.drop_index("nope").error().message(), "index error: index 'nope' not found");

  ASSERT_TRUE(store.create_edge_index("i", "T", "k").has_value());  // a name per family
  ASSERT_TRUE(store.create_edge_index("t", "T", std::nullopt).has_value());
  EXPECT_EQ(store.create_edge_index("t2", "T", std::nullopt).error().message(),
            "index error: an edge type-only index already exists for that type");
  // The type U has no index, so the name alone causes this refusal. In the call before, the name
  // was new and the type alone was the conflict.
  EXPECT_EQ(store.create_edge_index("t", "U", std::nullopt).error().message(),
            "index error: edge index 't' already exists");
  EXPECT_EQ(store.create_edge_index("j", "T", "k").error().message(),
            "index error: an edge index already exists for that type/property combination");
  EXPECT_EQ(store.drop_edge_index("nope").error().message(), "index error: edge index 'nope' not found");
  ASSERT_TRUE(store.drop_edge_index("t").has_value());
  // Dropping the type-only index must leave the one on the same type with a property in place.
  EXPECT_TRUE(store.edge_index_set().find(id_of("T"), id_of("k")));
  ASSERT_TRUE(store.drop_index("i").has_value());
  EXPECT_TRUE(store.node_index_set().empty());
  expect_consistent();
}

TEST_F(StoreIndexes, CreationFillsFromExistingData) {
  // The integer 2 and the float 2.0 are equal as keys, so a and b share one key and either form
  // finds both.
  const NodeId a = node({"P"}, props({{"v", int64_t{2}}}));
  const NodeId b = node({"P"}, props({{"v", 2.0}}));
  // This null and the list below are not indexed. The check for a single key further down would
  // count more if they were.
  node({"P"}, props({{"v", nullptr}}));
  node({"P"}, props({{"v", PropertyList{int64_t{2}}}}));
  node({"Q"}, props({{"v", int64_t{2}}}));
  ASSERT_TRUE(store.create_index("pv", "P", "v").has_value());
  EXPECT_THAT(sorted_raw(store.node_index_lookup("P", "v", 2.0).value()), ElementsAre(a.value, b.value));
  EXPECT_THAT(sorted_raw(store.node_index_lookup("P", "v", int64_t{2}).value()),
              ElementsAre(a.value, b.value));
  EXPECT_EQ(store.node_index_set().find(id_of("P"), id_of("v"))->entries.map().size(), 1u);
  EXPECT_THAT(store.node_index_lookup("P", "v", int64_t{3}).value(), IsEmpty());
  // Label Q has a node with this very value, but no index covers Q, so the answer is nullopt. The
  // search for 3 under P is covered and gives an empty list.
  EXPECT_EQ(store.node_index_lookup("Q", "v", int64_t{2}), std::nullopt);     // no index there
  EXPECT_EQ(store.node_index_lookup("Nope", "v", int64_t{2}), std::nullopt);  // unknown name
  EXPECT_EQ(store.node_index_lookup("P", "nope", int64_t{2}), std::nullopt);
  expect_consistent();
}

TEST_F(StoreIndexes, TextsOrderByteWise) {
  // The ids follow the order of this list, so b is 0, ab is 1, a is 2 and B is 3. By bytes, upper
  // case B comes before lower case a, and a comes before the longer ab.
  for (const char* s : {"b", "ab", "a", "B"}) node({"P"}, props({{"s", s}}));
  ASSERT_TRUE(store.create_index("ps", "P", "s").has_value());
  std::vector<uint64_t> order =
      raw(store.node_index_range("P", "s", RangeBound::unbounded(), RangeBound::unbounded()).value());
  EXPECT_THAT(order, ElementsAre(3, 2, 1, 0));  // B, a, ab, b
}

TEST_F(StoreIndexes, RangeScan) {
  const NodeId n10 = node({"P"}, props({{"v", int64_t{10}}}));
  const NodeId n105 = node({"P"}, props({{"v", 10.5}}));
  const NodeId n11 = node({"P"}, props({{"v", int64_t{11}}}));
  const NodeId text = node({"P"}, props({{"v", "t"}}));
  ASSERT_TRUE(store.create_index("pv", "P", "v").has_value());
  // Texts sort after numbers, so a scan with no upper bound runs on from 11 into the text value.
  EXPECT_THAT(raw(store.node_index_range("P", "v", RangeBound::excluded(int64_t{10}), RangeBound::unbounded())
                      .value()),
              ElementsAre(n105.value, n11.value, text.value));
  // The lower bound is a float and the upper one an integer, yet both compare with stored values
  // of either kind: 10 and 10.5 are in, 11 is excluded.
  EXPECT_THAT(
      raw(store.node_index_range("P", "v", RangeBound::included(10.0), RangeBound::excluded(int64_t{11}))
              .value()),
      ElementsAre(n10.value, n105.value));
  // A lower bound above the upper one gives an empty result, not an error or a scan that runs past
  // the end.
  EXPECT_THAT(
      store.node_index_range("P", "v", RangeBound::included(int64_t{11}), RangeBound::included(int64_t{10}))
          .value(),
      IsEmpty());
  EXPECT_EQ(store.node_index_range("P", "w", RangeBound::unbounded(), RangeBound::unbounded()), std::nullopt);
}

TEST_F(StoreIndexes, MaintainedByEveryChange) {
  ASSERT_TRUE(store.create_index("pv", "P", "v").has_value());
  const NodeId a = node({"P"}, props({{"v", int64_t{5}}}));
  const NodeId b = node({"P"}, props({{"v", int64_t{7}}}));
  // Without the label P this node stays out of the index although it has the property. Adding and
  // removing the label below must bring the entry in and take it out.
  const NodeId c = node({}, props({{"v", int64_t{5}}}));
  ASSERT_TRUE(store.set_node_properties(a, props({{"v", int64_t{7}}})).has_value());
  // Node a arrives under key 7 after b, so it is listed second despite its smaller id.
  EXPECT_THAT(raw(store.node_index_lookup("P", "v", int64_t{7}).value()), ElementsAre(b.value, a.value));
  EXPECT_TRUE(store.node_index_set().find(id_of("P"), id_of("v"))->entries.map().size() == 1);  // key 5 went

  ASSERT_TRUE(store.add_label(c, "P").has_value());
  EXPECT_THAT(raw(store.node_index_lookup("P", "v", int64_t{5}).value()), ElementsAre(c.value));
  ASSERT_TRUE(store.remove_label(c, "P").has_value());
  EXPECT_THAT(store.node_index_lookup("P", "v", int64_t{5}).value(), IsEmpty());
  ASSERT_TRUE(store.delete_node(b).has_value());
  EXPECT_THAT(raw(store.node_index_lookup("P", "v", int64_t{7}).value()), ElementsAre(a.value));
  expect_consistent();
}

// A property change moves only the entries of the indexed keys whose value
// changed: a node keeps its place under every other key.
TEST_F(StoreIndexes, APropertyChangeMovesOnlyTheChangedIndexedValues) {
  ASSERT_TRUE(store.create_index("pv", "P", "v").has_value());
  ASSERT_TRUE(store.create_constraint("pw", "P", "w", ConstraintKind::Unique).has_value());
  ASSERT_TRUE(store.create_edge_index("rv", "R", "v").has_value());
  const NodeId a = node({"P"}, props({{"v", int64_t{1}}, {"w", "a"}, {"x", int64_t{0}}}));
  const NodeId b = node({"P"}, props({{"v", int64_t{1}}, {"w", "b"}}));
  const EdgeId e = edge(a, b, "R", props({{"v", int64_t{1}}, {"x", int64_t{0}}}));
  const EdgeId f = edge(a, b, "R", props({{"v", int64_t{1}}}));
  const auto lookup_v = [&] { return raw(store.node_index_lookup("P", "v", int64_t{1}).value()); };
  const auto lookup_rv = [&] { return raw(store.edge_index_lookup("R", "v", int64_t{1}).value()); };
  const uint32_t x = id_of("x");
  const uint32_t w = id_of("w");
  // Builds an update callback that holds its own copies of the key and value, so it stays valid
  // after this call returns.
  const auto set = [&](uint32_t key, PropertyValue value) {
    return [key, value](CompactProps& p) -> StorageResult<void> {
      TRY(p.insert(key, value));
      return {};
    };
  };

  // Property x has no index, so a must stay ahead of b under v = 1. Taking the entry out and
  // putting it back would move a to the end, and the order checked below would show it.
  ASSERT_TRUE(store.update_node_properties(a, set(x, int64_t{1})).has_value());
  // This replaces the whole list but repeats v and w, so only x differs. Index upkeep has to
  // compare values and not just see that the list was written.
  ASSERT_TRUE(
      store.set_node_properties(a, props({{"v", int64_t{1}}, {"w", "a"}, {"x", int64_t{2}}})).has_value());
  ASSERT_TRUE(store.update_edge_properties(e, set(x, int64_t{1})).has_value());
  EXPECT_THAT(lookup_v(), ElementsAre(a.value, b.value));
  EXPECT_THAT(lookup_rv(), ElementsAre(e.value, f.value));

  // A changed value moves; so does one that is equal as a key but not the
  // same value.
  ASSERT_TRUE(store.update_node_properties(a, set(w, "c")).has_value());
  EXPECT_EQ(store.node_index_lookup("P", "w", "a").value(), std::vector<NodeId>());
  EXPECT_THAT(raw(store.node_index_lookup("P", "w", "c").value()), ElementsAre(a.value));
  // The integer 1 and the float 1.0 share a key, but the stored value changes. The entry is
  // therefore entered anew and a now comes after b.
  ASSERT_TRUE(store.update_node_properties(a, set(id_of("v"), 1.0)).has_value());
  EXPECT_THAT(lookup_v(), ElementsAre(b.value, a.value));
  EXPECT_EQ(store.get_node(a).value()->properties.get(id_of("v")), PropertyValue(1.0));
  // The new list has no v, so e leaves the index and f alone remains.
  ASSERT_TRUE(store.set_edge_properties(e, props({{"x", int64_t{3}}})).has_value());
  EXPECT_THAT(lookup_rv(), ElementsAre(f.value));
  expect_consistent();
}

TEST_F(StoreIndexes, RelationshipIndexes) {
  const NodeId a = node();
  const EdgeId before = edge(a, a, "R", props({{"w", int64_t{1}}}));
  edge(a, a, "R", props({{"other", int64_t{1}}}));
  const EdgeId bare = edge(a, a, "R");
  // Of the three relationships made so far only the first has w, so it is the only one the new
  // index picks up.
  ASSERT_TRUE(store.create_edge_index("rw", "R", "w").has_value());
  EXPECT_THAT(raw(store.edge_index_lookup("R", "w", int64_t{1}).value()), ElementsAre(before.value));
  const EdgeId after = edge(a, a, "R", props({{"w", int64_t{1}}}));
  EXPECT_THAT(raw(store.edge_index_lookup("R", "w", 1.0).value()), ElementsAre(before.value, after.value));
  // This moves the relationship out of the bare table as well, and it must enter the index on the
  // way. It comes last although its id is lower than that of after.
  ASSERT_TRUE(store.set_edge_properties(bare, props({{"w", int64_t{1}}})).has_value());
  EXPECT_THAT(raw(store.edge_index_lookup("R", "w", 1.0).value()),
              ElementsAre(before.value, after.value, bare.value));
  ASSERT_TRUE(store.delete_edge(before).has_value());
  // An emptied property list has to take the entry out just as the deletion above does, which
  // leaves bare alone under the key.
  ASSERT_TRUE(store.set_edge_properties(after, {}).has_value());
  EXPECT_THAT(raw(store.edge_index_lookup("R", "w", 1.0).value()), ElementsAre(bare.value));
  EXPECT_EQ(store.edge_index_lookup("S", "w", 1.0), std::nullopt);
  expect_consistent();
}

}  // namespace
}  // namespace core::graph::tests::store_indexes_test

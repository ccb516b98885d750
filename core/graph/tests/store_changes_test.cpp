/*
 * Drives GraphStore's write operations and compares what they leave behind: ids handed out, record
 * tables, change sets, the memory estimate and the adjacency lists. A typical test writes through
 * the fixture's node and edge helpers or the store itself, reads the result back, and closes with
 * expect_consistent over the whole store. The tests share the fixture's store member, which some
 * replace by a GraphStore whose ids start high. Since take_changes hands over the change sets and
 * empties them, where it is called decides which operations a later check of dirty or deleted ids
 * covers.
 */
#include <fmt/format.h>

#include "core/graph/tests/store_test_support.h"
#include "core/util/try.h"

namespace core::graph::tests::store_changes_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing_support::props;
using testing_support::raw;
using testing_support::sorted_raw;

// Googletest builds a new fixture object for each test, so ids, change sets and the estimate start
// from zero. That is why the tests can use literal ids such as node#0 and compare the estimate
// with exact sums.
class StoreChanges : public testing_support::StoreFixture {};

// Nodes 0 and 1 are made and 0 is deleted. The next node gets 2 rather than the freed 0, which
// leaves the counter at 3.
TEST_F(StoreChanges, IdsAreNeverReused) {
  const NodeId a = node();
  node();
  ASSERT_TRUE(store.delete_node(a).has_value());
  EXPECT_EQ(node().value, 2u);
  EXPECT_EQ(store.next_node_id(), 3u);
  expect_consistent();
}

// Only ids that no record holds go back, from the last one down: one held
// above them keeps the ids below it taken, as does the lower bound.
TEST_F(StoreChanges, GivenBackIdsAreOnlyTheFreeTail) {
  std::vector<NodeId> made;
  for (int k = 0; k < 10; ++k) made.push_back(node());
  const EdgeId kept = edge(made[0], made[1]);
  const EdgeId dropped = edge(made[1], made[2]);
  ASSERT_TRUE(store.delete_edge(dropped).has_value());
  // Of nodes 0 to 9 this frees 5, 6, 7 and 9, while 8 stays live. Relationship 1 is free already
  // and relationship 0 is held.
  for (const int k : {5, 6, 7, 9}) ASSERT_TRUE(store.delete_node(made[k]).has_value());
  // The arguments are the lower bounds for node and relationship ids. Going down from 10, node id
  // 9 is free but 8 is held, so the counter stops at 9 although 5 to 7 are free. Relationship ids
  // go from 2 back to 1, just above the one kept.
  store.give_back_ids(5, 0);
  EXPECT_EQ(store.next_node_id(), 9u);
  EXPECT_EQ(store.next_edge_id(), kept.value + 1);
  ASSERT_TRUE(store.delete_node(made[8]).has_value());
  // With 8 gone, ids 8, 7 and 6 all go back. Id 5 is free too, but the bound of 6 keeps it taken.
  store.give_back_ids(6, 0);
  EXPECT_EQ(store.next_node_id(), 6u);
  EXPECT_EQ(node().value, 6u);
  // The earlier node 6 was deleted, and a new node now lives under the same id. An id left in
  // deleted_nodes would make the live node look deleted to whoever takes the changes.
  EXPECT_FALSE(store.deleted_nodes().contains(NodeId{6}));
  expect_consistent();
}

TEST_F(StoreChanges, FailedEdgeCreationUsesNoIdAndInternsNothing) {
  const NodeId a = node();
  const uint32_t names = store.interner().size();
  // The ends have to be checked before the type name and the property key are interned. Otherwise
  // a refused call would leave NEW_TYPE and new_key behind and the name count compared below would
  // grow.
  auto r = store.create_edge(a, NodeId{42}, "NEW_TYPE", props({{"new_key", int64_t{1}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "target node node#42 not found");
  // Both ends are missing here, and the source is the one reported.
  r = store.create_edge(NodeId{41}, NodeId{42}, "NEW_TYPE", {});
  EXPECT_EQ(r.error().message(), "source node node#41 not found");
  EXPECT_EQ(store.interner().size(), names);
  EXPECT_EQ(edge(a, a).value, 0u);  // the id the failed calls would have taken
}

TEST_F(StoreChanges, IdsAtTwoToThe32AreRefused) {
  // The constructor takes the next node id and the next relationship id. Starting at kIdLimit - 1
  // leaves one id of each kind, 4294967295, so the second creation of either must fail.
  store = GraphStore(GraphStore::kIdLimit - 1, GraphStore::kIdLimit - 1);
  const NodeId last = node({"A"});
  EXPECT_EQ(last.value, 4294967295u);
  auto n = store.create_node({}, props({{"k", int64_t{1}}}));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(),
            "constraint violation: node ids are exhausted: a database creates at most 4294967296 nodes");
  EXPECT_EQ(store.node_count(), 1u);
  // The counter rests on the limit itself, one past the last id, and the refused creation does not
  // push it further.
  EXPECT_EQ(store.next_node_id(), GraphStore::kIdLimit - 1 + 1);

  const EdgeId e = edge(last, last);
  EXPECT_EQ(e.value, 4294967295u);
  // A self-loop is in both the outgoing and the incoming list of its node, so Direction::Both
  // yields the neighbour twice.
  EXPECT_THAT(raw(store.neighbor_ids(last, Direction::Both, {}).value()),
              ElementsAre(last.value, last.value));
  auto r = store.create_edge(last, last, "T", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "constraint violation: relationship ids are exhausted: a database creates at most 4294967296 "
            "relationships");
  EXPECT_EQ(store.edge_count(), 1u);
  EXPECT_LT(store.node_presence().size(), 1u << 20);  // no bit for each id below
  expect_consistent();
}

// The relationship table holds end-node ids in 32 bits: the largest ids go
// in and come back whole, on each way into the table (created with
// properties, promoted from the bare table, restored by a rollback).
TEST_F(StoreChanges, TheLargestIdsGoThroughThePackedRelationshipTable) {
  // This leaves two ids of each kind, 4294967294 and 4294967295, so the larger one does not fit a
  // signed 32-bit field and shows up any truncation.
  store = GraphStore(GraphStore::kIdLimit - 2, GraphStore::kIdLimit - 2);
  const NodeId low = node();
  const NodeId last = node();
  ASSERT_EQ(last.value, 4294967295u);
  const EdgeId made = edge(last, low, "T", props({{"k", int64_t{1}}}));
  // Made without properties, this relationship starts in the bare table. The set_edge_properties
  // call below is what moves it into the packed one.
  const EdgeId promoted = edge(low, last, "U");
  ASSERT_EQ(promoted.value, 4294967295u);
  ASSERT_TRUE(store.set_edge_properties(promoted, props({{"k", int64_t{2}}})).has_value());
  // The record is copied out before the deletion, because restore_edge needs its contents once the
  // store no longer holds them.
  const EdgeRecord saved = store.get_edge(made).value().get();
  ASSERT_TRUE(store.delete_edge(made).has_value());
  store.restore_edge(saved, false);

  struct Case {
    EdgeId id;
    NodeId source, target;
    std::string_view type;
    int64_t k;
  };
  // Source and target are swapped between the two cases, so the largest node id is read back once
  // from each end field.
  for (const Case& c : {Case{made, last, low, "T", 1}, Case{promoted, low, last, "U", 2}}) {
    SCOPED_TRACE(c.id.value);
    ASSERT_TRUE(store.edges().contains(c.id));
    const EdgeRecordRef rec = store.get_edge(c.id).value();
    EXPECT_EQ(rec->id, c.id);
    EXPECT_EQ(rec->source, c.source);
    EXPECT_EQ(rec->target, c.target);
    EXPECT_EQ(store.interner().name_of(rec->edge_type), c.type);
    EXPECT_EQ(store.edge_property(c.id, "k").value(), PropertyValue(c.k));
  }
  // One relationship runs from last to low and the other from low to last, so low is listed once
  // for each direction.
  EXPECT_THAT(sorted_raw(store.neighbor_ids(last, Direction::Both, {}).value()),
              ElementsAre(low.value, low.value));
  expect_consistent();
}

TEST_F(StoreChanges, PresenceBitsCatchUpWithIdsThatStartHigh) {
  // The 200 nodes get ids 10000 to 10199, far above an empty range, and ids[3] is node 10003. One
  // bit for each id from 0 through 10199 takes 10200 bits.
  store = GraphStore(10000, 0);
  std::vector<NodeId> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(node());
  ASSERT_TRUE(store.delete_node(ids[3]).has_value());
  EXPECT_GT(store.node_presence().size(), 10200u);  // reached once the ids were dense enough
  // The answers have to hold for the first nodes too, which were created while the ids were still
  // sparse, and not just for those added after the bits had grown.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(store.has_node(ids[i]), i != 3) << i;
  // Id 5 lies below the starting id and was never handed out. The next one, 1073741824, lies far
  // past the last node made. Both must read as absent.
  EXPECT_FALSE(store.has_node(NodeId{5}));
  EXPECT_FALSE(store.has_node(NodeId{1u << 30}));
  expect_consistent();
}

TEST_F(StoreChanges, PropertyMapsThatCannotBeStoredChangeNothing) {
  const NodeId a = node({}, props({{"k", int64_t{1}}}));
  const uint32_t names = store.interner().size();
  const uint64_t estimate = store.memory_estimate();
  // A lone 0xFF byte is not valid UTF-8, so this text is refused. The key is new to the store as
  // well, which lets the name count show whether anything was interned before the refusal.
  PropertyMap bad = props({{"fresh", std::string("\xFF")}});
  EXPECT_FALSE(store.create_node({}, bad));
  EXPECT_FALSE(store.create_edge(a, a, "FRESH", bad));
  EXPECT_FALSE(store.set_node_properties(a, bad));
  // Node a took id 0 and no relationship was made, so counters of 1 and 0 mean that the failed
  // creations used no ids.
  EXPECT_EQ(store.next_node_id(), 1u);
  EXPECT_EQ(store.next_edge_id(), 0u);
  EXPECT_EQ(store.interner().size(), names);
  EXPECT_EQ(store.memory_estimate(), estimate);
  EXPECT_EQ(store.node_property(a, "k").value(), PropertyValue(int64_t{1}));

  std::vector<PropertyMap::Entry> many;
  // The keys k0 to k65535 are all different, so none can merge, and their count of 65536 is
  // exactly one above the limit.
  for (int i = 0; i < 65536; ++i) many.emplace_back(fmt::format("k{}", i), nullptr);
  auto r = store.set_node_properties(a, PropertyMap(std::move(many)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "constraint violation: a node or relationship holds at most 65535 properties");
  expect_consistent();
}

TEST_F(StoreChanges, BareRelationshipsMoveOnlyWhenTheyGetProperties) {
  const NodeId a = node();
  const NodeId b = node();
  const EdgeId e = edge(a, b, "T");
  EXPECT_TRUE(store.bare_edges().contains(e));
  EXPECT_EQ(store.edge_count(), 1u);
  // A bare relationship counts the same kEdgeBytes as one in the table with properties. The move
  // between the tables therefore changes the estimate just by the size of the properties.
  EXPECT_EQ(store.memory_estimate(), 2 * GraphStore::kNodeBytes + GraphStore::kEdgeBytes);
  auto rec = store.get_edge(e).value();
  // The bare table has no full record to refer to, so get_edge builds one and the reference owns
  // it. Hence is_borrowed is false and the property list is empty.
  EXPECT_FALSE(rec.is_borrowed());
  EXPECT_TRUE(rec->properties.empty());
  // A key name the store has never seen is an absent property, not an error.
  EXPECT_EQ(store.edge_property(e, "never_interned").value(), std::nullopt);

  // Taking the changes clears the mark left by the creation. Without this the check that the next
  // call leaves the relationship out of dirty_edges could not pass.
  ASSERT_TRUE(store.take_changes().dirty_edges.contains(e));
  ASSERT_TRUE(store.set_edge_properties(e, {}).has_value());
  EXPECT_TRUE(store.bare_edges().contains(e));
  EXPECT_FALSE(store.dirty_edges().contains(e));  // left untouched

  ASSERT_TRUE(store.set_edge_properties(e, props({{"w", int64_t{5}}})).has_value());
  EXPECT_FALSE(store.bare_edges().contains(e));
  EXPECT_TRUE(store.edges().contains(e));
  EXPECT_FALSE(store.get_edge(e).value().is_borrowed());  // made from the packed record
  EXPECT_EQ(store.edge_property(e, "w").value(), PropertyValue(int64_t{5}));
  // The property w with the small integer 5 adds 3 bytes to the estimate. Clearing the list
  // further down takes exactly those 3 off again.
  EXPECT_EQ(store.memory_estimate(), 2 * GraphStore::kNodeBytes + GraphStore::kEdgeBytes + 3);

  // The move goes one way: clearing the properties does not bring the relationship back to the
  // bare table. edge_count covers both tables and stays at 1 throughout.
  ASSERT_TRUE(store.set_edge_properties(e, {}).has_value());
  EXPECT_TRUE(store.edges().contains(e));  // stays, with an empty list
  EXPECT_TRUE(store.edges().at(e).properties.empty());
  EXPECT_EQ(store.memory_estimate(), 2 * GraphStore::kNodeBytes + GraphStore::kEdgeBytes);
  EXPECT_EQ(store.edge_count(), 1u);
  expect_consistent();
}

// Creating or deleting a node without labels and properties leaves the flag alone, while the first
// use of a label or a property key raises it, as do creating and dropping an index. Each
// take_changes lowers the flag again, so every check sees just the step before it.
TEST_F(StoreChanges, SchemaFlag) {
  node();
  EXPECT_FALSE(store.schema_dirty());
  node({"A"});
  EXPECT_TRUE(store.take_changes().schema_dirty);
  node({}, props({{"k", true}}));
  EXPECT_TRUE(store.take_changes().schema_dirty);
  const NodeId a = node();
  ASSERT_TRUE(store.delete_node(a).has_value());
  EXPECT_FALSE(store.schema_dirty());
  ASSERT_TRUE(store.create_index("i", "A", "k").has_value());
  EXPECT_TRUE(store.take_changes().schema_dirty);
  ASSERT_TRUE(store.drop_index("i").has_value());
  EXPECT_TRUE(store.take_changes().schema_dirty);  // a checkpoint must write the drop
}

TEST_F(StoreChanges, RepeatedLabelNamesAreStoredOnce) {
  const NodeId a = node({"A", "B", "A"}, props({{"k", int64_t{1}}}));
  ASSERT_TRUE(store.create_index("by_k", "A", "k").has_value());
  EXPECT_THAT(store.get_node(a).value()->labels, ElementsAre(id_of("A"), id_of("B")));
  // Each distinct label counts 32 bytes and the property k with value 1 counts 3. Storing the
  // repeated A twice would give 3 * 32 instead.
  EXPECT_EQ(store.memory_estimate(), GraphStore::kNodeBytes + 2 * 32 + 3);
  EXPECT_THAT(raw(store.node_index_lookup("A", "k", int64_t{1}).value()), ElementsAre(a.value));

  // One removal has to clear the label completely: from the node, from the label's node set and
  // from the index. A second stored A would survive it.
  ASSERT_TRUE(store.remove_label(a, "A").has_value());
  EXPECT_FALSE(store.node_has_label(a, id_of("A")));
  EXPECT_THAT(store.nodes_by_label("A"), IsEmpty());
  EXPECT_THAT(store.node_index_lookup("A", "k", int64_t{1}).value(), IsEmpty());
  expect_consistent();
}

TEST_F(StoreChanges, LabelErrors) {
  const NodeId a = node({"A"});
  // Node 9 does not exist, yet the message is about the label: a name that was never interned is
  // answered before the node is looked up. With the known name A, the next call reports the
  // missing node.
  auto r = store.remove_label(NodeId{9}, "never_seen");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "node node#9 does not have label \"never_seen\"");
  r = store.remove_label(NodeId{9}, "A");
  EXPECT_EQ(r.error().message(), "node node#9 not found");
  // Unlike remove_label, add_label interns the name before it looks for the node, so the failed
  // call still leaves Fresh in the interner.
  r = store.add_label(NodeId{9}, "Fresh");
  EXPECT_EQ(r.error().message(), "node node#9 not found");
  EXPECT_TRUE(store.interner().lookup("Fresh").has_value());  // interned all the same
  r = store.add_label(a, "A");
  EXPECT_EQ(r.error().message(), "node node#0 already has label \"A\"");
  r = store.remove_label(a, "Fresh");
  EXPECT_EQ(r.error().message(), "node node#0 does not have label \"Fresh\"");
  EXPECT_THAT(store.get_node(a).value()->labels, ElementsAre(id_of("A")));
  EXPECT_EQ(store.memory_estimate(), GraphStore::kNodeBytes + 32);

  ASSERT_TRUE(store.add_label(a, "Fresh").has_value());
  EXPECT_EQ(store.memory_estimate(), GraphStore::kNodeBytes + 64);
  ASSERT_TRUE(store.remove_label(a, "A").has_value());
  // A label's set is removed together with its last member, so label_sets holds no empty sets.
  EXPECT_FALSE(store.label_sets().contains(id_of("A")));  // its last member left
  EXPECT_EQ(store.memory_estimate(), GraphStore::kNodeBytes + 32);
  expect_consistent();
}

TEST_F(StoreChanges, DeletingNodesAndRelationships) {
  const NodeId a = node({"A"});
  const NodeId b = node({"A"});
  const EdgeId loop = edge(a, a, "SELF");
  const EdgeId ab = edge(a, b, "T");
  // Plain deletion refuses while a relationship is attached. Node a has two, the self-loop with id
  // 0 and the one to b with id 1.
  auto r = store.delete_node(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "node node#0 still has edges attached");
  EXPECT_EQ(store.delete_node(NodeId{7}).error().message(), "node node#7 not found");
  EXPECT_EQ(store.detach_delete_node(NodeId{7}).error().message(), "node node#7 not found");

  // The self-loop stands in both lists of a but must be deleted just once. The relationship to b
  // must also leave b's incoming list, which the degree of 0 below confirms.
  ASSERT_TRUE(store.detach_delete_node(a).has_value());
  EXPECT_FALSE(store.nodes().contains(a));
  EXPECT_THAT(store.all_edge_ids(), IsEmpty());
  EXPECT_FALSE(store.type_sets().contains(id_of("SELF")));
  EXPECT_FALSE(store.type_sets().contains(id_of("T")));
  EXPECT_THAT(raw(store.nodes_by_label("A")), ElementsAre(b.value));
  EXPECT_EQ(store.degree(b, Direction::Both).value(), 0u);
  EXPECT_EQ(store.delete_edge(ab).error().message(), "edge edge#1 not found");
  EXPECT_EQ(store.delete_edge(loop).error().message(), "edge edge#0 not found");
  // What is left is b with its one label, hence one node plus 32 bytes. Both relationships have
  // been subtracted.
  EXPECT_EQ(store.memory_estimate(), GraphStore::kNodeBytes + 32);
  ASSERT_TRUE(store.delete_node(b).has_value());
  EXPECT_TRUE(store.label_sets().empty());
  EXPECT_EQ(store.memory_estimate(), 0u);
  expect_consistent();
}

TEST_F(StoreChanges, ChangeSetsFollowEachOperation) {
  const NodeId a = node();
  const NodeId b = node();
  const EdgeId e = edge(a, b);
  GraphStore::Changes c = store.take_changes();
  EXPECT_THAT(sorted_raw(std::vector<NodeId>(c.dirty_nodes.begin(), c.dirty_nodes.end())), ElementsAre(0, 1));
  EXPECT_TRUE(c.dirty_edges.contains(e));
  EXPECT_TRUE(store.dirty_nodes().empty());

  ASSERT_TRUE(store.add_label(a, "L").has_value());
  const uint32_t k = store.intern_property_key("k").value();
  const auto set_k = [k](CompactProps& p) { return p.push(k, int64_t{1}); };
  // The return type is spelled out because it cannot be deduced from an empty braced list.
  const auto no_change = [](CompactProps&) -> StorageResult<void> { return {}; };
  ASSERT_TRUE(store.edge_for_update(e, set_k).has_value());  // promotes the bare relationship
  EXPECT_TRUE(store.edges().contains(e));
  ASSERT_TRUE(store.delete_edge(e).has_value());
  ASSERT_TRUE(store.delete_node(a).has_value());
  // These changes cover everything since the first take. Node a was labelled and then deleted, and
  // e was updated and then deleted, so both appear as deleted only: an id is not dirty and deleted
  // at once.
  c = store.take_changes();
  EXPECT_TRUE(c.dirty_nodes.empty());  // the deletion took the node out again
  EXPECT_TRUE(c.deleted_nodes.contains(a));
  EXPECT_TRUE(c.dirty_edges.empty());
  EXPECT_TRUE(c.deleted_edges.contains(e));

  EXPECT_EQ(store.node_for_update(a, no_change).error().message(), "node node#0 not found");
  EXPECT_EQ(store.edge_for_update(e, no_change).error().message(), "edge edge#0 not found");
  // node_for_update marks the node dirty even when the callback changes nothing, so calling it
  // counts as a write.
  ASSERT_TRUE(store.node_for_update(b, no_change).has_value());
  EXPECT_TRUE(store.dirty_nodes().contains(b));
}

// Every changing operation, an undo's restores included, honours the switch.
TEST_F(StoreChanges, AStoreWithoutChangeTrackingKeepsNoChangeSets) {
  // This node is created while tracking is still on, so there are change sets for the switch to
  // empty.
  node({"Old"});
  store.set_change_tracking(false);
  EXPECT_TRUE(store.dirty_nodes().empty() && !store.schema_dirty());  // turning it off empties them
  const NodeId a = node({"A"}, props({{"k", int64_t{1}}}));
  const NodeId b = node();
  const EdgeId e = edge(a, b, "T", props({{"w", 2.0}}));
  const EdgeId bare = edge(b, a);
  // Both records are copied while the data still exists. They play the part of an undo log for the
  // restores after the detach deletion.
  const NodeRecord a_before{a, store.nodes().at(a).labels, store.nodes().at(a).properties};
  const EdgeRecord e_before = store.edges().at(e).unpack(e);
  ASSERT_TRUE(store.add_label(b, "B").has_value());
  ASSERT_TRUE(store.remove_label(b, "B").has_value());
  ASSERT_TRUE(store.set_node_properties(b, props({{"x", true}})).has_value());
  ASSERT_TRUE(store.set_edge_properties(bare, props({{"x", true}})).has_value());
  const uint32_t k = store.intern_property_key("k").value();
  ASSERT_TRUE(store.node_for_update(a, [k](CompactProps& p) { return p.push(k, int64_t{7}); }).has_value());
  ASSERT_TRUE(store.create_index("i", "A", "k").has_value());
  ASSERT_TRUE(store.drop_index("i").has_value());
  ASSERT_TRUE(store.create_edge_index("ei", "T", std::nullopt).has_value());
  ASSERT_TRUE(store.drop_edge_index("ei").has_value());
  ASSERT_TRUE(store.create_constraint("c", "A", "k", ConstraintKind::Unique).has_value());
  ASSERT_TRUE(store.drop_constraint("c").has_value());
  store.analyze_statistics({});
  // Deleting a takes e and bare with it, since both touch a. Only a and e are restored, so bare
  // stays gone.
  ASSERT_TRUE(store.detach_delete_node(a).has_value());
  // The node goes back before the relationship, so that e does not have a missing end in between.
  store.restore_node(a_before);
  store.restore_edge(e_before, false);
  const auto empty = [](const GraphStore& s) {
    return !s.schema_dirty() && s.dirty_nodes().empty() && s.dirty_edges().empty() &&
           s.deleted_nodes().empty() && s.deleted_edges().empty();
  };
  EXPECT_TRUE(empty(store));
  expect_consistent();

  // Copies keep the setting; turned on again, only later changes count.
  GraphStore copy = store.clone();
  EXPECT_FALSE(copy.tracks_changes());
  // The copy deletes its own e. The original still holds one, which is why the same deletion
  // succeeds on it below.
  ASSERT_TRUE(copy.delete_edge(e).has_value());
  EXPECT_TRUE(empty(copy));
  store.set_change_tracking(true);
  EXPECT_TRUE(empty(store));
  ASSERT_TRUE(store.delete_edge(e).has_value());
  EXPECT_THAT(raw(std::vector<EdgeId>(store.deleted_edges().begin(), store.deleted_edges().end())),
              ElementsAre(e.value));
  expect_consistent();
}

TEST_F(StoreChanges, SetPropertiesReplacesTheWholeList) {
  const NodeId a = node({"P"}, props({{"age", int64_t{5}}, {"name", "x"}}));
  ASSERT_TRUE(store.create_index("by_age", "P", "age").has_value());
  // The new map has no age, so replacing the list drops that property, and its entry in by_age has
  // to go with it.
  ASSERT_TRUE(store.set_node_properties(a, props({{"name", "y"}})).has_value());
  EXPECT_EQ(store.node_property(a, "age").value(), std::nullopt);
  EXPECT_EQ(store.node_property(a, "name").value(), PropertyValue("y"));
  EXPECT_THAT(store.node_index_lookup("P", "age", int64_t{5}).value(), IsEmpty());
  EXPECT_EQ(store.memory_estimate(), GraphStore::kNodeBytes + 32 + 7);  // header, key, length, "y"
  EXPECT_EQ(store.set_node_properties(NodeId{5}, {}).error().message(), "node node#5 not found");
  EXPECT_EQ(store.set_edge_properties(EdgeId{5}, {}).error().message(), "edge edge#5 not found");
  expect_consistent();
}

TEST_F(StoreChanges, InPlaceChangesAreCountedInTheEstimate) {
  const NodeId a = node({}, props({{"k", int64_t{1}}}));
  const uint64_t before = store.memory_estimate();
  ASSERT_TRUE(store
                  .node_for_update(a,
                                   [&](CompactProps& p) -> StorageResult<void> {
                                     // The small integer gives way to a text of 1000 bytes inside
                                     // the callback. The store has to measure the properties again
                                     // afterwards, or the later deletion would subtract a
                                     // different amount than was added and the estimate would not
                                     // end at 0.
                                     TRY(p.insert(id_of("k"), std::string(1000, 'x')));
                                     return {};
                                   })
                  .has_value());
  EXPECT_GT(store.memory_estimate(), before + 1000);
  ASSERT_TRUE(store.delete_node(a).has_value());
  EXPECT_EQ(store.memory_estimate(), 0u);
}

TEST_F(StoreChanges, UpdatePropertiesKeepsIndexesAndEstimate) {
  const NodeId a = node({"P"}, props({{"age", int64_t{5}}}));
  const NodeId b = node();
  const EdgeId e = edge(a, b, "R");
  ASSERT_TRUE(store.create_index("by_age", "P", "age").has_value());
  ASSERT_TRUE(store.create_edge_index("by_w", "R", "w").has_value());
  const uint32_t age = id_of("age");
  const uint32_t w = store.intern_property_key("w").value();

  ASSERT_TRUE(store.update_node_properties(a, [&](CompactProps& p) -> StorageResult<void> {
    TRY(p.insert(age, int64_t{300}));
    return {};
  }));
  // The node must be gone from the old key 5 and be found under 300. Checking just one of the two
  // would miss a stale or a lost entry.
  EXPECT_THAT(store.node_index_lookup("P", "age", int64_t{5}).value(), IsEmpty());
  EXPECT_THAT(raw(store.node_index_lookup("P", "age", int64_t{300}).value()), ElementsAre(a.value));

  // A failing change leaves everything as it was.
  auto r = store.update_node_properties(a, [&](CompactProps& p) -> StorageResult<void> {
    // The text is not valid UTF-8, so insert fails and TRY returns its error from the callback.
    // The index entry under 300 must survive that.
    TRY(p.insert(age, std::string("\xFF")));
    return {};
  });
  EXPECT_FALSE(r);
  EXPECT_THAT(raw(store.node_index_lookup("P", "age", int64_t{300}).value()), ElementsAre(a.value));

  // A bare relationship moves to the table with properties only when the
  // change leaves it some.
  ASSERT_TRUE(store.update_edge_properties(e, [](CompactProps&) -> StorageResult<void> { return {}; }));
  EXPECT_TRUE(store.bare_edges().contains(e));
  ASSERT_TRUE(store.update_edge_properties(e, [&](CompactProps& p) -> StorageResult<void> {
    TRY(p.insert(w, 1.5));
    return {};
  }));
  EXPECT_TRUE(store.edges().contains(e));
  EXPECT_THAT(raw(store.edge_index_lookup("R", "w", 1.5).value()), ElementsAre(e.value));
  expect_consistent();
}

TEST_F(StoreChanges, CloneIsIndependent) {
  const NodeId a = node({"A"}, props({{"k", int64_t{1}}}));
  edge(a, a);
  ASSERT_TRUE(store.create_index("i", "A", "k").has_value());
  GraphStore copy = store.clone();
  // Everything from here on changes the original only. The copy must keep its node, relationship,
  // index entry and set of names, which shows that no part of them is shared.
  ASSERT_TRUE(store.detach_delete_node(a).has_value());
  ASSERT_TRUE(store.create_node({}, props({{"other", true}})).has_value());
  EXPECT_EQ(copy.node_count(), 1u);
  EXPECT_EQ(copy.edge_count(), 1u);
  EXPECT_EQ(copy.interner().lookup("other"), std::nullopt);
  EXPECT_THAT(raw(copy.node_index_lookup("A", "k", int64_t{1}).value()), ElementsAre(a.value));
  EXPECT_THAT(check_invariants(copy), IsEmpty());
  expect_consistent();
}

// A batch of relationships against the same ones made one by one: the same
// ids, the same refusal, and every relationship list the same entries in
// the same order (through the moves and automatic packs that thousands of
// scattered pushes bring, which a batch times by its own rule), whether the
// batch ends by a missing end, by the caller's own check or not at all.
// Afterwards ordinary writes pack by the ordinary rule again.
TEST_F(StoreChanges, ABatchOfRelationshipsMakesTheListsOfOneByOne) {
  constexpr uint32_t kNodes = 20000;
  constexpr size_t kEdges = 60000;
  // Writes each node's list as a line of edge/neighbour/type entries in stored order, so two equal
  // texts mean equal lists in content and in order.
  const auto lists = [](const Adjacency& a) {
    std::string out;
    for (uint32_t n = 0; n < kNodes; ++n) {
      out += fmt::format("{}:", n);
      for (const AdjacencyEntry& e : a.slice(NodeId{n}))
        out += fmt::format(" {}/{}/{}", e.edge, e.neighbor, e.edge_type);
      out += '\n';
    }
    return out;
  };
  struct Case {
    std::string_view name;
    size_t missing_end;  // the entry whose target does not exist
    size_t refused;      // the entry the caller's check refuses
  };
  // No entry has this index, so a case that uses it never reaches that kind of stop.
  constexpr size_t kNone = SIZE_MAX;
  const Case cases[] = {
      {"all made", kNone, kNone}, {"a missing end", 41234, kNone}, {"the caller's refusal", kNone, 35000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string texts[2];
    std::vector<uint64_t> ids[2];
    std::string errors[2];
    // The flag also serves as the array index: slot 0 holds the one-by-one run, slot 1 the batch.
    for (const bool batch : {false, true}) {
      GraphStore s;
      for (uint32_t n = 0; n < kNodes; ++n) ASSERT_TRUE(s.create_node({}, {}).has_value());
      // Lists made before the batch, some of them full.
      for (uint32_t n = 0; n < kNodes; n += 3)
        ASSERT_TRUE(s.create_edge(NodeId{n}, NodeId{n / 2}, "OLD", {}).has_value());
      std::vector<GraphAccess::NewEdge> edges;
      uint64_t x = 7;
      for (size_t e = 0; e < kEdges; ++e) {
        // A generator with a fixed seed, relying on unsigned wraparound. Both runs thus build the
        // same targets, without which their lists could not be compared.
        x = x * 6364136223846793005u + 1442695040888963407u;
        // Node ids end at 19999, so kNodes + 5, which is 20005, is a target that does not exist.
        const NodeId target{e == c.missing_end ? kNodes + 5 : (x >> 33) % kNodes};
        // As 7 and 20000 have no common factor, the sources pass through all nodes before
        // repeating, and each gets 3 of the 60000. Successive pushes land on different lists,
        // which makes them scattered. Every third entry has properties, so both relationship
        // tables are filled.
        edges.push_back(
            {NodeId{(e * 7) % kNodes}, target, e % 3 == 0 ? props({{"w", int64_t(e)}}) : PropertyMap{}});
      }
      size_t asked = 0;
      const auto admit = [&](const GraphAccess::NewEdge&) -> StorageResult<void> {
        // The counter gives the entry's position only if the check is called once per entry and in
        // order. The batch has to do so for the refusal to fall on entry 35000 in both runs.
        if (asked++ == c.refused) return std::unexpected(StorageError::ConstraintViolation{"refused"});
        return {};
      };
      StorageResult<void> result;
      if (batch) {
        std::vector<EdgeId> made;
        // The ids come back through made and not in the result, so those created before a stop are
        // known even when the call fails.
        result = s.create_edges("NEW", edges, made, admit);
        ids[batch] = raw(made);
      } else {
        for (GraphAccess::NewEdge& e : edges) {
          // The check comes before the creation, so a refused entry takes no id.
          result = admit(e);
          if (!result) break;
          auto id = s.create_edge(e.source, e.target, "NEW", std::move(e.properties));
          if (!id) {
            result = std::unexpected(id.error());
            break;
          }
          ids[batch].push_back(id->value);
        }
      }
      errors[batch] = result ? "" : result.error().message();
      texts[batch] = lists(s.out_adjacency()) + lists(s.in_adjacency());
      EXPECT_THAT(check_invariants(s), IsEmpty());
      // One more ordinary relationship: the scattered lists are packed by
      // then, as if the batch had been written one by one.
      ASSERT_TRUE(s.create_edge(NodeId{1}, NodeId{2}, "OLD", {}).has_value());
      for (const Adjacency* a : {&s.out_adjacency(), &s.in_adjacency()}) {
        EXPECT_FALSE(a->in_batch());
        // For 20000 nodes the bound is the larger of 4096 and 2500, so 4096. A batch rule still in
        // force could leave more moved lists than that.
        EXPECT_LE(a->moved(), std::max<uint64_t>(4096, kNodes / 8));
      }
    }
    EXPECT_EQ(ids[1], ids[0]);
    EXPECT_EQ(errors[1], errors[0]);
    // Compared as a plain condition, because EXPECT_EQ would print both texts on a failure, each
    // with 20000 lines per direction.
    EXPECT_TRUE(texts[1] == texts[0]) << "the lists differ";
    // Entries before the stop are kept, not rolled back: 41234 for the missing end and 35000 for
    // the refusal. With neither, the minimum is still kNone and all 60000 must be there.
    const size_t made = std::min(c.missing_end, c.refused);
    EXPECT_EQ(ids[0].size(), made == kNone ? kEdges : made);
  }
}

}  // namespace
}  // namespace core::graph::tests::store_changes_test

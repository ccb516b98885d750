/*
 * Checks what the graph store answers to reads on a small fixed graph: records, labels, neighbors
 * by direction and type, and properties read singly or in batches. SetUp rebuilds the graph before
 * each test, so a test may delete from it without affecting the next. Results are compared in
 * exact order where the order is part of the answer, and sorted elsewhere. Missing nodes, unknown
 * names and empty filters are probed beside the ordinary cases, because some calls report an error
 * for them and others an empty answer. The last test packs the adjacency lists, edits them and
 * ends with the invariant check.
 */
#include "core/graph/tests/store_test_support.h"

namespace core::graph::tests::store_reads_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing_support::props;
using testing_support::raw;
using testing_support::sorted_raw;

// a -KNOWS-> b, a -LIKES-> b, a -KNOWS-> a (a self-loop), c alone.
class StoreReads : public testing_support::StoreFixture {
 protected:
  void SetUp() override {
    // a and b hold age as different kinds, an integer and a string, which the integer batch test
    // relies on.
    a = node({"P"}, props({{"age", int64_t{30}}, {"name", "ann"}}));
    b = node({"P"}, props({{"age", "old"}}));
    c = node();
    knows = edge(a, b, "KNOWS", props({{"since", int64_t{2020}}}));
    likes = edge(a, b, "LIKES");
    // Created last, so it ends a's outgoing list; it is also the only entry in a's incoming list.
    loop = edge(a, a, "KNOWS");
  }
  NodeId a, b, c;
  EdgeId knows, likes, loop;
};

TEST_F(StoreReads, RecordsAndLabels) {
  const NodeRecordRef rec = store.get_node(a).value();
  EXPECT_TRUE(rec.is_borrowed());
  EXPECT_EQ(rec->id, a);
  EXPECT_EQ(store.get_node(NodeId{99}).error().message(), "node node#99 not found");
  EXPECT_EQ(store.get_edge(EdgeId{99}).error().message(), "edge edge#99 not found");
  const EdgeRecordRef bare = store.get_edge(likes).value();
  EXPECT_EQ(bare->source, a);
  EXPECT_EQ(bare->target, b);
  EXPECT_EQ(bare->edge_type, id_of("LIKES"));
  EXPECT_TRUE(store.node_has_label(a, id_of("P")));
  EXPECT_FALSE(store.node_has_label(c, id_of("P")));
  // A missing node simply has no label here, whereas get_node reports an error for it.
  EXPECT_FALSE(store.node_has_label(NodeId{99}, id_of("P")));
  EXPECT_EQ(store.node_count(), 3u);
  EXPECT_EQ(store.edge_count(), 3u);
  EXPECT_THAT(sorted_raw(store.all_node_ids()), ElementsAre(a.value, b.value, c.value));
  // Relationships with properties come first.
  EXPECT_EQ(store.all_edge_ids().front(), knows);
  EXPECT_THAT(sorted_raw(store.all_edge_ids()), ElementsAre(knows.value, likes.value, loop.value));
  EXPECT_THAT(sorted_raw(store.nodes_by_label("P")), ElementsAre(a.value, b.value));
  // A label name that was never interned gives an empty list, not an error.
  EXPECT_THAT(store.nodes_by_label("Nope"), IsEmpty());
}

TEST_F(StoreReads, AdjacencyByTypeName) {
  // One entry per relationship, not per distinct node: knows and likes both contribute b.
  EXPECT_THAT(raw(store.neighbor_ids_by_type_name(a, Direction::Both, std::nullopt).value()),
              ElementsAre(b.value, b.value, a.value, a.value));  // outgoing first; the loop twice
  EXPECT_THAT(raw(store.edge_ids_by_type_name(a, Direction::Outgoing, "KNOWS").value()),
              ElementsAre(knows.value, loop.value));
  EXPECT_THAT(raw(store.edge_ids_by_type_name(b, Direction::Incoming, "LIKES").value()),
              ElementsAre(likes.value));
  EXPECT_THAT(store.neighbor_ids_by_type_name(a, Direction::Both, "UNKNOWN").value(), IsEmpty());
  // The node is checked even when the type name is unknown, so a missing node is an error and not
  // an empty list.
  EXPECT_EQ(store.neighbor_ids_by_type_name(NodeId{99}, Direction::Both, "UNKNOWN").error().message(),
            "node node#99 not found");
  // The second field is the node at the far end, while the third and fourth remain source and
  // target from either side. Seen from b the far end of likes is a; seen from a, below, it is b.
  EXPECT_THAT(store.adjacent_edges(b, Direction::Both, std::nullopt).value(),
              ElementsAre(AdjacentEdge{knows, a, a, b, id_of("KNOWS")},
                          AdjacentEdge{likes, a, a, b, id_of("LIKES")}));
  EXPECT_THAT(store.adjacent_edges(a, Direction::Outgoing, "LIKES").value(),
              ElementsAre(AdjacentEdge{likes, b, a, b, id_of("LIKES")}));
}

TEST_F(StoreReads, AdjacencyWithTypeFilters) {
  const uint32_t knows_only[] = {id_of("KNOWS")};
  const EdgeTypeFilter k(knows_only);
  // A filter over an empty list lets nothing through, while the default filter {} used below lets
  // every type through. The two must not be confused.
  const EdgeTypeFilter none(std::span<const uint32_t>{});
  // knows gives b, then the loop gives a once as outgoing and once as incoming; likes is filtered
  // out.
  EXPECT_THAT(raw(store.neighbor_ids(a, Direction::Both, k).value()), ElementsAre(b.value, a.value, a.value));
  EXPECT_THAT(store.neighbor_ids(a, Direction::Both, none).value(), IsEmpty());
  EXPECT_EQ(store.neighbor_ids(NodeId{99}, Direction::Both, {}).error().message(), "node node#99 not found");
  EXPECT_THAT(store.edge_neighbor_pairs(a, Direction::Incoming, {}).value(), ElementsAre(std::pair{loop, a}));
  EXPECT_THAT(raw(store.edges_between(a, b, Direction::Both, {}).value()),
              ElementsAre(knows.value, likes.value));
  // Direction is seen from the first node, and no relationship runs from b to a.
  EXPECT_THAT(raw(store.edges_between(a, b, Direction::Incoming, {}).value()), IsEmpty());
  // A missing second node means no relationships between the two, not an error.
  EXPECT_THAT(store.edges_between(a, NodeId{99}, Direction::Both, {}).value(), IsEmpty());

  int calls = 0;
  ASSERT_TRUE(store.for_each_neighbor(a, Direction::Both, none, [&](NodeId) { ++calls; }).has_value());
  EXPECT_EQ(calls, 0);
  std::vector<uint64_t> seen;
  ASSERT_TRUE(
      store.for_each_neighbor(a, Direction::Outgoing, {}, [&](NodeId n) { seen.push_back(n.value); }));
  EXPECT_THAT(seen, ElementsAre(b.value, b.value, a.value));

  EXPECT_EQ(store.degree(a, Direction::Both).value(), 4u);  // the loop counts twice
  EXPECT_EQ(store.degree(a, Direction::Outgoing).value(), 3u);
  EXPECT_EQ(store.degree(c, Direction::Both).value(), 0u);
  EXPECT_EQ(store.degree(NodeId{99}, Direction::Both).error().message(), "node node#99 not found");
}

TEST_F(StoreReads, ExpandBatchSkipsMissingNodes) {
  // c has no relationships, so the plain delete is allowed.
  ASSERT_TRUE(store.delete_node(c).has_value());
  IdSet<NodeId> out;
  const NodeId ids[] = {c, b, NodeId{99}, a};
  // b contributes a, and a contributes b and itself; the set keeps each once. The deleted c and
  // the unknown 99 are passed over without an error.
  store.expand_batch(ids, Direction::Both, {}, out);
  EXPECT_THAT(sorted_raw(std::vector<NodeId>(out.begin(), out.end())), ElementsAre(a.value, b.value));
}

TEST_F(StoreReads, PropertyReads) {
  EXPECT_EQ(store.node_property(a, "age").value(), PropertyValue(int64_t{30}));
  // An absent property is a success holding no value, also when its name was never interned; only
  // an absent node or relationship is an error.
  EXPECT_EQ(store.node_property(a, "never_interned").value(), std::nullopt);
  EXPECT_EQ(store.node_property(NodeId{99}, "age").error().message(), "node node#99 not found");
  EXPECT_EQ(store.node_property_by_key_id(b, id_of("age")).value(), PropertyValue("old"));
  EXPECT_EQ(store.edge_property(knows, "since").value(), PropertyValue(int64_t{2020}));
  EXPECT_EQ(store.edge_property(likes, "since").value(), std::nullopt);
  EXPECT_EQ(store.edge_property(EdgeId{99}, "since").error().message(), "edge edge#99 not found");
}

TEST_F(StoreReads, BatchPropertyReads) {
  const uint32_t keys[] = {id_of("name"), id_of("age")};
  const NodeId ids[] = {a, NodeId{99}, b};
  // The output is one row per id and one column per key, so id i and key j land in cell i * 2 + j.
  // The stale filling exposes any cell the call fails to overwrite.
  std::vector<std::optional<PropertyValue>> out(6, PropertyValue("stale"));
  store.node_properties_batch(ids, keys, out);
  EXPECT_EQ(out[0], PropertyValue("ann"));
  EXPECT_EQ(out[1], PropertyValue(int64_t{30}));
  EXPECT_EQ(out[2], std::nullopt);  // the missing node's row
  EXPECT_EQ(out[3], std::nullopt);
  // b exists but has no name, which looks the same as a missing node's cell.
  EXPECT_EQ(out[4], std::nullopt);
  EXPECT_EQ(out[5], PropertyValue("old"));

  const NodeId repeated[] = {a, a, NodeId{99}};
  // Both buffers start with recognisable contents: present must be cleared where there is no
  // integer, while values is left alone there. A value therefore means something only where
  // present is 1.
  std::vector<int64_t> values(6, -7);
  std::vector<uint8_t> present(6, 1);
  store.node_int_properties_batch(repeated, keys, values, present);
  EXPECT_THAT(present, ElementsAre(0, 1, 0, 1, 0, 0));
  EXPECT_THAT(values, ElementsAre(-7, 30, -7, 30, -7, -7));  // the missing row keeps its values

  const NodeId strings[] = {b};
  // The buffers are larger than the one row needs. present[1] is still 1 from the previous call,
  // so the 0 checked next must have been written by this one.
  store.node_int_properties_batch(strings, keys, values, present);
  EXPECT_EQ(present[1], 0);  // a string is no integer
}

// Longer than the batch's look-ahead: every row as node_property answers
// it, whatever the kinds, widths, missing nodes and repeated ids.
TEST_F(StoreReads, IntBatchAnswersAsSingleReads) {
  // Integers that are negative, wider than 32 bits and wider than one byte, then three kinds that
  // must count as absent.
  const PropertyValue kinds[] = {PropertyValue(int64_t{-3}),  PropertyValue(int64_t{1} << 40),
                                 PropertyValue(int64_t{300}), PropertyValue(2.5),
                                 PropertyValue("x"),          PropertyValue(true)};
  std::vector<NodeId> ids;
  for (size_t i = 0; i < 300; ++i) {
    PropertyMap p;
    // For i = 12 the node gets v = -3, w = 12 and a; for i = 7 it gets none of them.
    if (i % 7 != 0) p.set("v", kinds[i % std::size(kinds)]);
    if (i % 3 == 0) p.set("w", PropertyValue(static_cast<int64_t>(i)));
    // Never asked for: it only sits in the record beside the two keys that are.
    if (i % 4 == 0) p.set("a", PropertyValue("before"));
    ids.push_back(node({}, std::move(p)));
    // Repeats come directly after the original and missing ids are spread among the rows, which
    // makes 342 rows from 300 nodes.
    if (i % 13 == 0) ids.push_back(ids.back());
    if (i % 17 == 0) ids.push_back(NodeId{100000 + i});
  }
  const uint32_t keys[] = {id_of("v"), id_of("w")};
  std::vector<int64_t> values(ids.size() * 2, 0);
  // 9 is neither answer, so a cell that was skipped fails the comparison.
  std::vector<uint8_t> present(ids.size() * 2, 9);
  store.node_int_properties_batch(ids, keys, values, present);
  for (size_t i = 0; i < ids.size(); ++i) {
    for (size_t j = 0; j < 2; ++j) {
      const auto single = store.node_property_by_key_id(ids[i], keys[j]);
      // Three cases end in a null pointer and an expected 0: a missing node, an absent property
      // and a value that is no integer. The pointer leads into single and lives no longer than it.
      const int64_t* want = single && *single ? (*single)->get_if<int64_t>() : nullptr;
      ASSERT_EQ(present[i * 2 + j], want != nullptr ? 1 : 0) << "row " << i << " key " << j;
      if (want != nullptr) {
        EXPECT_EQ(values[i * 2 + j], *want) << "row " << i << " key " << j;
      }
    }
  }
}

TEST_F(StoreReads, PackedAdjacencyTakesChanges) {
  store.compact_adjacency();
  EXPECT_EQ(store.out_adjacency().moved(), 0u);
  // Packing must not change the order: this is the list an unpacked store gives.
  EXPECT_THAT(raw(store.neighbor_ids(a, Direction::Both, {}).value()),
              ElementsAre(b.value, b.value, a.value, a.value));

  // A node created after the pack gets a range of its own.
  const NodeId d = node();
  EXPECT_EQ(store.degree(d, Direction::Both).value(), 0u);
  // b had no outgoing relationship when the lists were packed, so this adds to an empty one.
  const EdgeId bd = edge(b, d);
  EXPECT_EQ(store.out_adjacency().slice(b).size(), 1u);
  EXPECT_THAT(raw(store.edge_ids_by_type_name(d, Direction::Incoming, std::nullopt).value()),
              ElementsAre(bd.value));

  // A node's relationships go, then the node: its lists are empty.
  ASSERT_TRUE(store.delete_edge(bd).has_value());
  ASSERT_TRUE(store.delete_edge(knows).has_value());
  ASSERT_TRUE(store.delete_edge(likes).has_value());
  EXPECT_EQ(store.degree(b, Direction::Both).value(), 0u);
  ASSERT_TRUE(store.delete_node(b).has_value());
  // The slot of a deleted node must read as empty, not as its former contents.
  EXPECT_TRUE(store.in_adjacency().slice(b).empty());
  expect_consistent();
}

}  // namespace
}  // namespace core::graph::tests::store_reads_test

/*
 * Checks the common graph interface through two kinds of handle: the store itself, which accepts
 * changes, and a read view over it, which must refuse them. Updates run a callback on a node's
 * property list and keep the result only if the callback succeeds. Index definitions are handed
 * out as shared snapshots that later schema changes leave alone. After each test the store's
 * internal consistency is checked as well.
 */
#include "core/graph/tests/read_view.h"
#include "core/graph/tests/store_test_support.h"
#include "core/util/try.h"

namespace core::graph::tests::graph_access_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::props;
using testing_support::raw;
using testing_support::ReadView;

class GraphAccessTest : public testing_support::StoreFixture {
 protected:
  // The store seen through its interface, so the tests call what any other handle would offer.
  GraphAccess& g = store;
};

TEST_F(GraphAccessTest, StoreIsItsOwnSharedHandle) {
  EXPECT_EQ(g.as_sync_graph(), &g);
  const std::vector<std::string_view> labels{"P"};
  const NodeId a = g.create_node(labels, props({{"k", int64_t{1}}})).value();
  EXPECT_TRUE(g.get_node(a).value().is_borrowed());
  const uint32_t k = g.intern_property_key("k").value();
  // The callback needs its return type spelled out: TRY returns an error from it early, and
  // `return {}` alone gives no type to deduce.
  ASSERT_TRUE(g.node_for_update(a, [&](CompactProps& p) -> StorageResult<void> {
                 TRY(p.insert(k, int64_t{2}));
                 return {};
               }).has_value());
  EXPECT_EQ(g.node_property(a, "k").value(), PropertyValue(int64_t{2}));
  // A failed change leaves the list as it was.
  auto failed = g.node_for_update(a, [&](CompactProps& p) -> StorageResult<void> {
    // This insert succeeds before the callback fails, so finding 2 afterwards, not 3, shows that a
    // half-done change is thrown away.
    TRY(p.insert(k, int64_t{3}));
    return std::unexpected(StorageError::ConstraintViolation{"no"});
  });
  EXPECT_EQ(failed.error().message(), "constraint violation: no");
  EXPECT_EQ(g.node_property(a, "k").value(), PropertyValue(int64_t{2}));
  expect_consistent();
}

TEST_F(GraphAccessTest, IndexDefinitionsAreSnapshotsInCreationOrder) {
  node({"P"}, props({{"k", int64_t{1}}}));
  // The names run against the alphabet on purpose, so a list sorted by name would fail the order
  // check below.
  ASSERT_TRUE(g.create_index("second", "P", "k").has_value());
  ASSERT_TRUE(g.create_index("first", "P", "j").has_value());
  ASSERT_TRUE(g.create_edge_index("typed", "T", std::nullopt).has_value());
  ASSERT_TRUE(g.create_edge_index("by_w", "T", "w").has_value());
  // Held across the two drops below; it must still list both definitions after the store has lost
  // one.
  const std::shared_ptr<const NodeIndexDefs> before = g.node_indexes();
  EXPECT_THAT(*before, ElementsAre(NodeIndexDef{"second", id_of("P"), id_of("k")},
                                   NodeIndexDef{"first", id_of("P"), id_of("j")}));
  EXPECT_THAT(*g.edge_indexes(), ElementsAre(EdgeIndexDef{"typed", id_of("T"), std::nullopt},
                                             EdgeIndexDef{"by_w", id_of("T"), id_of("w")}));
  ASSERT_TRUE(g.drop_index("second").has_value());
  ASSERT_TRUE(g.drop_edge_index("typed").has_value());
  EXPECT_EQ(before->size(), 2u);
  EXPECT_THAT(*g.node_indexes(), ElementsAre(NodeIndexDef{"first", id_of("P"), id_of("j")}));
  EXPECT_THAT(*g.edge_indexes(), ElementsAre(EdgeIndexDef{"by_w", id_of("T"), id_of("w")}));
  // A lookup without an index covering the pair is absent, not empty.
  EXPECT_EQ(g.node_index_lookup("P", "k", int64_t{1}), std::nullopt);
  // The index on `j` exists but no node has that property, so the answer is an empty list, unlike
  // the pair above, which has no index.
  EXPECT_THAT(g.node_index_lookup("P", "j", int64_t{1}).value(), IsEmpty());
  expect_consistent();
}

TEST_F(GraphAccessTest, ReadOnlyHandlesRefuseEveryChange) {
  const NodeId a = node({"P"}, props({{"k", int64_t{1}}}));
  const NodeId b = node();
  // The data is written through the store before the view is used, so the calls below name real
  // nodes and a real edge.
  const EdgeId e = edge(a, b, "T");
  ReadView view(store);
  GraphAccess& r = view;
  const std::vector<std::string_view> labels{"New"};
  const auto no_change = [](CompactProps&) -> StorageResult<void> { return {}; };
  // Generic because the calls return different value types. It tests the kind of error, so a
  // failure for another reason, such as an unknown name, does not pass as a refusal.
  const auto refused = [](const auto& result) {
    return !result.has_value() && result.error().template is<StorageError::ReadOnlyTransaction>();
  };
  EXPECT_TRUE(refused(r.create_node(labels, props({{"new", "x"}}))));
  EXPECT_TRUE(refused(r.create_edge(a, b, "NEW", props({{"new", "x"}}))));
  EXPECT_TRUE(refused(r.set_node_properties(a, props({{"new", "x"}}))));
  EXPECT_TRUE(refused(r.set_edge_properties(e, props({{"new", "x"}}))));
  EXPECT_TRUE(refused(r.delete_node(b)));
  EXPECT_TRUE(refused(r.detach_delete_node(a)));
  EXPECT_TRUE(refused(r.delete_edge(e)));
  EXPECT_TRUE(refused(r.add_label(a, "New")));
  EXPECT_TRUE(refused(r.remove_label(a, "P")));
  EXPECT_TRUE(refused(r.node_for_update(a, no_change)));
  EXPECT_TRUE(refused(r.edge_for_update(e, no_change)));
  EXPECT_TRUE(refused(r.create_index("i", "P", "k")));
  // No index of this name exists, yet the error must be the read-only one: the refusal comes
  // before any search for the name.
  EXPECT_TRUE(refused(r.drop_index("i")));
  EXPECT_TRUE(refused(r.create_constraint("c", "P", "k", ConstraintKind::Unique)));
  EXPECT_TRUE(refused(r.drop_constraint("c")));
  EXPECT_TRUE(refused(r.create_edge_index("i", "T", std::nullopt)));
  EXPECT_TRUE(refused(r.drop_edge_index("i")));
  EXPECT_EQ(r.create_node(labels, {}).error().message(), "read-only transaction");

  // No interning and no analysis through a reading handle, and no abort.
  const uint32_t names = store.interner().size();
  // A key the store already knows still resolves to its id, since that needs only a lookup.
  EXPECT_EQ(r.intern_property_key("k"), id_of("k"));
  // An unknown key gives the marker kNoKey instead of a new id, which keeps the interner's size
  // unchanged below.
  EXPECT_EQ(r.intern_property_key("never"), GraphAccess::kNoKey);
  r.analyze_statistics({});
  EXPECT_EQ(r.statistics(), nullptr);
  EXPECT_EQ(store.interner().size(), names);
  // Two nodes and one edge, as set up: neither the refused creations nor the refused deletions
  // left a trace.
  EXPECT_EQ(store.node_count(), 2u);
  EXPECT_EQ(store.edge_count(), 1u);
  // The same call on the store itself gives a borrowed record, as the first test shows.
  EXPECT_FALSE(r.get_node(a).value().is_borrowed());
  EXPECT_EQ(r.as_sync_graph(), nullptr);
  expect_consistent();
}

}  // namespace
}  // namespace core::graph::tests::graph_access_test

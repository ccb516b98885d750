// Read transactions: slots, what an older snapshot answers for single ids,
// index reads as of the snapshot, and the unregistered view.

#include <functional>

#include "core/tx/tests/tx_test_support.h"

namespace core::tx::tests::read_tx_test {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using ReadTxTest = TxFixture;

// Takes every reader slot, so that the next request is refused with an error, then frees one slot
// and expects the next reader to get it.
TEST_F(ReadTxTest, SixtyFourReadersAtOnce) {
  std::vector<ReadTx> open;
  for (size_t n = 0; n < TxManager::kMaxReaders; ++n) open.push_back(read());
  // Called directly because the refusal comes back as a value to be inspected.
  auto refused = manager->begin_read();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too many concurrent readers (max 64)");
  EXPECT_EQ(manager->active_readers(), 64u);
  // Noted before the erase, which destroys this reader and moves the later ones down. With the
  // other 63 still open it is the only free slot.
  const size_t freed = open[17].slot();
  open.erase(open.begin() + 17);
  ReadTx next = read();
  EXPECT_EQ(next.slot(), freed) << "the lowest free slot";
}

TEST_F(ReadTxTest, AnOlderSnapshotAnswersForSingleIds) {
  NodeId a, b;
  EdgeId e;
  write([&](WriteTx& tx) {
    a = node(tx, {"A"}, props({{"k", i(1)}}));
    b = node(tx, {"A"});
    e = edge(tx, a, b, "T", props({{"w", i(1)}}));
  });
  // Has to begin between the two commits: all that the second one does must stay hidden from it.
  ReadTx old = read();
  NodeId c;
  EdgeId f;
  write([&](WriteTx& tx) {
    c = node(tx, {"A"}, props({{"k", i(7)}}));
    f = edge(tx, c, a);
    ok(tx.set_node_properties(a, props({{"k", i(2)}, {"new", i(3)}})));
    ok(tx.remove_label(b, "A"));
    ok(tx.add_label(b, "B"));
    ok(tx.delete_edge(e));
  });
  // Created since: unknown, in every read.
  EXPECT_TRUE(old.get_node(c).error().is<StorageError::NodeNotFound>());
  // The live store does hold c by now, so the error must come from the snapshot and not from a
  // missing id.
  EXPECT_TRUE(old.node_property(c, "k").error().is<StorageError::NodeNotFound>());
  // This call has no error to return, so an unknown node simply lacks the label.
  EXPECT_FALSE(old.node_has_label(c, *old.interner().lookup("A")));
  EXPECT_TRUE(old.get_edge(f).error().is<StorageError::EdgeNotFound>());
  EXPECT_TRUE(old.neighbor_ids(c, Direction::Both, {}).error().is<StorageError::NodeNotFound>());
  // Changed since: the old values, old keys only.
  EXPECT_EQ(old.node_property(a, "k").value(), i(1));
  // An absent key on a known node is an empty value, not the error that the unknown node c gives.
  EXPECT_EQ(old.node_property(a, "new").value(), std::nullopt);
  EXPECT_TRUE(old.node_has_label(b, *old.interner().lookup("A")));
  // The name B was first interned by the second commit, yet the old reader can look it up: names
  // are not cut back to the snapshot, only the labels on nodes are.
  EXPECT_FALSE(old.node_has_label(b, *old.interner().lookup("B")));
  EXPECT_THAT(old.nodes_by_label("A"), UnorderedElementsAre(a, b));
  EXPECT_THAT(old.nodes_by_label("B"), IsEmpty());
  // Counted as listed: b lost A and gained B since, c came with A.
  EXPECT_EQ(old.node_count_by_label("A"), 2u);
  EXPECT_EQ(old.node_count_by_label("B"), 0u);
  // Deleted since: still there, in its place.
  EXPECT_EQ(old.edge_property(e, "w").value(), i(1));
  EXPECT_THAT(old.edge_ids_by_type_name(a, Direction::Outgoing, "T").value(), ElementsAre(e));
  // Seen from b, the edge from a to b is incoming.
  EXPECT_THAT(old.edges_between(b, a, Direction::Incoming, {}).value(), ElementsAre(e));
  // The old reader counts e and not f. The live store also gives 1, through f instead of e, so it
  // is the listings above that tell the two apart.
  EXPECT_EQ(old.degree(a, Direction::Both).value(), 1u);
  std::vector<NodeId> seen;
  ok(old.for_each_neighbor(b, Direction::Incoming, {}, [&](NodeId n) {
    // Reading again from inside the callback is allowed.
    EXPECT_TRUE(old.get_node(n).has_value());
    seen.push_back(n);
  }));
  EXPECT_THAT(seen, ElementsAre(a));
  graph::IdSet<NodeId> expanded;
  const NodeId from[] = {b, c};
  // Unlike neighbor_ids(), the batch passes over the unknown c without an error; b alone
  // contributes a.
  old.expand_batch(from, Direction::Incoming, {}, expanded);
  EXPECT_THAT(std::vector<NodeId>(expanded.begin(), expanded.end()), ElementsAre(a));
  // A later reader sees the commit.
  ReadTx now = read();
  EXPECT_EQ(now.node_property(a, "k").value(), i(2));
  EXPECT_EQ(now.node_count(), 3u);
  // These are a and c, since b has moved to B.
  EXPECT_EQ(now.node_count_by_label("A"), 2u);
  EXPECT_EQ(now.node_count_by_label("B"), 1u);
  // Asked again after a later reader has opened, and still without c.
  EXPECT_EQ(old.node_count(), 2u);
}

// A stored old value must be applied for readers from before the change and ignored for those from
// after it.
TEST_F(ReadTxTest, ChangesAtOrBeforeTheSnapshotAreNotUndone) {
  NodeId a;
  write([&](WriteTx& tx) { a = node(tx, {}, props({{"k", i(1)}})); });
  // Without this reader the second write would have no one to keep the old value for, and the
  // later reader would have nothing to ignore.
  ReadTx keeps_versions = read();
  write([&](WriteTx& tx) { ok(tx.set_node_properties(a, props({{"k", i(2)}}))); });
  ReadTx after = read();
  // One node changed once while a reader was open gives one entry.
  EXPECT_EQ(manager->version_figures().entries, 1u);
  EXPECT_EQ(after.node_property(a, "k").value(), i(2));
  EXPECT_EQ(keeps_versions.node_property(a, "k").value(), i(1));
}

TEST_F(ReadTxTest, IndexReadsAnswerAsOfTheSnapshot) {
  NodeId a, b;
  EdgeId e;
  write([&](WriteTx& tx) {
    ok(tx.create_index("by_k", "A", "k"));
    ok(tx.create_edge_index("by_w", "T", "w"));
    a = node(tx, {"A"}, props({{"k", i(1)}}));
    b = node(tx, {"A"}, props({{"k", i(3)}}));
    e = edge(tx, a, b, "T", props({{"w", i(1)}}));
  });
  ReadTx old = read();
  write([&](WriteTx& tx) {
    ok(tx.set_node_properties(a, props({{"k", i(2)}})));
    // Takes over the key 1 that a has just left, so the live index lists another node there; the
    // old reader must still find a and not this one.
    node(tx, {"A"}, props({{"k", i(1)}}));
    ok(tx.remove_label(b, "A"));
    ok(tx.set_edge_properties(e, props({{"w", i(5)}})));
  });
  EXPECT_THAT(old.node_index_lookup("A", "k", graph::IndexKey(int64_t{1})).value(), ElementsAre(a));
  EXPECT_THAT(old.node_index_lookup("A", "k", graph::IndexKey(int64_t{2})).value(), IsEmpty());
  // A floating-point 3.0 finds the integer 3: numeric keys match by value across the two types.
  EXPECT_THAT(old.node_index_lookup("A", "k", graph::IndexKey(3.0)).value(), ElementsAre(b));
  // The snapshot's keys are 1 for a and 3 for b. In the live index a stands at 2 and b is gone.
  EXPECT_THAT(old.node_index_range("A", "k", graph::RangeBound::included(graph::IndexKey(int64_t{1})),
                                   graph::RangeBound::unbounded())
                  .value(),
              ElementsAre(a, b));
  // Nothing lay strictly between 1 and 3 at the snapshot. The live value 2 of a would fall inside,
  // so an answer from the live index would show up here.
  EXPECT_THAT(old.node_index_range("A", "k", graph::RangeBound::excluded(graph::IndexKey(int64_t{1})),
                                   graph::RangeBound::excluded(graph::IndexKey(int64_t{3})))
                  .value(),
              IsEmpty());
  EXPECT_THAT(old.edge_index_lookup("T", "w", graph::IndexKey(int64_t{1})).value(), ElementsAre(e));
  EXPECT_THAT(old.edge_index_lookup("T", "w", graph::IndexKey(int64_t{5})).value(), IsEmpty());
  // No index covers this property, which is told apart from an index that finds nothing.
  EXPECT_EQ(old.node_index_lookup("A", "none", graph::IndexKey(int64_t{1})), std::nullopt);
}

// Values that moved within the index since the snapshot, left it or came
// into it: an old reader's scan still runs in the key order of its snapshot.
TEST_F(ReadTxTest, AnOlderSnapshotScansInItsOwnKeyOrder) {
  NodeId n[6];
  write([&](WriteTx& tx) {
    ok(tx.create_index("by_k", "A", "k"));
    // The keys are 0, 10, 20, 30, 40 and 50, in the order of the array.
    for (int64_t v = 0; v < 6; ++v) n[v] = node(tx, {"A"}, props({{"k", i(10 * v)}}));
  });
  ReadTx old = read();
  NodeId fresh;
  write([&](WriteTx& tx) {
    ok(tx.set_node_properties(n[0], props({{"k", i(100)}})));  // first to last
    ok(tx.set_node_properties(n[5], props({{"k", i(-1)}})));   // last to first
    ok(tx.set_node_properties(n[2], props({{"k", i(30)}})));   // ties with n[3]
    ok(tx.remove_label(n[4], "A"));                            // leaves the index
    fresh = node(tx, {"A"}, props({{"k", i(25)}}));            // not there then
  });
  const auto all = graph::RangeBound::unbounded();
  EXPECT_THAT(old.node_index_range("A", "k", all, all).value(),
              ElementsAre(n[0], n[1], n[2], n[3], n[4], n[5]));
  // Above 0 and up to 40: n[0] at 0 is shut out and n[4] at 40 is let in, although n[4] has left
  // the live index. n[5] counts with its old 50, not its present -1.
  EXPECT_THAT(old.node_index_range("A", "k", graph::RangeBound::excluded(graph::IndexKey(int64_t{0})),
                                   graph::RangeBound::included(graph::IndexKey(int64_t{40})))
                  .value(),
              ElementsAre(n[1], n[2], n[3], n[4]));
  // The live keys run -1, 10, 25, 30, 30, 100. In the tie at 30, n[3] was there first and comes
  // before n[2].
  EXPECT_THAT(read().node_index_range("A", "k", all, all).value(),
              ElementsAre(n[5], n[1], fresh, n[3], n[2], n[0]));
}

// A reader sees a node's labels in the order they stood at its snapshot,
// whether the writer kept versions as it went (a reader was open when it
// began) or had them recorded from its undo log (the reader came later).
TEST_F(ReadTxTest, AnOlderSnapshotKeepsTheLabelOrder) {
  struct Case {
    std::string_view name;
    std::function<void(WriteTx&, NodeId)> change;
  };
  const Case cases[] = {
      {"the first removed", [](WriteTx& tx, NodeId n) { ok(tx.remove_label(n, "A")); }},
      {"the middle removed, one added",
       [](WriteTx& tx, NodeId n) {
         ok(tx.remove_label(n, "B"));
         ok(tx.add_label(n, "D"));
       }},
      {"the first moved to the end",
       [](WriteTx& tx, NodeId n) {
         // The node ends with the same set of labels, so only a comparison of their order can
         // catch a mistake here.
         ok(tx.remove_label(n, "A"));
         ok(tx.add_label(n, "A"));
       }},
      {"all removed, one given back",
       [](WriteTx& tx, NodeId n) {
         // Taken off in another order than they were put on, so each label has to return to its
         // own place and not merely to the end of the list.
         ok(tx.remove_label(n, "C"));
         ok(tx.remove_label(n, "A"));
         ok(tx.remove_label(n, "B"));
         ok(tx.add_label(n, "C"));
       }},
  };
  for (const Case& c : cases) {
    for (const bool reader_first : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, reader {} the writer", c.name, reader_first ? "before" : "after"));
      // A new manager for each round, so no version or reader of the round before can affect which
      // way the old labels are kept.
      manager = std::make_shared<TxManager>(GraphStore());
      NodeId n;
      write([&](WriteTx& tx) { n = node(tx, {"A", "B", "C"}); });
      // Lists the names in the order of the record, without sorting, because the order is what is
      // being tested.
      const auto labels = [&](const GraphAccess& g) {
        const graph::NodeRecordRef record = g.get_node(n).value();
        std::vector<std::string> out;
        for (const uint32_t l : record->labels) out.emplace_back(g.interner().name_of(l));
        return out;
      };
      std::optional<ReadTx> old;
      if (reader_first) old = read();
      WriteTx tx = manager->begin_write();
      c.change(tx, n);
      // This reader opens when the writer has already changed the node but not committed, and must
      // see none of it.
      if (!reader_first) old = read();
      EXPECT_THAT(labels(*old), ElementsAre("A", "B", "C")) << "while the writer is open";
      // Checked on both sides of the commit, since the old order must survive the moment the
      // writer's changes become the committed state.
      tx.commit();
      EXPECT_THAT(labels(*old), ElementsAre("A", "B", "C")) << "after its commit";
    }
  }
}

TEST_F(ReadTxTest, ReadsAreRefusedChangesAndInterningAnswersKnownNamesOnly) {
  write([](WriteTx& tx) { node(tx, {}, props({{"known", i(1)}})); });
  ReadTx r = read();
  EXPECT_TRUE(r.create_node({}, props({{"k", i(1)}})).error().is<StorageError::ReadOnlyTransaction>());
  EXPECT_TRUE(r.delete_node(NodeId{0}).error().is<StorageError::ReadOnlyTransaction>());
  // A read cannot add a name, so an unknown one gets the marker kNoKey instead of a new id.
  EXPECT_EQ(r.intern_property_key("never"), GraphAccess::kNoKey);
  EXPECT_EQ(r.intern_property_key("known"), *r.interner().lookup("known"));
  EXPECT_EQ(r.as_sync_graph(), &r);
}

TEST_F(ReadTxTest, TheUnregisteredViewSeesTheLiveStore) {
  NodeId a;
  write([&](WriteTx& tx) { a = node(tx, {"A"}); });
  // Taken before the writer begins, yet it shows what that writer does later: it holds no
  // snapshot.
  UnregisteredReadView view = manager->unregistered_view();
  // A read transaction returns itself here; this view offers no such graph.
  EXPECT_EQ(view.as_sync_graph(), nullptr);
  WriteTx tx = manager->begin_write();
  node(tx, {"A"});
  ok(tx.create_index("by_k", "A", "k"));
  EXPECT_EQ(view.node_count(), 2u) << "uncommitted changes included";
  EXPECT_EQ(view.node_indexes()->size(), 1u);
  auto rec = view.get_node(a);
  ASSERT_TRUE(rec);
  // The record must not be a borrowed one, even while a writer is open on the same store.
  EXPECT_FALSE(rec->is_borrowed());
  EXPECT_TRUE(view.create_node({}, props({})).error().is<StorageError::ReadOnlyTransaction>());
}

// Plan caches key their entries on the index version: it must move with
// every change of the definitions (a rolled-back one included, which
// changed them twice) and with nothing else.
TEST_F(ReadTxTest, TheIndexVersionMovesWithDefinitionsOnly) {
  // The view follows the live store, so this one serves for the whole test; a read transaction
  // would stay at its snapshot.
  UnregisteredReadView view = manager->unregistered_view();
  uint64_t last = view.index_version();
  // Each call also remembers the version it saw, so it must be called once after each step: a
  // second call would report no change. It tells that the version moved, not by how much.
  const auto moved = [&] {
    const uint64_t now = view.index_version();
    const bool changed = now != last;
    last = now;
    return changed;
  };
  write([](WriteTx& tx) { node(tx, {"A"}, props({{"k", i(1)}})); });
  EXPECT_FALSE(moved()) << "data changes leave it alone";
  write([](WriteTx& tx) { ok(tx.create_index("by_k", "A", "k")); });
  EXPECT_TRUE(moved());
  // Repeats the definition already there, so it is refused, and the transaction then commits
  // without any change.
  write([](WriteTx& tx) { EXPECT_FALSE(tx.create_index("by_k", "A", "k")); });
  EXPECT_FALSE(moved()) << "a refused definition changes nothing";
  write([](WriteTx& tx) { ok(tx.create_constraint("u", "A", "j", graph::ConstraintKind::Unique)); });
  EXPECT_TRUE(moved());
  write([](WriteTx& tx) { ok(tx.drop_constraint("u")); });
  EXPECT_TRUE(moved());
  // Without a property the index covers the edge type alone.
  write([](WriteTx& tx) { ok(tx.create_edge_index("by_t", "T", std::nullopt)); });
  EXPECT_TRUE(moved());
  write([](WriteTx& tx) { ok(tx.drop_edge_index("by_t")); });
  EXPECT_TRUE(moved());
  write([](WriteTx& tx) { ok(tx.drop_index("by_k")); });
  EXPECT_TRUE(moved());
  {
    // The block ends without a commit, which rolls the index back before the version is compared.
    WriteTx tx = manager->begin_write();
    ok(tx.create_index("gone", "A", "k"));
  }
  EXPECT_TRUE(moved()) << "a rolled-back creation still changed the definitions";
  // The last call of moved() has just brought the remembered version up to date, so the copy is
  // compared with the live one.
  EXPECT_EQ(manager->snapshot_graph().graph.index_version(), last) << "a copy starts where its source stands";
}

}  // namespace
}  // namespace core::tx::tests::read_tx_test

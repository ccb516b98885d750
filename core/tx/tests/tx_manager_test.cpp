// The manager: its clock, pruning, whole-graph copies and replacement.

#include <thread>

#include "core/tx/tests/tx_test_support.h"

namespace core::tx::tests::tx_manager_test {
namespace {

using namespace testing_support;
using ::testing::IsEmpty;

using TxManagerTest = TxFixture;

TEST(HybridClockTest, TicksAreStrictlyIncreasing) {
  HybridClock clock;
  // Ahead of the clock's own starting value, so the times passed below decide the result.
  const uint64_t ms = clock.last().physical + 10;
  struct Step {
    uint64_t now;
    HybridTimestamp expected;
  };
  const Step steps[] = {
      {ms, {ms, 0}},                             // a later millisecond starts at 0
      {ms, {ms, 1}},                             // the same millisecond counts up
      {ms, {ms, 2}},         {ms - 5, {ms, 3}},  // a clock that went back keeps the physical part
      {ms + 1, {ms + 1, 0}},
  };
  for (const Step& s : steps) EXPECT_EQ(clock.tick_at(s.now), s.expected) << s.now;
  // A full logical part carries into the physical one instead of spilling
  // into it.
  for (uint32_t n = 0; n < HybridClock::kMaxLogical; ++n) clock.tick_at(ms + 1);
  EXPECT_EQ(clock.last(), (HybridTimestamp{ms + 1, HybridClock::kMaxLogical}));
  // One more tick has no room left and moves on to the next millisecond, although the time passed
  // in has not changed.
  EXPECT_EQ(clock.tick_at(ms + 1), (HybridTimestamp{ms + 2, 0}));
  // A time far behind the clock still counts up from the carried value.
  EXPECT_EQ(clock.tick_at(0), (HybridTimestamp{ms + 2, 1}));
  const HybridTimestamp t{1234, 56};
  EXPECT_EQ(HybridTimestamp::from_packed(t.packed()), t);
  // The physical part sits above 16 logical bits: 1234 * 65536 + 56 = 80871480. Packed stamps
  // therefore compare in the same order as the clock's ticks.
  EXPECT_EQ(t.packed(), (uint64_t{1234} << 16) | 56);
}

TEST(HybridClockTest, ConcurrentTicksAreDistinct) {
  HybridClock clock;
  // Sized before the threads start, so each can append to its own vector through a reference
  // without a lock.
  std::vector<std::vector<uint64_t>> seen(4);
  std::vector<std::thread> threads;
  for (auto& out : seen)
    threads.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) out.push_back(clock.tick().packed());
    });
  for (auto& t : threads) t.join();
  std::vector<uint64_t> all;
  for (const auto& out : seen) {
    // Within one thread the order of calls must show in the stamps. is_sorted() lets equal
    // neighbours pass; the search over all 8000 stamps below catches those.
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    all.insert(all.end(), out.begin(), out.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// Two replacements leave two old versions, k = 0 for the first reader and k = 1 for the second.
// Ending the readers one after the other shows which of them each pruning may free.
TEST_F(TxManagerTest, PruningKeepsWhatOpenReadersNeed) {
  NodeId a;
  write([&](WriteTx& tx) { a = node(tx, {}, props({{"k", i(0)}})); });
  std::optional<ReadTx> first = read();
  write([&](WriteTx& tx) { ok(tx.set_node_properties(a, props({{"k", i(1)}}))); });
  std::optional<ReadTx> second = read();
  write([&](WriteTx& tx) { ok(tx.set_node_properties(a, props({{"k", i(2)}}))); });
  // One entry for each replacement made while a reader was open.
  EXPECT_EQ(manager->version_figures().entries, 2u);
  manager->collect_versions();
  EXPECT_EQ(manager->version_figures().entries, 2u) << "the first reader needs both";
  first.reset();
  manager->collect_versions();
  EXPECT_EQ(manager->version_figures().entries, 1u) << "the entry at or below the second snapshot goes";
  EXPECT_EQ(manager->version_figures().batches, 1u) << "and its batch with it";
  // The version with k = 1 has to survive the pruning that freed the one with k = 0.
  EXPECT_EQ(second->node_property(a, "k").value(), i(1));
  second.reset();
  manager->collect_versions();
  const VersionFigures f = manager->version_figures();
  EXPECT_EQ(f.entries + f.batches + f.node_chains + f.edge_chains, 0u);
}

TEST_F(TxManagerTest, AnOpenTransactionsVersionsAreNeverPruned) {
  NodeId a;
  write([&](WriteTx& tx) { a = node(tx, {}, props({{"k", i(0)}})); });
  ReadTx reader = read();
  WriteTx tx = manager->begin_write();
  ok(tx.set_node_properties(a, props({{"k", i(1)}})));
  // The old version is there as soon as the node is changed, before the commit, because the open
  // reader already needs it.
  EXPECT_EQ(manager->version_figures().entries, 1u);
  tx.commit();
  // The reader's snapshot lies before this commit, so pruning now must still keep the version with
  // k = 0.
  manager->collect_versions();
  EXPECT_EQ(reader.node_property(a, "k").value(), i(0));
}

TEST_F(TxManagerTest, ACopyHoldsTheCommittedGraphWithoutVersions) {
  NodeId a;
  write([&](WriteTx& tx) { a = node(tx, {"A"}, props({{"k", i(1)}})); });
  ReadTx reader = read();
  write([&](WriteTx& tx) { ok(tx.set_node_properties(a, props({{"k", i(2)}}))); });
  GraphSnapshot copy = manager->snapshot_graph();
  EXPECT_EQ(copy.version, manager->graph_version());
  // The copy has the latest commit, while the reader opened before that commit goes on seeing 1 in
  // the same store.
  EXPECT_EQ(copy.graph.node_property(a, "k").value(), i(2));
  EXPECT_THAT(graph::check_invariants(copy.graph), IsEmpty());
  EXPECT_EQ(reader.node_property(a, "k").value(), i(1));
}

TEST_F(TxManagerTest, ACopyWaitsForTheOpenTransaction) {
  for (const bool commit : {true, false}) {
    std::optional<WriteTx> tx = manager->begin_write();
    // Read while the write is open but before it changes anything, so this is the committed count:
    // 0 in the first round and 1 in the second, after the first round's commit.
    const uint64_t before = read().node_count();
    node(*tx);
    std::atomic<bool> copied{false};
    std::optional<GraphSnapshot> copy;
    std::thread copier([&] {
      copy = manager->snapshot_graph();
      copied = true;
    });
    // Gives the other thread time to reach the wait. If it starts late, the check below still
    // passes, so slowness cannot make the test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(copied.load());
    if (commit)
      tx->commit();
    else
      tx.reset();
    // copy is written by the other thread, so it may be read only after this join.
    copier.join();
    // Committing adds the new node to the copy. After a rollback the copy has just what was
    // committed before.
    EXPECT_EQ(copy->graph.node_count(), before + (commit ? 1 : 0));
  }
}

TEST_F(TxManagerTest, ReplacingInstallsTheCopy) {
  write([](WriteTx& tx) { node(tx, {"A"}); });
  GraphSnapshot copy = manager->snapshot_graph();
  // Changes the copy directly, outside any transaction, so the manager's graph still has one node
  // until the replacement.
  ok(copy.graph.create_node({}, props({{"k", i(1)}})));
  std::optional<ReadTx> before = read();
  const uint64_t last = manager->last_commit();
  auto stamp = manager->replace_graph(std::move(copy));
  ASSERT_TRUE(stamp);
  // A replacement counts as a commit of its own, with a stamp above the last one.
  EXPECT_GT(stamp->packed(), last);
  EXPECT_EQ(manager->last_commit(), stamp->packed());
  EXPECT_EQ(read().node_count(), 2u);
  // A reader from before keeps its graph until it ends.
  EXPECT_EQ(before->node_count(), 1u);
  // The replaced graph is kept whole for the reader that still uses it, and goes at the first
  // pruning after that reader ends.
  EXPECT_EQ(manager->version_figures().retired_graphs, 1u);
  before.reset();
  manager->collect_versions();
  EXPECT_EQ(manager->version_figures().retired_graphs, 0u);
}

// A copy taken before another commit must not overwrite it.
TEST_F(TxManagerTest, ReplacingRefusesACopyThatIsOutOfDate) {
  write([](WriteTx& tx) { node(tx); });
  GraphSnapshot stale = manager->snapshot_graph();
  // The copy now has a change of its own, and the commit below gives the live graph a different
  // one. Installing the copy would lose the node labelled Later.
  ok(stale.graph.create_node({}, props({})));
  write([](WriteTx& tx) { node(tx, {"Later"}); });
  const uint64_t last = manager->last_commit();
  auto r = manager->replace_graph(std::move(stale));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::WriteConflict>());
  // A refused replacement must leave neither a new stamp nor a changed graph.
  EXPECT_EQ(manager->last_commit(), last);
  EXPECT_EQ(read().nodes_by_label("Later").size(), 1u);
  // An empty transaction in between changes nothing and conflicts with
  // nothing.
  GraphSnapshot fresh = manager->snapshot_graph();
  write([](WriteTx&) {});
  EXPECT_TRUE(manager->replace_graph(std::move(fresh)).has_value());
}

TEST_F(TxManagerTest, AWriteAfterAReplacementGoesToTheNewGraph) {
  GraphSnapshot copy = manager->snapshot_graph();
  // The copy is a graph like any other to node(), and the id it gives stays valid once the copy is
  // installed.
  const NodeId a = node(copy.graph, {"A"});
  ok(manager->replace_graph(std::move(copy)));
  ReadTx reader = read();
  write([&](WriteTx& tx) { ok(tx.add_label(a, "B")); });
  // B is interned only by the write above, after the reader began. The lookup relies on the
  // reader's interner knowing the name all the same, while the label itself must stay hidden from
  // it.
  EXPECT_FALSE(reader.node_has_label(a, *reader.interner().lookup("B")));
  EXPECT_TRUE(read().node_has_label(a, *reader.interner().lookup("B")));
  EXPECT_THAT(live_problems(), IsEmpty());
}

}  // namespace
}  // namespace core::tx::tests::tx_manager_test

namespace core::tx::tests::tx_manager_test {
namespace {

using namespace testing_support;

// Readers that come and go never leave the manager without one, yet what
// none of them needs is freed as commits go on, without collect_versions.
TEST_F(TxManagerTest, CommitsPruneWhileReadersComeAndGo) {
  NodeId a;
  write([&](WriteTx& tx) { a = node(tx, {}, props({{"k", PropertyValue(int64_t{0})}})); });
  std::optional<ReadTx> reader = read();
  uint64_t most = 0;
  // The next reader begins before the previous one ends, so at least one is open all the time. The
  // previous one began after commit n - 1 and must still read that value after commit n.
  for (int64_t n = 1; n <= 3000; ++n) {
    write([&](WriteTx& tx) { ok(tx.set_node_properties(a, props({{"k", PropertyValue(n)}}))); });
    ReadTx next = read();
    EXPECT_EQ(reader->node_property(a, "k").value(), PropertyValue(n - 1));
    // Assigning ends the older reader, after which its versions are no longer needed.
    reader = std::move(next);
    most = std::max(most, manager->version_figures().entries);
  }
  // Each of the 3000 commits replaces a version that an open reader needs, so without pruning the
  // count would pass this limit. The bound leaves room for pruning that does not happen at every
  // commit.
  EXPECT_LT(most, 2000u);
}

}  // namespace
}  // namespace core::tx::tests::tx_manager_test

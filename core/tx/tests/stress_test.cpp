// Readers, writers, pruning, copies and the planner's view at once. Writers
// move amounts between nodes (the total stays 0 in every committed state),
// make and delete nodes and relationships, and roll back transactions that
// broke the total on purpose; readers check that their snapshot never
// changes, that it is one of the committed states, and that its total is 0.
// Meant for ThreadSanitizer as much as for the answers.

#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/tx/tests/tx_test_support.h"

namespace core::tx::tests::stress_test {
namespace {

using namespace testing_support;

constexpr int kWriters = 2;
constexpr int kReaders = 4;
constexpr int kTransactionsPerWriter = 60;

// Counts a missing value, or one that is no integer, as 0.
int64_t int_of(const std::optional<PropertyValue>& v) {
  const int64_t* i = v ? v->get_if<int64_t>() : nullptr;
  return i ? *i : 0;
}

// Sums v over the nodes with one batch read. If no node ever had the key, the lookup falls back to
// kNoKey. With a single key the batch needs just one slot per node.
int64_t total(const GraphAccess& g) {
  int64_t sum = 0;
  const std::vector<NodeId> nodes = g.all_node_ids();
  const uint32_t v = g.interner().lookup("v").value_or(GraphAccess::kNoKey);
  std::vector<std::optional<PropertyValue>> values(nodes.size());
  const uint32_t keys[] = {v};
  g.node_properties_batch(nodes, keys, values);
  for (const auto& value : values) sum += int_of(value);
  return sum;
}

class TxStress : public TxFixture {
 protected:
  // Runs a fixed number of random transactions. Of ten draws, five move an amount, two create a
  // node, one deletes and two are rolled back. If there are too few nodes, a move becomes a
  // creation and a deletion becomes a rollback. Each seed gives its own sequence of draws, though
  // the interleaving of threads still varies.
  void writer(uint64_t seed) {
    std::mt19937_64 rng(seed);
    const auto pick = [&](const std::vector<NodeId>& v) {
      // Needs a list that is not empty, since size() - 1 would wrap around at 0. The callers check
      // the size first.
      return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
    };
    for (int n = 0; n < kTransactionsPerWriter; ++n) {
      std::optional<WriteTx> tx = manager->begin_write();
      const std::vector<NodeId> nodes = tx->all_node_ids();
      const int what = std::uniform_int_distribution<int>(0, 9)(rng);
      if (what < 5 && nodes.size() >= 2) {
        const NodeId a = pick(nodes);
        const NodeId b = pick(nodes);
        const int64_t d = std::uniform_int_distribution<int64_t>(1, 9)(rng);
        const int64_t va = int_of(tx->node_property(a, "v").value());
        ok(tx->set_node_properties(a, props({{"v", PropertyValue(va - d)}})));
        // Read after a was written, because both picks may be the same node. With v = 3 and d = 2
        // it goes to 1, is read as 1 and returns to 3; reading both values first would leave it at
        // 5.
        const int64_t vb = int_of(tx->node_property(b, "v").value());
        ok(tx->set_node_properties(b, props({{"v", PropertyValue(vb + d)}})));
      } else if (what < 7) {
        // Starts at 0, so a new node does not change the total.
        const NodeId c = node(*tx, {"A"}, props({{"v", PropertyValue(int64_t{0})}}));
        if (!nodes.empty()) edge(*tx, c, pick(nodes), "R", props({{"w", PropertyValue(int64_t{1})}}));
      } else if (what < 8 && nodes.size() > 4) {
        const NodeId a = pick(nodes);
        // Only a node at 0 may go, or the total would shift by its value.
        if (tx->node_property(a, "v").value() == PropertyValue(int64_t{0})) ok(tx->detach_delete_node(a));
        // The list dates from before the deletion, so the pick may be the node just deleted.
        // Failure is therefore allowed and the result dropped.
        if (!nodes.empty()) static_cast<void>(tx->add_label(pick(nodes), "B"));
      } else {
        // Broken on purpose, then rolled back.
        node(*tx, {"A"}, props({{"v", PropertyValue(int64_t{1000})}}));
        if (!nodes.empty())
          ok(tx->set_node_properties(pick(nodes), props({{"v", PropertyValue(int64_t{-7})}})));
        // Rolls back, and the continue skips recording the state. A reader that saw it would fail
        // on the total and find no commit for it.
        tx.reset();
        continue;
      }
      // Taken while the transaction is still open, since after the commit the other writer may
      // already be changing the store.
      std::string state = dump(*tx);
      const HybridTimestamp stamp = tx->commit();
      std::lock_guard lock(mutex);
      // Recorded only after the commit, so a reader can see a state before it is in the map. That
      // is why snapshots are compared once the threads have ended.
      committed.emplace(stamp.packed(), std::move(state));
    }
  }

  // Dumps the same transaction three times, once from another thread, while the writers go on. It
  // keeps the first text with its snapshot for the comparison at the end.
  void reader() {
    while (!done.load()) {
      auto begun = manager->begin_read();
      if (!begun) continue;  // every slot taken for a moment
      const ReadTx& tx = *begun;
      const std::string first = dump(tx);
      EXPECT_EQ(total(tx), 0);
      // A second thread reads through the same transaction meanwhile.
      std::string second;
      std::thread helper([&] { second = dump(*tx.as_sync_graph()); });
      std::this_thread::yield();
      const std::string third = dump(tx);
      // Must come before second is read, and before the locals the helper refers to go away.
      helper.join();
      EXPECT_EQ(second, first);
      EXPECT_EQ(third, first);
      std::lock_guard lock(mutex);
      seen.emplace_back(tx.snapshot_packed(), first);
    }
  }

  // Prunes, reads the planner's view and copies the graph in a loop. The results of the view are
  // dropped, as the calls matter here only for running alongside the writers.
  void housekeeper() {
    while (!done.load()) {
      manager->collect_versions();
      {
        UnregisteredReadView view = manager->unregistered_view();
        static_cast<void>(view.node_count());
        static_cast<void>(view.nodes_by_label("A"));
        static_cast<void>(view.statistics());
      }
      GraphSnapshot copy = manager->snapshot_graph();
      // A copy holds a committed state, so an amount that is half moved must not show in it.
      EXPECT_EQ(total(copy.graph), 0);
      std::this_thread::yield();
    }
  }

  // Guards committed and seen while the threads run. The test reads both without it after joining
  // them.
  std::mutex mutex;
  std::map<uint64_t, std::string> committed;
  std::vector<std::pair<uint64_t, std::string>> seen;
  std::atomic<bool> done{false};
};

TEST_F(TxStress, SnapshotsNeverChangeWhileWritersCommitAndRollBack) {
  write([](WriteTx& tx) {
    for (int n = 0; n < 12; ++n) node(tx, {"A"}, props({{"v", PropertyValue(int64_t{0})}}));
  });
  {
    ReadTx start = read();
    // Readers may begin before the first writer commits, so the starting state has to count as a
    // committed one.
    committed.emplace(start.snapshot_packed(), dump(start));
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) readers.emplace_back([&] { reader(); });
  std::thread keeper([&] { housekeeper(); });
  std::vector<std::thread> writers;
  // w is captured by value because the loop changes it while the threads start. The seeds are 1
  // and 2.
  for (int w = 0; w < kWriters; ++w) writers.emplace_back([&, w] { writer(static_cast<uint64_t>(w) + 1); });
  for (auto& t : writers) t.join();
  // Set only after the writers have ended, so the readers and the housekeeper run for the whole
  // time that there are writes.
  done = true;
  for (auto& t : readers) t.join();
  keeper.join();

  // Without this the loop below would pass even if no reader had ever got a snapshot.
  EXPECT_FALSE(seen.empty());
  for (const auto& [snapshot, text] : seen) {
    const auto it = committed.find(snapshot);
    ASSERT_NE(it, committed.end()) << "a snapshot that no commit made";
    EXPECT_EQ(text, it->second);
  }
  EXPECT_THAT(live_problems(), ::testing::IsEmpty());
  // No reader is left, so one pass must free every entry.
  manager->collect_versions();
  EXPECT_EQ(manager->version_figures().entries, 0u);
}

}  // namespace
}  // namespace core::tx::tests::stress_test

// Explicit transactions: a snapshot reader that becomes the writer on its
// first change. What other transactions see of it, the conflicts that refuse
// its first change, rollbacks that leave no trace, bounded waits, and a
// transaction that moves between threads.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "core/tx/explicit_tx.h"
#include "core/tx/tests/tx_test_support.h"

namespace core::tx::tests::explicit_tx_test {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class ExplicitTxTest : public TxFixture {
 protected:
  std::unique_ptr<ExplicitTx> begin(std::chrono::nanoseconds wait = 1s) {
    auto tx = ExplicitTx::begin(manager, wait);
    EXPECT_TRUE(tx.has_value()) << (tx ? "" : tx.error().message());
    return tx ? std::move(*tx) : nullptr;
  }
  // Two nodes joined by a relationship, an index and a unique constraint.
  void seed() {
    write([](WriteTx& w) {
      const NodeId a = node(w, {"P"}, props({{"v", i(1)}, {"name", "a"}}));
      const NodeId b = node(w, {"P", "Q"}, props({{"v", i(2)}}));
      edge(w, a, b, "KNOWS", props({{"w", i(7)}}));
      ok(w.create_index("p_v", "P", "v"));
      ok(w.create_constraint("p_name", "P", "name", graph::ConstraintKind::Unique));
    });
  }
};

bool write_conflict(const StorageError& e) { return e.is<StorageError::WriteConflict>(); }

template <typename R>
bool refused_by_conflict(const StorageResult<R>& r) {
  return !r.has_value() && write_conflict(r.error());
}

TEST_F(ExplicitTxTest, ReadsItsSnapshotUntilItChangesThenItsOwnChanges) {
  seed();
  const std::string before = committed_dump();
  auto tx = begin();
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(manager->active_readers(), 1u);
  EXPECT_FALSE(tx->writing());
  EXPECT_EQ(tx->snapshot().packed(), manager->last_commit());

  // A commit after BEGIN is invisible to the transaction's reads.
  write([](WriteTx& w) { node(w, {"P"}, props({{"v", i(3)}})); });
  EXPECT_EQ(dump(*tx), before);
  ASSERT_NE(tx->as_sync_graph(), nullptr);
  EXPECT_EQ(dump(*tx->as_sync_graph()), before);
}

TEST_F(ExplicitTxTest, ChangesAreItsOwnUntilCommitThenEveryoneSeesAllOfThem) {
  seed();
  auto tx = begin();
  const NodeId made = node(*tx, {"P"}, props({{"v", i(9)}}));
  ok(tx->set_node_properties(NodeId{0}, props({{"v", i(100)}, {"name", "a"}})));
  EXPECT_TRUE(tx->writing());
  EXPECT_EQ(tx->as_sync_graph(), nullptr);
  EXPECT_EQ(tx->node_count(), 3u);
  EXPECT_EQ(tx->node_property(NodeId{0}, "v").value(), i(100));
  EXPECT_THAT(tx->node_index_lookup("P", "v", int64_t{9}).value(), ::testing::ElementsAre(made));

  ReadTx during = read();
  EXPECT_EQ(during.node_count(), 2u);
  EXPECT_EQ(during.node_property(NodeId{0}, "v").value(), i(1));
  const std::string mine = dump(*tx);

  const auto stamp = tx->commit();
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->packed(), manager->last_commit());
  EXPECT_TRUE(tx->finished());
  // A reader that began before the commit keeps its snapshot; one that
  // begins after sees both changes, never one without the other.
  EXPECT_EQ(during.node_count(), 2u);
  EXPECT_EQ(committed_dump(), mine);
  EXPECT_THAT(live_problems(), ::testing::IsEmpty());
}

// What others do between BEGIN and the transaction's first change decides
// whether that change may build on the snapshot.
TEST_F(ExplicitTxTest, AChangeSinceTheSnapshotRefusesTheFirstChangeAndTheCommit) {
  struct Case {
    const char* what;
    std::function<void(TxManager&)> meanwhile;
    bool conflict;
  };
  const std::vector<Case> cases = {
      {"nothing", [](TxManager&) {}, false},
      {"a write transaction that changed nothing", [](TxManager& m) { m.begin_write().commit(); }, false},
      {"a rolled-back write",
       [](TxManager& m) {
         WriteTx w = m.begin_write();
         node(w);
       },
       false},
      {"a committed node",
       [](TxManager& m) {
         WriteTx w = m.begin_write();
         node(w);
         w.commit();
       },
       true},
      {"a committed index",
       [](TxManager& m) {
         WriteTx w = m.begin_write();
         ok(w.create_index("q_v", "Q", "v"));
         w.commit();
       },
       true},
      {"a replaced graph", [](TxManager& m) { ok(m.replace_graph(m.snapshot_graph())); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager = std::make_shared<TxManager>(GraphStore());
    seed();
    auto tx = begin();
    c.meanwhile(*manager);
    const std::string committed = live_state();
    const std::string snapshot = dump(*tx);

    auto first = tx->set_node_properties(NodeId{0}, props({{"v", i(50)}}));
    if (!c.conflict) {
      ok(first);
      ok(tx->commit());
      EXPECT_EQ(read().node_property(NodeId{0}, "v").value(), i(50));
      continue;
    }
    ASSERT_TRUE(refused_by_conflict(first));
    EXPECT_THAT(first.error().message(),
                ::testing::HasSubstr("committed changes after this transaction began"));
    // Refused for good, also for a change that would not touch the same
    // records; the snapshot stays readable.
    EXPECT_TRUE(refused_by_conflict(tx->create_node({}, {})));
    EXPECT_FALSE(tx->writing());
    EXPECT_EQ(dump(*tx), snapshot);
    const std::vector<std::string_view> none;
    tx->analyze_statistics(none);
    EXPECT_TRUE(refused_by_conflict(tx->commit()));
    EXPECT_TRUE(tx->finished());
    EXPECT_EQ(live_state(), committed);
    EXPECT_EQ(manager->active_readers(), 0u);
  }
}

TEST_F(ExplicitTxTest, EndingWithoutCommitLeavesExactlyThePriorState) {
  const std::vector<std::pair<const char*, std::function<void(std::unique_ptr<ExplicitTx>&)>>> endings = {
      {"rollback", [](std::unique_ptr<ExplicitTx>& tx) { tx->rollback(); }},
      {"destruction", [](std::unique_ptr<ExplicitTx>& tx) { tx.reset(); }},
      {"destruction on another thread",
       [](std::unique_ptr<ExplicitTx>& tx) { std::thread([&] { tx.reset(); }).join(); }},
  };
  for (const auto& [what, end] : endings) {
    SCOPED_TRACE(what);
    manager = std::make_shared<TxManager>(GraphStore());
    seed();
    const std::string before = live_state();
    const uint64_t last = manager->last_commit();
    auto tx = begin();
    const NodeId made = node(*tx, {"R"}, props({{"v", i(5)}}));
    edge(*tx, NodeId{1}, made, "NEW", props({{"p", "x"}}));
    ok(tx->set_node_properties(NodeId{0}, props({{"v", i(-1)}, {"name", "z"}})));
    ok(tx->add_label(NodeId{0}, "Q"));
    ok(tx->remove_label(NodeId{1}, "Q"));
    ok(tx->delete_edge(EdgeId{0}));
    ok(tx->create_index("r_v", "R", "v"));
    ok(tx->drop_constraint("p_name"));
    ok(tx->create_edge_index("new_p", "NEW", "p"));
    tx->analyze_statistics({});
    ok(tx->detach_delete_node(NodeId{1}));
    end(tx);
    EXPECT_EQ(live_state(), before);
    EXPECT_THAT(live_problems(), ::testing::IsEmpty());
    EXPECT_EQ(manager->last_commit(), last);
    // The writer lock is free again.
    EXPECT_TRUE(manager->begin_write_within(0ns).has_value());
  }
}

TEST_F(ExplicitTxTest, ACommitWithoutChangesPublishesNothing) {
  seed();
  const uint64_t last = manager->last_commit();
  const uint64_t version = manager->graph_version();
  auto tx = begin();
  EXPECT_EQ(tx->node_count(), 2u);
  const auto stamp = tx->commit();
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->packed(), last);
  EXPECT_EQ(manager->last_commit(), last);
  EXPECT_EQ(manager->graph_version(), version);
  EXPECT_EQ(manager->active_readers(), 0u);
  // Ended: everything is refused, nothing aborts.
  EXPECT_TRUE(tx->commit().error().is<StorageError::TransactionFinished>());
  EXPECT_TRUE(tx->create_node({}, {}).error().is<StorageError::TransactionFinished>());
  tx->rollback();
}

// The writer lock is held from the first change to the end: other writers
// wait for it a bounded time, readers not at all.
TEST_F(ExplicitTxTest, WaitsForTheWriterAreBounded) {
  seed();
  {
    WriteTx other = manager->begin_write();
    auto tx = begin(30ms);
    const auto start = std::chrono::steady_clock::now();
    auto first = tx->create_node({}, {});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    ASSERT_TRUE(refused_by_conflict(first));
    EXPECT_EQ(first.error().message(),
              "write conflict on the database: another transaction kept it for writing longer than 30 ms");
    EXPECT_TRUE(refused_by_conflict(tx->commit()));
  }
  auto tx = begin();
  node(*tx);
  const auto start = std::chrono::steady_clock::now();
  auto blocked = manager->begin_write_within(20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_TRUE(refused_by_conflict(blocked));
  auto reader = manager->begin_read_within(0ns);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->node_count(), 2u);
  ok(tx->commit());
  auto after = manager->begin_write_within(0ns);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->node_count(), 3u);
}

// Beginning as the writer waits for the lock (bounded), then sees every
// commit made before it: nothing can outdate its snapshot, and its changes
// are its own until COMMIT.
TEST_F(ExplicitTxTest, BeginningAsTheWriterTakesTheLockThenTheSnapshot) {
  seed();
  {
    WriteTx other = manager->begin_write();
    auto refused = ExplicitTx::begin_writing(manager, 20ms);
    ASSERT_TRUE(refused_by_conflict(refused));
    EXPECT_EQ(manager->active_readers(), 0u) << "no slot kept by a refused begin";
    node(other);
    other.commit();
  }
  auto begun = ExplicitTx::begin_writing(manager, 1s);
  ASSERT_TRUE(begun.has_value()) << begun.error().message();
  std::unique_ptr<ExplicitTx> tx = std::move(*begun);
  EXPECT_TRUE(tx->writing());
  EXPECT_EQ(tx->node_count(), 3u) << "the commit before it is in its snapshot";
  EXPECT_EQ(tx->as_sync_graph(), nullptr);
  EXPECT_TRUE(refused_by_conflict(manager->begin_write_within(0ns)));
  node(*tx);
  EXPECT_EQ(read().node_count(), 3u);
  ok(tx->commit());
  EXPECT_EQ(read().node_count(), 4u);
  EXPECT_EQ(manager->active_readers(), 0u);
}

TEST_F(ExplicitTxTest, BeginWaitsABoundedTimeForAReaderSlot) {
  std::vector<ReadTx> all;
  for (size_t n = 0; n < TxManager::kMaxReaders; ++n) all.push_back(read());
  const auto start = std::chrono::steady_clock::now();
  auto refused = ExplicitTx::begin(manager, 20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<StorageError::TooManyReaders>());

  // A slot released during the wait is taken.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    all.pop_back();
  });
  auto tx = ExplicitTx::begin(manager, 10s);
  releaser.join();
  ASSERT_TRUE(tx.has_value());
  all.clear();
  (*tx).reset();
  EXPECT_EQ(manager->active_readers(), 0u);
}

// A transaction spanning requests is served by whichever thread takes the
// next one: begun, written, read and committed on four threads, the writer
// lock taken on one and released on another.
TEST_F(ExplicitTxTest, MovesBetweenThreads) {
  seed();
  std::unique_ptr<ExplicitTx> tx;
  const auto on_thread = [](const std::function<void()>& fn) { std::thread(fn).join(); };
  on_thread([&] { tx = begin(); });
  on_thread([&] { node(*tx, {"P"}, props({{"v", i(3)}})); });
  on_thread([&] { EXPECT_EQ(tx->node_count(), 3u); });
  on_thread([&] { ok(tx->commit()); });
  EXPECT_EQ(read().node_count(), 3u);
  on_thread([&] {
    tx = begin();
    node(*tx);
  });
  on_thread([&] { tx.reset(); });
  EXPECT_TRUE(manager->begin_write_within(0ns).has_value());
}

// The statement that makes the first change may still be reading through
// the handle as_sync_graph gave before it: that handle keeps answering the
// snapshot until the transaction ends.
TEST_F(ExplicitTxTest, AShareableHandleOutlivesTheFirstChange) {
  seed();
  auto tx = begin();
  const graph::GraphAccess* shared = tx->as_sync_graph();
  ASSERT_NE(shared, nullptr);
  node(*tx);
  EXPECT_EQ(tx->as_sync_graph(), nullptr);
  EXPECT_EQ(shared->node_count(), 2u);
  EXPECT_EQ(tx->node_count(), 3u);
}

}  // namespace
}  // namespace core::tx::tests::explicit_tx_test

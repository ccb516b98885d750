// The versions' log: which changes a reader finds to undo, what pruning and
// rollback unlink, and the room the entries take.

#include "core/tx/version_chains.h"
#include "core/tx/snapshot_reader.h"
#include "core/tx/tests/tx_test_support.h"

namespace core::tx::tests::version_chains_test {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Chains without a manager: transactions committed at chosen stamps.
class VersionChainsTest : public ::testing::Test {
 protected:
  void commit(uint64_t stamp, std::initializer_list<uint64_t> nodes,
              std::initializer_list<uint64_t> edges = {}) {
    chains.open();
    for (const uint64_t n : nodes) chains.link_node(NodeId{n}, version::NodePropertyChanged{});
    for (const uint64_t e : edges)
      chains.link_edge(EdgeId{e}, version::EdgeDeleted{0, NodeId{1}, NodeId{2}, {}});
    chains.commit_open(stamp);
  }
  std::vector<uint64_t> after(uint64_t snapshot) const {
    std::vector<uint64_t> ids;
    chains.for_each_after(snapshot, [&](const VersionEntry& e) { ids.push_back(e.id); });
    return ids;
  }
  bool plain(uint64_t snapshot) const { return SnapshotReader(store, chains, snapshot).plain(); }

  GraphStore store;
  VersionChains chains;
};

// A reader undoes the tail of the log after its snapshot and nothing else:
// one that began after the last change reads the store as it is, however
// many versions older readers keep.
TEST_F(VersionChainsTest, AReaderFindsOnlyTheChangesAfterItsSnapshot) {
  commit(10, {1, 2});
  commit(20, {3});
  commit(30, {1});
  EXPECT_THAT(after(30), IsEmpty());
  EXPECT_THAT(after(25), ElementsAre(1));
  EXPECT_THAT(after(10), ElementsAre(1, 3));
  EXPECT_THAT(after(0), ElementsAre(1, 3, 2, 1));
  EXPECT_TRUE(plain(30)) << "older versions kept for other readers do not count";
  EXPECT_FALSE(plain(29));
  // Relationship changes after the snapshot only: the node reads need none.
  commit(40, {}, {7});
  EXPECT_FALSE(chains.nodes_changed_after(30));
  EXPECT_TRUE(chains.edges_changed_after(30));
  // An open transaction's changes concern every reader.
  chains.open();
  chains.link_node(NodeId{5}, version::NodeCreated{});
  EXPECT_FALSE(plain(1000));
  EXPECT_THAT(after(1000), ElementsAre(5));
  chains.rollback_open();
  EXPECT_TRUE(plain(1000));
  EXPECT_EQ(chains.node_chain(NodeId{5}), nullptr);
}

TEST_F(VersionChainsTest, PruningUnlinksTheHeadOfTheLogAndFreesItsRoom) {
  commit(10, {1, 2}, {7});
  commit(20, {1});
  commit(30, {2});
  EXPECT_EQ(chains.entry_count(), 5u);
  EXPECT_EQ(chains.prune(5), 0u) << "a reader at 5 needs everything";
  EXPECT_EQ(chains.prune(20), 4u);
  EXPECT_EQ(chains.entry_count(), 1u);
  EXPECT_EQ(chains.cell_count(), 1u);
  EXPECT_EQ(chains.node_chain_count(), 1u);
  EXPECT_EQ(chains.node_chain(NodeId{1}), nullptr);
  ASSERT_NE(chains.node_chain(NodeId{2}), nullptr);
  EXPECT_EQ(chains.node_chain(NodeId{2})->next, nullptr) << "the older entry is cut off";
  EXPECT_THAT(chains.deleted_edges_of(NodeId{1}), IsEmpty());
  EXPECT_EQ(chains.prune(30), 1u);
  EXPECT_EQ(
      chains.node_chain_count() + chains.edge_chain_count() + chains.entry_count() + chains.cell_count(), 0u);
  EXPECT_EQ(chains.storage_bytes(), 0u);
  EXPECT_EQ(chains.take_released().size(), 1u);
}

TEST_F(VersionChainsTest, RollbackUnlinksTheOpenTransactionOnly) {
  commit(10, {1}, {7});
  chains.open();
  chains.link_node(NodeId{1}, version::LabelAdded{3});
  chains.link_node(NodeId{2}, version::NodeCreated{});
  for (uint64_t e = 100; e < 400; ++e)
    chains.link_edge(EdgeId{e}, version::EdgeDeleted{0, NodeId{1}, NodeId{e}, {}});
  EXPECT_EQ(chains.deleted_edges_of(NodeId{1}).size(), 301u);
  chains.rollback_open();
  EXPECT_EQ(chains.entry_count(), 2u);
  EXPECT_EQ(chains.cell_count(), 1u);
  ASSERT_NE(chains.node_chain(NodeId{1}), nullptr);
  EXPECT_EQ(chains.node_chain(NodeId{1})->next, nullptr);
  EXPECT_EQ(chains.node_chain(NodeId{2}), nullptr);
  EXPECT_THAT(chains.deleted_edges_of(NodeId{1}), ElementsAre(EdgeId{7}));
  EXPECT_THAT(chains.deleted_edges_of(NodeId{150}), IsEmpty());
  EXPECT_THAT(after(0), ElementsAre(7, 1));
}

using VersionRoomTest = TxFixture;

// Small transactions share the log's chunks: each takes the room of its
// entries and its cell, not a chunk of its own.
TEST_F(VersionRoomTest, SmallTransactionsTakeTheRoomOfTheirEntries) {
  NodeId a;
  write([&](WriteTx& tx) { a = node(tx, {}, props({{"k", i(0)}})); });
  ReadTx reader = read();
  constexpr uint64_t kCommits = 1000;
  for (uint64_t n = 1; n <= kCommits; ++n)
    write([&](WriteTx& tx) { ok(tx.set_node_properties(a, props({{"k", i(static_cast<int64_t>(n))}}))); });
  const VersionFigures f = manager->version_figures();
  EXPECT_EQ(f.entries, kCommits);
  EXPECT_LE(f.bytes, kCommits * (sizeof(VersionEntry) + sizeof(CommitCell)) +
                         VersionChains::kChunk * sizeof(VersionEntry));
  EXPECT_LT(f.bytes / kCommits, 150u);
  EXPECT_EQ(reader.node_property(a, "k").value(), i(0));
}

}  // namespace
}  // namespace core::tx::tests::version_chains_test

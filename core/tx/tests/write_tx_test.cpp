// Write transactions: undo records and versions, errors, the memory limit,
// commit stamps and rollback.

#include <chrono>
#include <memory>

#include "core/tx/explicit_tx.h"
#include "core/tx/memory_check.h"
#include "core/tx/tests/tx_test_support.h"

namespace core::tx::tests::write_tx_test {
namespace {

using namespace testing_support;
using ::testing::IsEmpty;

using WriteTxTest = TxFixture;

TEST_F(WriteTxTest, WithoutReadersNoVersionsAreKept) {
  NodeId a;
  write([&](WriteTx& tx) { a = node(tx, {"A"}, props({{"k", i(1)}})); });
  WriteTx tx = manager->begin_write();
  ok(tx.set_node_properties(a, props({{"k", i(2)}})));
  node(tx);
  tx.commit();
  EXPECT_EQ(manager->version_figures().entries, 0u);
}

TEST_F(WriteTxTest, WithAReaderOpenTheVersionsLastUntilItEnds) {
  NodeId a;
  write([&](WriteTx& tx) { a = node(tx, {"A"}, props({{"k", i(1)}})); });
  std::optional<ReadTx> reader = read();
  write([&](WriteTx& tx) {
    ok(tx.set_node_properties(a, props({{"k", i(2)}})));
    ok(tx.set_node_properties(a, props({{"k", i(3)}})));
    ok(tx.add_label(a, "B"));
  });
  // One property entry per node and transaction, one per label change.
  EXPECT_EQ(manager->version_figures().entries, 2u);
  EXPECT_EQ(reader->node_property(a, "k").value(), i(1));
  reader.reset();
  // The next commit with no reader open frees what nobody needs.
  write([&](WriteTx& tx) { node(tx); });
  EXPECT_EQ(manager->version_figures().entries, 0u);
  EXPECT_EQ(manager->version_figures().batches, 0u);
}

TEST_F(WriteTxTest, AFailedChangeLeavesNoVersionAndNoUndoRecord) {
  NodeId a, b;
  write([&](WriteTx& tx) {
    a = node(tx);
    b = node(tx);
    edge(tx, a, b);
  });
  ReadTx reader = read();
  WriteTx tx = manager->begin_write();
  auto r = tx.delete_node(a);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::NodeHasEdges>());
  EXPECT_EQ(manager->version_figures().entries, 0u);
  ok(tx.set_node_properties(b, props({{"k", i(1)}})));
  tx.commit();
  EXPECT_EQ(manager->version_figures().entries, 1u);
  EXPECT_EQ(reader.node_count(), 2u);
}

TEST_F(WriteTxTest, EveryCommitGetsALaterStamp) {
  EXPECT_EQ(manager->last_commit(), 0u);
  const HybridTimestamp first = write([](WriteTx&) {});
  EXPECT_EQ(manager->last_commit(), first.packed());
  EXPECT_EQ(manager->graph_version(), 0u) << "a transaction without changes changes no version";
  const HybridTimestamp second = write([](WriteTx& tx) { node(tx); });
  EXPECT_GT(second, first);
  EXPECT_EQ(manager->last_commit(), second.packed());
  EXPECT_EQ(manager->graph_version(), 1u);
  // A rollback publishes nothing.
  {
    WriteTx tx = manager->begin_write();
    node(tx);
  }
  EXPECT_EQ(manager->last_commit(), second.packed());
  EXPECT_EQ(manager->graph_version(), 1u);
}

TEST_F(WriteTxTest, ChangesAfterCommitAreRefused) {
  WriteTx tx = manager->begin_write();
  tx.commit();
  EXPECT_TRUE(tx.finished());
  auto r = tx.create_node({}, props({}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::TransactionFinished>());
  EXPECT_TRUE(tx.drop_constraint("x").error().is<StorageError::TransactionFinished>());
}

TEST_F(WriteTxTest, UnknownNamesAreReportedWithTheirMessages) {
  WriteTx tx = manager->begin_write();
  EXPECT_EQ(tx.drop_constraint("nope").error().message(), "constraint error: constraint `nope` not found");
  EXPECT_EQ(tx.drop_index("nope").error().message(), "index error: index 'nope' not found");
  EXPECT_EQ(tx.drop_edge_index("nope").error().message(), "index error: edge index 'nope' not found");
  const NodeId a = node(tx);
  auto r = tx.remove_label(a, "never");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::LabelNotFound>());
}

TEST_F(WriteTxTest, TheMemoryLimitIsCheckedBeforeGrowingChanges) {
  {
    WriteTx tx = manager->begin_write();
    for (int n = 0; n < 10; ++n) node(tx, {"A"}, props({{"k", i(n)}}));
    tx.commit();
  }
  // A transaction copies the limit when it begins: this one has none.
  WriteTx unlimited = manager->begin_write();
  manager->set_memory_limit(1);
  node(unlimited, {"A"}, props({{"k", i(1)}}));
  unlimited.commit();
  uint64_t estimate = 0;
  manager->inspect_store([&](const GraphStore& s) { estimate = s.memory_estimate(); });
  manager->set_memory_limit(estimate + 100);

  WriteTx tx = manager->begin_write();
  // kNodeBytes + 32 per label + 16 per property.
  auto r = tx.create_node(std::vector<std::string_view>{"A", "B"}, props({{"k", i(1)}}));
  ASSERT_FALSE(r);
  const auto* e = r.error().get_if<StorageError::MemoryLimitExceeded>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->current, estimate) << "the figure without the estimate";
  EXPECT_EQ(e->limit, manager->memory_limit().value());
  EXPECT_TRUE(tx.create_edge(NodeId{0}, NodeId{1}, "T", props({})).has_value()) << "kEdgeBytes fit";
  // Replacing a property list by a shorter estimate checks nothing.
  ok(tx.set_node_properties(NodeId{0}, props({})));
  tx.commit();

  // A change in place (SET of one property, a label) is checked too.
  manager->inspect_store([&](const GraphStore& s) { estimate = s.memory_estimate(); });
  manager->set_memory_limit(estimate + 8);
  WriteTx in_place = manager->begin_write();
  const auto refused = [](const StorageResult<void>& r) {
    return !r && r.error().is<StorageError::MemoryLimitExceeded>();
  };
  EXPECT_TRUE(refused(
      in_place.node_for_update(NodeId{0}, [](graph::CompactProps&) -> StorageResult<void> { return {}; })));
  EXPECT_TRUE(refused(in_place.add_label(NodeId{0}, "C")));
}

TEST_F(WriteTxTest, HeapAccountingChecksTheProcessMemory) {
  manager->set_memory_limit(1);
  set_heap_accounting(true);
  WriteTx tx = manager->begin_write();
  auto r = tx.create_node({}, props({}));
  set_heap_accounting(false);
  ASSERT_FALSE(r);
  const auto* e = r.error().get_if<StorageError::MemoryLimitExceeded>();
  ASSERT_NE(e, nullptr);
  EXPECT_GT(e->current, 1000u) << "the process's resident memory, not the empty store's estimate";
}

// The rollback cases that the scenario table does not single out.
TEST_F(WriteTxTest, RollbackRestoresTheStoreExactly) {
  struct Case {
    std::string_view name;
    std::function<void(WriteTx&, NodeId, NodeId, EdgeId)> change;
  };
  const Case cases[] = {
      {"a node made and deleted leaves no trace",
       [](WriteTx& tx, NodeId, NodeId, EdgeId) {
         ok(tx.delete_node(node(tx, {"Tmp"}, props({{"k", i(1)}}))));
       }},
      {"properties set twice come back once",
       [](WriteTx& tx, NodeId a, NodeId, EdgeId) {
         ok(tx.set_node_properties(a, props({{"k", i(2)}})));
         ok(tx.set_node_properties(a, props({{"other", i(3)}})));
       }},
      {"a self-loop deleted with its node comes back once per direction",
       [](WriteTx& tx, NodeId a, NodeId, EdgeId) { ok(tx.detach_delete_node(a)); }},
      {"label order and label sets",
       [](WriteTx& tx, NodeId a, NodeId, EdgeId) {
         ok(tx.remove_label(a, "A"));
         ok(tx.add_label(a, "A"));
         ok(tx.add_label(a, "C"));
       }},
      {"a relationship that got properties loses them again",
       [](WriteTx& tx, NodeId, NodeId, EdgeId bare) {
         ok(tx.set_edge_properties(bare, props({{"w", i(1)}})));
         ok(tx.edge_for_update(bare, [](graph::CompactProps& p) -> StorageResult<void> {
           p.remove(p.empty() ? 0 : 0);
           return {};
         }));
       }},
      {"a deleted relationship without properties",
       [](WriteTx& tx, NodeId, NodeId, EdgeId bare) { ok(tx.delete_edge(bare)); }},
      {"runs of made nodes and relationships, parts of them deleted",
       [](WriteTx& tx, NodeId a, NodeId b, EdgeId) {
         std::vector<NodeId> made;
         for (int k = 0; k < 6; ++k) made.push_back(node(tx, {"Run"}, props({{"k", i(100 + k)}})));
         std::vector<EdgeId> links;
         for (size_t k = 0; k + 1 < made.size(); ++k) links.push_back(edge(tx, made[k], made[k + 1], "NEXT"));
         edge(tx, a, made[0], "IN");
         ok(tx.delete_edge(links[2]));
         ok(tx.delete_edge(links[4]));
         ok(tx.delete_node(made[5]));
         ok(tx.set_node_properties(b, props({{"k", i(6)}})));
         node(tx, {"Run"});
         ok(tx.detach_delete_node(made[1]));
         edge(tx, made[0], b, "OUT");
       }},
      {"indexes and constraints",
       [](WriteTx& tx, NodeId, NodeId b, EdgeId) {
         ok(tx.create_index("by_k2", "B", "k"));
         ok(tx.drop_index("by_k"));
         ok(tx.drop_constraint("u"));
         ok(tx.create_constraint("e", "B", "k", graph::ConstraintKind::Exists));
         ok(tx.set_node_properties(b, props({{"k", i(9)}})));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager = std::make_shared<TxManager>(GraphStore());
    NodeId a, b;
    EdgeId bare;
    write([&](WriteTx& tx) {
      a = node(tx, {"A", "B"}, props({{"k", i(1)}}));
      b = node(tx, {"B"}, props({{"k", i(5)}}));
      edge(tx, a, a, "SELF", props({{"w", i(1)}}));
      bare = edge(tx, a, b, "BARE");
      ok(tx.create_index("by_k", "A", "k"));
      ok(tx.create_constraint("u", "B", "k", graph::ConstraintKind::Unique));
    });
    const std::string before = live_state();
    {
      WriteTx tx = manager->begin_write();
      c.change(tx, a, b, bare);
    }
    EXPECT_EQ(live_state(), before);
    EXPECT_THAT(live_problems(), IsEmpty());
  }
}

// Failed writes one after another neither push the ids on nor grow the
// tables the ids index: a rollback gives back the ids it took and their
// room. The ids are handed out again, while a reader open since before the
// failed writes, and one begun during one of them, each still see what was
// committed at their start; the change sets hold no trace of the undone
// creations, so a later save writes the reused ids as new.
TEST_F(WriteTxTest, ARollbackGivesBackItsIdsAndTheirRoom) {
  NodeId first;
  write([&](WriteTx& tx) {
    first = node(tx, {"W"}, props({{"x", i(0)}}));
    edge(tx, first, first, "SELF");
  });
  const std::string before = committed_dump();
  std::optional<ReadTx> early = read();
  std::optional<ReadTx> during;
  constexpr int kMade = 12'000;
  for (int attempt = 0; attempt < 4; ++attempt) {
    WriteTx tx = manager->begin_write();
    std::vector<PropertyMap> maps;
    for (int k = 0; k < kMade; ++k) maps.push_back(props({{"x", i(k)}}));
    const std::vector<std::string_view> labels{"W"};
    std::vector<NodeId> made;
    ok(tx.create_nodes(labels, maps, made));
    ASSERT_EQ(made.front().value, first.value + 1);
    if (attempt == 1) during = read();
    for (int k = 0; k + 4 < kMade; k += 2) edge(tx, made[k], made[k + 1], "NEXT");
    edge(tx, first, made.back(), "NEXT");
    ok(tx.delete_node(made[kMade - 3]));
  }
  manager->inspect_store([&](const GraphStore& s) {
    EXPECT_EQ(s.next_node_id(), first.value + 1);
    EXPECT_EQ(s.next_edge_id(), 1u);
    EXPECT_LT(s.nodes().allocated_bytes(), 64u << 10);
    EXPECT_LT(s.edges().allocated_bytes() + s.bare_edges().allocated_bytes(), 64u << 10);
    EXPECT_LE(s.out_adjacency().offsets().capacity(), 2 * s.next_node_id() + 8192);
    EXPECT_LE(s.in_adjacency().entries().capacity(), 8192u);
  });
  NodeId reused;
  write([&](WriteTx& tx) {
    reused = node(tx, {"W"}, props({{"x", i(1)}}));
    edge(tx, reused, first, "NEXT");
  });
  EXPECT_EQ(reused.value, first.value + 1);
  EXPECT_EQ(dump(*early), before);
  EXPECT_EQ(dump(*during), before);
  EXPECT_NE(committed_dump(), before);
  manager->inspect_store([&](const GraphStore& s) {
    EXPECT_TRUE(s.dirty_nodes().contains(reused));
    EXPECT_FALSE(s.deleted_nodes().contains(reused));
  });
  EXPECT_THAT(live_problems(), IsEmpty());
}

// A detach delete of a node with many relationships, undone by a rollback
// or by an older reader: every list comes back in its order, the
// neighbours' lists included (several relationships to one neighbour in
// both directions, self-loops, neighbours' own relationships before and
// after the node's). A reader that arrived during the transaction has its
// versions recorded afterwards, a property change first among them.
TEST_F(WriteTxTest, AnUndoneDetachDeleteKeepsEveryListInOrder) {
  NodeId hub;
  EdgeId first;
  const auto build = [&] {
    manager = std::make_shared<TxManager>(GraphStore());
    write([&](WriteTx& tx) {
      hub = node(tx, {"H"});
      std::vector<NodeId> others;
      for (int k = 0; k < 5; ++k) others.push_back(node(tx, {"N"}));
      for (size_t round = 0; round < 3; ++round) {
        for (size_t k = 0; k < others.size(); ++k) {
          const NodeId x = others[k];
          const NodeId y = others[(k + 1) % others.size()];
          edge(tx, x, y, "OTHER");
          const EdgeId e =
              (k + round) % 2 == 0 ? edge(tx, hub, x, "OUT", props({{"w", i(1)}})) : edge(tx, x, hub, "IN");
          if (round == 0 && k == 0) first = e;
          edge(tx, y, x, "OTHER");
        }
        edge(tx, hub, hub, "SELF");
      }
    });
  };
  for (const bool with_reader : {false, true}) {
    SCOPED_TRACE(with_reader ? "rolled back with a reader open" : "rolled back");
    build();
    const std::string before = live_state();
    std::optional<ReadTx> reader;
    if (with_reader) reader = read();
    {
      WriteTx tx = manager->begin_write();
      ok(tx.detach_delete_node(hub));
    }
    reader.reset();
    EXPECT_EQ(live_state(), before);
    EXPECT_THAT(live_problems(), IsEmpty());
  }
  {
    SCOPED_TRACE("committed, read by a reader begun before");
    build();
    const std::string committed = committed_dump();
    ReadTx reader = read();
    write([&](WriteTx& tx) { ok(tx.detach_delete_node(hub)); });
    EXPECT_EQ(dump(reader), committed);
  }
  {
    SCOPED_TRACE("committed, read by a reader that arrived during the transaction");
    build();
    const std::string committed = committed_dump();
    WriteTx tx = manager->begin_write();
    ok(tx.set_edge_properties(first, props({{"w", i(2)}})));
    ok(tx.detach_delete_node(hub));
    ReadTx late = read();
    tx.commit();
    EXPECT_EQ(dump(late), committed);
  }
}

// Undoing a node's many new relationships costs what making them did: each
// comes off its end of the hub's lists, where a search from their start
// made the rollback quadratic in the hub's degree (200,000 took 20 times
// as long as making them). Counted in list entries read or moved, over
// relationships out of the hub, into it and to itself, of two sizes.
TEST_F(WriteTxTest, UndoingANodesManyRelationshipsIsLinear) {
  const auto steps = [&] {
    uint64_t n = 0;
    manager->inspect_store(
        [&](const GraphStore& s) { n = s.out_adjacency().steps() + s.in_adjacency().steps(); });
    return n;
  };
  NodeId hub;
  write([&](WriteTx& tx) { hub = node(tx, {"Hub"}); });
  const std::string before = live_state();
  for (const uint64_t count : {uint64_t{2'000}, uint64_t{20'000}}) {
    SCOPED_TRACE(count);
    const uint64_t start = steps();
    {
      WriteTx tx = manager->begin_write();
      for (uint64_t k = 0; k < count; ++k) {
        const NodeId other = k % 10 == 9 ? hub : node(tx);
        if (k % 2 == 0)
          edge(tx, hub, other, "R");
        else
          edge(tx, other, hub, "R");
      }
    }
    // Each relationship leaves two lists, a few entries read in each.
    EXPECT_LE(steps() - start, 6 * count);
    EXPECT_EQ(live_state(), before);
    EXPECT_THAT(live_problems(), IsEmpty());
  }
}

// Definitions that a rolled-back transaction dropped come back in their old
// places, not after the others.
TEST_F(WriteTxTest, RollbackKeepsTheOrderOfDefinitions) {
  write([](WriteTx& tx) {
    for (const std::string_view k : {"a", "b", "c"}) {
      ok(tx.create_index(fmt::format("i_{}", k), "L", k));
      ok(tx.create_constraint(fmt::format("c_{}", k), "L", k, graph::ConstraintKind::Exists));
      ok(tx.create_edge_index(fmt::format("e_{}", k), "T", k));
    }
    ok(tx.create_edge_index("e_type", "T", std::nullopt));
  });
  const auto names = [&] {
    std::vector<std::string> out;
    ReadTx r = read();
    for (const graph::NodeIndexDef& d : *r.node_indexes()) out.push_back(d.name);
    for (const graph::Constraint& c : r.constraints()->list()) out.push_back(c.name);
    for (const graph::EdgeIndexDef& d : *r.edge_indexes()) out.push_back(d.name);
    return out;
  };
  const std::vector<std::string> before = names();
  ASSERT_THAT(before, ::testing::ElementsAre("i_a", "i_b", "i_c", "c_a", "c_b", "c_c", "e_a", "e_b", "e_c",
                                             "e_type"));
  const std::string state_before = live_state();
  {
    WriteTx tx = manager->begin_write();
    ok(tx.drop_index("i_a"));
    ok(tx.drop_index("i_b"));
    ok(tx.create_index("i_new", "L", "z"));
    ok(tx.drop_constraint("c_b"));
    ok(tx.drop_edge_index("e_type"));
    ok(tx.drop_edge_index("e_a"));
  }
  EXPECT_EQ(names(), before);
  EXPECT_EQ(live_state(), state_before);
}

TEST_F(WriteTxTest, RollbackRestoresTheStatistics) {
  write([](WriteTx& tx) {
    node(tx, {"A"});
    tx.analyze_statistics({});
  });
  const auto before = read().statistics();
  {
    WriteTx tx = manager->begin_write();
    node(tx, {"A"});
    tx.analyze_statistics({});
    EXPECT_NE(tx.statistics(), before);
  }
  EXPECT_EQ(read().statistics(), before);
}

TEST_F(WriteTxTest, AWriterWaitsForTheWriterBeforeIt) {
  std::optional<WriteTx> first = manager->begin_write();
  std::atomic<bool> began{false};
  std::thread second([&] {
    WriteTx tx = manager->begin_write();
    began = true;
    node(tx);
    tx.commit();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(began.load());
  node(*first);
  first->commit();
  second.join();
  EXPECT_TRUE(began.load());
  EXPECT_EQ(read().node_count(), 2u);
}

TEST_F(WriteTxTest, ATransactionMayEndOnAnotherThread) {
  std::optional<WriteTx> tx = manager->begin_write();
  node(*tx);
  std::thread([&] { tx->commit(); }).join();
  EXPECT_EQ(read().node_count(), 1u);
  WriteTx next = manager->begin_write();
  next.commit();
}

// Slots of the relationship lists' arrays that no list holds.
uint64_t loose_list_slots(TxManager& manager) {
  uint64_t unused = 0;
  manager.inspect_store([&](const GraphStore& s) {
    unused = s.out_adjacency().entries().size() - s.out_adjacency().reserved() +
             s.in_adjacency().entries().size() - s.in_adjacency().reserved();
  });
  return unused;
}

// A bulk load leaves the relationship lists as tight as a reload would,
// with the same lists; a small transaction after it leaves them alone.
TEST_F(WriteTxTest, ALargeCommitPacksTheListsItFilled) {
  std::vector<NodeId> nodes;
  write([&](WriteTx& tx) {
    for (int n = 0; n < 1000; ++n) nodes.push_back(node(tx));
  });
  const auto loose = [&] { return loose_list_slots(*manager); };
  WriteTx bulk = manager->begin_write();
  for (size_t e = 0; e < 120'000; ++e) edge(bulk, nodes[e % 1000], nodes[(e * 7 + e / 1000) % 1000]);
  const std::string built = dump(bulk);
  bulk.commit();
  EXPECT_EQ(committed_dump(), built);
  EXPECT_EQ(loose(), 0u);
  EXPECT_THAT(live_problems(), IsEmpty());
  write([&](WriteTx& tx) { edge(tx, nodes[0], nodes[1]); });
  EXPECT_NE(loose(), 0u);
}

// A load committed every few thousand relationships is packed at its end
// as one large transaction would be, once its batches made a good share of
// the lists; not before its end, and not when as many relationships were
// made one at a time.
TEST_F(WriteTxTest, ALoadCommittedInPiecesPacksItsListsAtItsEnd) {
  const struct {
    bool batches;
    bool ends;
    bool tight;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("batches {} ends {}", c.batches, c.ends));
    manager = std::make_shared<TxManager>(GraphStore());
    std::vector<NodeId> nodes;
    write([&](WriteTx& tx) {
      for (int n = 0; n < 1000; ++n) nodes.push_back(node(tx));
    });
    std::string built;
    for (size_t first = 0; first < 100'000; first += 10'000) {
      WriteTx tx = manager->begin_write();
      std::vector<GraphAccess::NewEdge> edges;
      for (size_t e = first; e < first + 10'000; ++e)
        edges.push_back({nodes[e % 1000], nodes[(e * 7 + e / 1000) % 1000], {}});
      if (c.batches) {
        std::vector<EdgeId> made;
        ASSERT_TRUE(tx.create_edges("T", edges, made).has_value());
      } else {
        for (const GraphAccess::NewEdge& e : edges) edge(tx, e.source, e.target);
      }
      built = dump(tx);
      if (c.ends && first + 10'000 == 100'000) tx.ends_load();
      tx.commit();
    }
    EXPECT_EQ(committed_dump(), built);
    EXPECT_EQ(loose_list_slots(*manager) == 0, c.tight);
    EXPECT_THAT(live_problems(), IsEmpty());
  }
}

// The bulk creations against the single ones they stand for: the same ids,
// the same store after a commit and after a rollback, the same view for a
// reader that began before, and the same refusal at the same entry (a text
// that is not UTF-8, a missing end, the memory limit among the nodes or
// among the relationships), through a write transaction and an explicit one.
TEST_F(WriteTxTest, BulkCreationsMakeWhatSingleOnesMake) {
  enum class Road : uint8_t { Single, Bulk, Explicit };
  constexpr size_t kNone = SIZE_MAX;
  constexpr size_t kNodes = 12;
  constexpr size_t kEdges = 10;
  struct Outcome {
    std::vector<uint64_t> ids;
    std::string error;
    std::string reader_view;
    std::string state;
  };
  const auto run = [&](Road road, size_t bad_node, size_t bad_edge, std::optional<uint64_t> limit,
                       bool commit) {
    manager = std::make_shared<TxManager>(GraphStore());
    write([&](WriteTx& tx) {
      node(tx, {"A"}, props({{"k", i(-1)}}));
      ok(tx.create_index("by_k", "A", "k"));
    });
    std::optional<ReadTx> reader = read();
    manager->set_memory_limit(limit);
    Outcome out;
    {
      std::unique_ptr<ExplicitTx> x;
      std::optional<WriteTx> w;
      GraphAccess* g = nullptr;
      if (road == Road::Explicit) {
        x = ExplicitTx::begin(manager, std::chrono::seconds(10)).value();
        g = x.get();
      } else {
        w.emplace(manager->begin_write());
        g = &*w;
      }
      std::vector<PropertyMap> maps;
      for (size_t n = 0; n < kNodes; ++n)
        maps.push_back(props({{"k", n == bad_node ? PropertyValue(std::string("\xff")) : i(int64_t(n))}}));
      // Node 0 was there before; the new ones are 1 to kNodes.
      std::vector<GraphAccess::NewEdge> edges;
      for (size_t e = 0; e < kEdges; ++e)
        edges.push_back({NodeId{e == bad_edge ? 999 : 1 + e % kNodes}, NodeId{(e * 5) % (kNodes + 1)},
                         e % 2 == 0 ? props({}) : props({{"w", i(int64_t(e))}})});
      const std::vector<std::string_view> labels{"A", "L"};
      StorageResult<void> r;
      if (road == Road::Single) {
        for (PropertyMap& m : maps) {
          auto id = g->create_node(labels, std::move(m));
          if (!id) {
            r = std::unexpected(id.error());
            break;
          }
          out.ids.push_back(id->value);
        }
        for (size_t e = 0; r && e < edges.size(); ++e) {
          auto id = g->create_edge(edges[e].source, edges[e].target, "E", std::move(edges[e].properties));
          if (!id) {
            r = std::unexpected(id.error());
            break;
          }
          out.ids.push_back(id->value);
        }
      } else {
        std::vector<NodeId> made_nodes;
        r = g->create_nodes(labels, maps, made_nodes);
        for (const NodeId n : made_nodes) out.ids.push_back(n.value);
        if (r) {
          std::vector<EdgeId> made_edges;
          r = g->create_edges("E", edges, made_edges);
          for (const EdgeId e : made_edges) out.ids.push_back(e.value);
        }
      }
      out.error = r ? "" : r.error().message();
      if (commit) {
        if (x)
          ok(x->commit());
        else
          w->commit();
      }
    }
    out.reader_view = dump(*reader);
    reader.reset();
    out.state = live_state();
    EXPECT_THAT(live_problems(), IsEmpty());
    return out;
  };
  // The store's estimate after some of the load, as a limit just above it.
  const auto estimate_after = [&](size_t nodes, size_t edges) {
    manager = std::make_shared<TxManager>(GraphStore());
    write([&](WriteTx& tx) {
      node(tx, {"A"}, props({{"k", i(-1)}}));
      ok(tx.create_index("by_k", "A", "k"));
    });
    WriteTx tx = manager->begin_write();
    for (size_t n = 0; n < nodes; ++n) node(tx, {"A", "L"}, props({{"k", i(int64_t(n))}}));
    for (size_t e = 0; e < edges; ++e)
      edge(tx, NodeId{1 + e % kNodes}, NodeId{(e * 5) % (kNodes + 1)}, "E",
           e % 2 == 0 ? props({}) : props({{"w", i(int64_t(e))}}));
    tx.commit();
    uint64_t estimate = 0;
    manager->inspect_store([&](const GraphStore& s) { estimate = s.memory_estimate(); });
    return estimate + 10;
  };
  const uint64_t among_nodes = estimate_after(kNodes / 2, 0);
  const uint64_t among_edges = estimate_after(kNodes, kEdges / 2);
  struct Case {
    std::string_view name;
    size_t bad_node;
    size_t bad_edge;
    std::optional<uint64_t> limit;
  };
  const Case cases[] = {
      {"all made", kNone, kNone, std::nullopt},
      {"a text that is not UTF-8", 5, kNone, std::nullopt},
      {"a missing end", kNone, 7, std::nullopt},
      {"the memory limit among the nodes", kNone, kNone, among_nodes},
      {"the memory limit among the relationships", kNone, kNone, among_edges},
  };
  for (const Case& c : cases) {
    for (const bool commit : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, commit ? "committed" : "rolled back"));
      const Outcome single = run(Road::Single, c.bad_node, c.bad_edge, c.limit, commit);
      for (const Road road : {Road::Bulk, Road::Explicit}) {
        const Outcome bulk = run(road, c.bad_node, c.bad_edge, c.limit, commit);
        EXPECT_EQ(bulk.ids, single.ids);
        EXPECT_EQ(bulk.error, single.error);
        EXPECT_EQ(bulk.reader_view, single.reader_view);
        EXPECT_EQ(bulk.state, single.state);
      }
      // The cases do reach their refusals where meant.
      if (c.limit) {
        // The check's estimate of a change is not what the store then
        // counts: the refusal comes at about that point.
        const size_t made = single.ids.size();
        EXPECT_NE(single.error.find("memory"), std::string::npos) << single.error;
        if (*c.limit == among_nodes) {
          EXPECT_TRUE(made > 0 && made <= kNodes / 2) << made;
        } else {
          EXPECT_TRUE(made > kNodes && made <= kNodes + kEdges / 2) << made;
        }
        continue;
      }
      size_t made = kNodes + kEdges;
      if (c.bad_node != kNone) made = c.bad_node;
      if (c.bad_edge != kNone) made = kNodes + c.bad_edge;
      EXPECT_EQ(single.ids.size(), made);
      EXPECT_EQ(single.error.empty(), made == kNodes + kEdges) << single.error;
    }
  }
}

}  // namespace
}  // namespace core::tx::tests::write_tx_test

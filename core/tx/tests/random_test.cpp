// Random transactions against the reference of what was committed: every
// reader, whenever it began, keeps answering exactly the graph of the last
// commit before it; every rollback leaves the store as it was; the store
// stays consistent throughout.

#include <random>

#include "core/tx/tests/tx_test_support.h"

namespace core::tx::tests::random_test {
namespace {

using namespace testing_support;
using ::testing::IsEmpty;

// The test seeds the one generator behind these helpers, so a seed replays the same run in the
// same build. Adding, dropping or reordering a draw anywhere changes every step after it.
class RandomTest : public TxFixture {
 protected:
  // The list must not be empty, since size() - 1 would wrap around. The result refers into the
  // list, which has to outlive it.
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  }
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; }
  // Five values only, so nodes often share one; the update in change() takes 0 to mean removal.
  int64_t small() { return std::uniform_int_distribution<int64_t>(0, 4)(rng); }

  PropertyMap random_props() {
    static const std::string_view keys[] = {"k1", "k2", "k3"};
    PropertyMap p;
    for (const std::string_view k : keys)
      if (chance(50)) p.set(std::string(k), PropertyValue(small()));
    // The counter makes each such name new, and it runs on across seeds.
    if (chance(10)) p.set(fmt::format("fresh{}", fresh++), PropertyValue("x"));
    return p;
  }

  // One random change; failures (a node with relationships, a label it
  // lacks) are part of the game.
  void change(WriteTx& tx) {
    static const std::vector<std::string_view> labels = {"A", "B", "C"};
    static const std::vector<std::string_view> types = {"R", "S"};
    const std::vector<NodeId> nodes = tx.all_node_ids();
    const std::vector<EdgeId> edges = tx.all_edge_ids();
    // 0 and 1 create a node, 2 to 10 work on a node or an index, 11 to 13 on an edge.
    const int what = std::uniform_int_distribution<int>(0, 13)(rng);
    // Without nodes any draw creates one, so the picks below never meet an empty list.
    if (nodes.empty() || what < 2) {
      std::vector<std::string_view> l;
      if (chance(60)) l.push_back(pick(labels));
      static_cast<void>(tx.create_node(l, random_props()));
      return;
    }
    const NodeId n = pick(nodes);
    switch (what) {
      case 2:
      case 3:
        // Both ends are drawn from the same list, so an edge may lead from a node to itself.
        static_cast<void>(
            tx.create_edge(n, pick(nodes), pick(types), chance(50) ? random_props() : PropertyMap()));
        return;
      case 4:
        static_cast<void>(tx.set_node_properties(n, random_props()));
        return;
      case 5:
        static_cast<void>(tx.delete_node(n));
        return;
      case 6:
        static_cast<void>(tx.detach_delete_node(n));
        return;
      case 7:
        static_cast<void>(tx.add_label(n, pick(labels)));
        return;
      case 8:
        static_cast<void>(tx.remove_label(n, pick(labels)));
        return;
      case 9: {
        const uint32_t key = tx.intern_property_key(chance(50) ? "k1" : "k2").value();
        const int64_t v = small();
        static_cast<void>(tx.node_for_update(n, [&](graph::CompactProps& p) -> StorageResult<void> {
          if (v == 0) {
            p.remove(key);
            return {};
          }
          auto old = p.insert(key, PropertyValue(v));
          if (!old) return std::unexpected(old.error());
          return {};
        }));
        return;
      }
      case 10:
        // One draw in five creates an index; the others drop one, if there is any.
        if (chance(20)) {
          static_cast<void>(tx.create_index(fmt::format("i{}", fresh++), pick(labels), "k1"));
        } else if (const auto defs = tx.node_indexes(); !defs->empty()) {
          static_cast<void>(tx.drop_index(pick(*defs).name));
        }
        return;
      // 11 to 13 go on to the second switch, which needs an edge.
      default:
        break;
    }
    if (edges.empty()) return;
    const EdgeId e = pick(edges);
    switch (what) {
      case 11:
        static_cast<void>(tx.delete_edge(e));
        return;
      case 12:
        static_cast<void>(tx.set_edge_properties(e, random_props()));
        return;
      // Only 13 gets here. It puts a double under k3, where random_props() puts integers.
      default: {
        const uint32_t key = tx.intern_property_key("k3").value();
        static_cast<void>(tx.edge_for_update(e, [&](graph::CompactProps& p) -> StorageResult<void> {
          auto old = p.insert(key, PropertyValue(1.5));
          if (!old) return std::unexpected(old.error());
          return {};
        }));
        return;
      }
    }
  }

  std::mt19937_64 rng;
  int fresh = 0;
};

TEST_F(RandomTest, ReadersKeepTheirSnapshotWhateverTheWritersDo) {
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    rng.seed(seed);
    manager = std::make_shared<TxManager>(GraphStore());
    std::string committed = dump(read());
    struct Reader {
      ReadTx tx;
      std::string expected;
    };
    std::vector<Reader> readers;
    std::optional<WriteTx> writer;
    // Taken just before the writer begins, to be compared after a rollback.
    std::string state_at_begin;
    for (int step = 0; step < 500; ++step) {
      // A draw whose guard fails falls through to later branches. With six readers open, 5 checks
      // a reader instead of adding one; with a writer open, 22 commits it; without one, 27
      // collects versions.
      const int what = std::uniform_int_distribution<int>(0, 99)(rng);
      if (what < 10 && readers.size() < 6) {
        readers.push_back(Reader{read(), committed});
      } else if (what < 16 && !readers.empty()) {
        Reader& r = readers[std::uniform_int_distribution<size_t>(0, readers.size() - 1)(rng)];
        EXPECT_EQ(dump(r.tx), r.expected) << "step " << step;
      } else if (what < 20 && !readers.empty()) {
        readers.erase(readers.begin() + static_cast<ptrdiff_t>(std::uniform_int_distribution<size_t>(
                                            0, readers.size() - 1)(rng)));
      } else if (what < 26 && !writer) {
        state_at_begin = live_state();
        writer.emplace(manager->begin_write());
      } else if (what < 30 && writer) {
        // Dumped while the writer is still open: its own view is what readers that begin after the
        // commit must see.
        const std::string written = dump(*writer);
        writer->commit();
        writer.reset();
        committed = written;
        EXPECT_THAT(live_problems(), IsEmpty()) << "step " << step << "\n" << written;
      } else if (what < 33 && writer) {
        // Destroying the writer without a commit rolls it back.
        writer.reset();
        EXPECT_EQ(live_state(), state_at_begin) << "step " << step;
      } else if (what < 35 && !writer) {
        manager->collect_versions();
      } else if (what < 36 && !writer) {
        GraphSnapshot copy = manager->snapshot_graph();
        std::string changed;
        {
          // The block ends this writer before replace_graph() is called.
          WriteTx tx = manager->begin_write();
          change(tx);
          changed = dump(tx);
          tx.commit();
        }
        // A copy that is out of date is refused; the commit stays.
        const bool out_of_date = copy.version != manager->graph_version();
        // If the random change was refused or did nothing, the version may stand still; the copy
        // is then current and must be accepted, and the reference text stays as it is.
        EXPECT_EQ(manager->replace_graph(std::move(copy)).has_value(), !out_of_date);
        if (out_of_date) committed = changed;
        // Nothing commits between this copy and its use, so it has to be accepted. Readers still
        // open must go on answering from before the replacement.
        GraphSnapshot fresh_copy = manager->snapshot_graph();
        ASSERT_TRUE(manager->replace_graph(std::move(fresh_copy)).has_value());
      } else if (writer) {
        // With a writer open, draws from 33 to 99 end here, about two steps in three; without one
        // they change nothing here.
        change(*writer);
      }
    }
    writer.reset();
    for (Reader& r : readers) EXPECT_EQ(dump(r.tx), r.expected);
    // Old versions are kept for open readers, so these must go before the collection can bring all
    // three figures to zero.
    readers.clear();
    manager->collect_versions();
    const VersionFigures f = manager->version_figures();
    EXPECT_EQ(f.entries + f.batches + f.retired_graphs, 0u);
  }
}

}  // namespace
}  // namespace core::tx::tests::random_test

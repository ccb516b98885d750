// Snapshot isolation, scenario by scenario: whatever a write transaction
// does, a reader sees exactly the graph committed at its snapshot (before,
// during and after the write; whether it began before the write or during
// it; whether the write commits or rolls back), a reader after a commit sees
// the new graph, and a rollback leaves the store as it was.

#include <functional>

#include "core/tx/tests/tx_test_support.h"

namespace core::tx::tests::snapshot_test {
namespace {

using namespace testing_support;
using ::testing::IsEmpty;

// The graph every scenario starts from.
struct Seed {
  NodeId a, b, c;
  EdgeId knows, lives, self;
};

// Builds the starting graph. The relationships, records and properties come first, so the indexes
// and the constraint are created over nodes that already exist. a and b share age 1, which puts
// two ids under one key of by_age, while their names differ because unique_name covers both.
Seed seed(WriteTx& tx) {
  Seed s;
  s.a = node(tx, {"Person"}, props({{"name", PropertyValue("a")}, {"age", PropertyValue(int64_t{1})}}));
  s.b = node(tx, {"Person"}, props({{"name", PropertyValue("b")}, {"age", PropertyValue(int64_t{1})}}));
  s.c = node(tx, {"City"});
  s.knows = edge(tx, s.a, s.b, "KNOWS", props({{"since", PropertyValue(int64_t{1})}}));
  // Left without properties, so that a scenario can give it its first ones.
  s.lives = edge(tx, s.b, s.c, "LIVES");
  // A relationship whose two ends are the same node, for the delete and adjacency cases.
  s.self = edge(tx, s.a, s.a, "SELF");
  ok(tx.create_index("by_age", "Person", "age"));
  ok(tx.create_edge_index("by_since", "KNOWS", "since"));
  ok(tx.create_constraint("unique_name", "Person", "name", graph::ConstraintKind::Unique));
  return s;
}

using Step = std::function<void(WriteTx&, const Seed&)>;

struct Scenario {
  std::string_view name;
  // Before and after a reader begins in the middle of the transaction.
  Step first;
  Step second;
};

const Scenario kScenarios[] = {
    {"create nodes and a relationship",
     [](WriteTx& tx, const Seed& s) {
       // The inner node() call runs first and gives the start of the relationship. The
       // relationship has no since, so by_since has nothing to index for it.
       edge(tx, node(tx, {"Person"}, props({{"age", i(1)}})), s.a, "KNOWS");
     },
     [](WriteTx& tx, const Seed&) {
       // These names are interned while the reader in the middle is open. dump() writes a label
       // only if it has members and a key only if reads of it disagree, so the new names must
       // leave that reader's text alone.
       node(tx, {"City", "New"}, props({{"brand_new_key", i(3)}}));
     }},
    {"replace properties with a key never interned before",
     [](WriteTx& tx, const Seed& s) {
       // The new set has no age, so a must also drop out of by_age, where it stood under 1.
       ok(tx.set_node_properties(s.a, props({{"name", PropertyValue("z")}, {"fresh", i(5)}})));
     },
     [](WriteTx& tx, const Seed& s) {
       // The same node is replaced a second time in one transaction. The reader begun between the
       // two steps must still get the committed properties, not those of the first step.
       ok(tx.set_node_properties(s.a, props({{"age", i(9)}})));
     }},
    {"give a relationship without properties some, then change them",
     [](WriteTx& tx, const Seed& s) {
       // state() lists bare_edges() and edges() apart, so after a rollback the comparison also
       // covers which of the two holds this relationship.
       ok(tx.set_edge_properties(s.lives, props({{"w", i(2)}})));
     },
     [](WriteTx& tx, const Seed& s) {
       ok(tx.set_edge_properties(s.knows, props({{"since", i(7)}})));
     }},
    {"delete a relationship, then its end node",
     [](WriteTx& tx, const Seed& s) { ok(tx.delete_edge(s.lives)); },
     [](WriteTx& tx, const Seed& s) { ok(tx.delete_node(s.c)); }},
    {"detach-delete a node with a relationship to itself",
     [](WriteTx& tx, const Seed& s) {
       // Changes the node before the second step deletes it, so one id has both a changed and a
       // deleted state within the transaction.
       ok(tx.set_node_properties(s.a, props({{"age", i(4)}})));
     },
     [](WriteTx& tx, const Seed& s) { ok(tx.detach_delete_node(s.a)); }},
    {"add and remove labels", [](WriteTx& tx, const Seed& s) { ok(tx.add_label(s.a, "City")); },
     [](WriteTx& tx, const Seed& s) {
       // by_age and unique_name are defined on Person, so b must leave both although its
       // properties stay as they are.
       ok(tx.remove_label(s.b, "Person"));
       ok(tx.remove_label(s.a, "Person"));
       // c has neither age nor name, so gaining the label gives it no index key.
       ok(tx.add_label(s.c, "Person"));
     }},
    {"change properties in place",
     [](WriteTx& tx, const Seed& s) {
       // Dereferenced without a check, because seed() has already interned the key.
       const uint32_t age = *tx.interner().lookup("age");
       ok(tx.node_for_update(s.a, [&](graph::CompactProps& p) -> StorageResult<void> {
         // insert() can fail, and its error has to be passed on as the callback's result. What it
         // returns on success is not needed here.
         auto old = p.insert(age, PropertyValue(int64_t{2}));
         if (!old) return std::unexpected(old.error());
         return {};
       }));
     },
     [](WriteTx& tx, const Seed& s) {
       const uint32_t name = *tx.interner().lookup("name");
       // lives has no properties in the seed, so name cannot be there already when it is pushed.
       ok(tx.edge_for_update(s.lives,
                             [&](graph::CompactProps& p) { return p.push(name, PropertyValue("x")); }));
       // Taking the name away in place must also take b out of the entries of unique_name, just as
       // replacing the whole set would.
       ok(tx.node_for_update(s.b, [&](graph::CompactProps& p) -> StorageResult<void> {
         p.remove(name);
         return {};
       }));
     }},
    {"create and delete in one transaction",
     [](WriteTx& tx, const Seed& s) {
       // The node is gone again before the reader in the middle begins. Its relationship touched
       // b's adjacency list, which dump() prints in list order, so that order has to survive as
       // well.
       const NodeId n = node(tx, {"Person"}, props({{"age", i(1)}}));
       edge(tx, n, s.b);
       ok(tx.detach_delete_node(n));
     },
     [](WriteTx& tx, const Seed& s) {
       // Made after the reader began and deleted at once, so that reader must never show it, while
       // it must go on showing the seeded KNOWS relationship deleted below.
       const EdgeId e = edge(tx, s.b, s.a, "KNOWS", props({{"since", i(1)}}));
       ok(tx.delete_edge(e));
       ok(tx.delete_edge(s.knows));
     }},
    {"schema changes and statistics",
     [](WriteTx& tx, const Seed&) {
       // Readers' texts must not change here, since dump() writes only disagreements for indexes.
       // After a rollback, live_state() also compares the definitions and entries.
       ok(tx.drop_index("by_age"));
       ok(tx.drop_constraint("unique_name"));
       const std::string_view none[] = {"Person"};
       // state() prints the version of the statistics, so a rollback has to bring back the earlier
       // ones too.
       tx.analyze_statistics(none);
     },
     [](WriteTx& tx, const Seed& s) {
       ok(tx.create_index("by_name", "Person", "name"));
       ok(tx.drop_edge_index("by_since"));
       // An index without a key covers the type alone. dump() skips it, and only state() shows it.
       ok(tx.create_edge_index("by_type", "LIVES", std::nullopt));
       // Can be created because a and b, the two Person nodes, both have an age.
       ok(tx.create_constraint("has_age", "Person", "age", graph::ConstraintKind::Exists));
       // Keeps an age because has_age now applies to b, and moves b from 1 to 3 in by_age's place
       // among the Person values.
       ok(tx.set_node_properties(s.b, props({{"name", PropertyValue("b")}, {"age", i(3)}})));
     }},
    {"everything at once on the same ids",
     [](WriteTx& tx, const Seed& s) {
       ok(tx.set_node_properties(s.b, props({{"name", PropertyValue("q")}})));
       ok(tx.add_label(s.b, "City"));
       // An empty set takes since away, so by_since must lose its entry.
       ok(tx.set_edge_properties(s.knows, props({})));
     },
     [](WriteTx& tx, const Seed& s) {
       ok(tx.set_node_properties(s.b, props({{"name", PropertyValue("r")}, {"age", i(1)}})));
       ok(tx.remove_label(s.b, "City"));
       // Takes knows and lives along with b. self lies on a alone, so it is still there for the
       // next line to delete.
       ok(tx.detach_delete_node(s.b));
       ok(tx.delete_edge(s.self));
     }},
};

// Open holds a reader from before the write begins. None leaves the reader begun in the middle as
// the first one the transaction meets.
enum class ReaderAtBegin : uint8_t { Open, None };
enum class Outcome : uint8_t { Commit, Rollback };

struct Case {
  const Scenario* scenario;
  ReaderAtBegin reader;
  Outcome outcome;
};

// Runs each scenario four times, with and without the early reader and with either outcome. The
// cases hold pointers into kScenarios, which stay valid because that array has static storage.
std::vector<Case> cases() {
  std::vector<Case> out;
  for (const Scenario& s : kScenarios)
    for (ReaderAtBegin r : {ReaderAtBegin::Open, ReaderAtBegin::None})
      for (Outcome o : {Outcome::Commit, Outcome::Rollback}) out.push_back({&s, r, o});
  return out;
}

class SnapshotTest : public TxFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(SnapshotTest, ReadersSeeExactlyTheirSnapshot) {
  const Case& c = GetParam();
  const auto view = [](const GraphAccess& g) { return dump(g); };
  Seed s;
  write([&](WriteTx& tx) { s = seed(tx); });
  const std::string before = view(read());
  // Taken before begin_write(), because live_state() needs the store without an open transaction.
  const std::string state_before = live_state();

  std::optional<ReadTx> early;
  if (c.reader == ReaderAtBegin::Open) early = read();
  std::optional<WriteTx> tx = manager->begin_write();
  c.scenario->first(*tx, s);
  // Begun while the write is open, after some of its changes.
  ReadTx during = read();
  EXPECT_EQ(view(during), before);
  c.scenario->second(*tx, s);
  // The transaction sees its own changes, so this is the text a reader must get after a commit.
  const std::string written = view(*tx);
  EXPECT_EQ(view(manager->unregistered_view()), written) << "the planner's view sees the live store";
  EXPECT_EQ(view(during), before);
  if (early) {
    EXPECT_EQ(view(*early), before);
  }

  switch (c.outcome) {
    case Outcome::Commit:
      tx->commit();
      break;
    case Outcome::Rollback:
      // Destroying a transaction that was not committed rolls it back.
      tx.reset();
      break;
  }
  EXPECT_EQ(view(during), before);
  if (early) {
    EXPECT_EQ(view(*early), before);
  }
  const std::string after = view(read());
  EXPECT_EQ(after, c.outcome == Outcome::Commit ? written : before);
  if (c.outcome == Outcome::Rollback) {
    // Stricter than comparing dumps: it also covers label and type sets, index entries, the memory
    // estimate and the next ids.
    EXPECT_EQ(live_state(), state_before);
  }
  EXPECT_THAT(live_problems(), IsEmpty());

  // Pruning keeps what the open readers need, and frees it once they end.
  manager->collect_versions();
  EXPECT_EQ(view(during), before);
  // The early reader ends here. during is no optional, so the next line ends it by moving it into
  // a local that dies at the closing brace.
  early.reset();
  { ReadTx gone = std::move(during); }
  manager->collect_versions();
  const VersionFigures f = manager->version_figures();
  EXPECT_EQ(f.entries, 0u);
  EXPECT_EQ(f.batches, 0u);
  EXPECT_EQ(f.node_chains + f.edge_chains, 0u);
  // Pruning may free old versions but must leave the current graph as it was.
  EXPECT_EQ(view(read()), after);
}

// GoogleTest allows only letters, digits and underscores in these names, so other characters
// become underscores. The two suffixes keep the four cases of a scenario apart, as in
// create_nodes_and_a_relationship_reader_open_commit.
INSTANTIATE_TEST_SUITE_P(Scenarios, SnapshotTest, ::testing::ValuesIn(cases()), [](const auto& info) {
  std::string name(info.param.scenario->name);
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  name += info.param.reader == ReaderAtBegin::Open ? "_reader_open" : "_no_reader";
  name += info.param.outcome == Outcome::Commit ? "_commit" : "_rollback";
  return name;
});

}  // namespace
}  // namespace core::tx::tests::snapshot_test

// Names and definitions for which the catalog page of a database file has no
// room are refused when a write brings them, and the refusal changes nothing.

#include "core/storage/catalog_budget.h"
#include "core/storage/file_limits.h"
#include "core/storage/format.h"
#include "core/tx/tests/tx_test_support.h"

namespace core::tx {
namespace {

using namespace testing_support;
using ::testing::IsEmpty;

// The catalog bytes a save has left, counted from the uncompressed records.
uint64_t room(const GraphStore& s) {
  const storage::CatalogSizes z = storage::catalog_sizes(s);
  return storage::kMaxRecordSize -
         (z.root + z.node_indexes + z.stats + z.constraints + z.edge_indexes + 4 * storage::kSlotSize);
}

// Sixteen bytes, stored out of line: each such name takes 24 catalog bytes.
std::string name16(std::string_view prefix, int i) { return fmt::format("{}{:0>{}}", prefix, i, 16 - prefix.size()); }
constexpr uint64_t kName16Bytes = 24;

class CatalogLimitTest : public TxFixture {
 protected:
  // Node a:Person {name} with a relationship KNOWS to b, then property keys
  // until fewer than `keep` bytes of the catalog are left. The change sets
  // are emptied, so that a refusal that marks anything shows.
  void fill(uint64_t keep) {
    GraphStore s;
    storage::hold_to_file_limits(s);
    const std::vector<std::string_view> person{"Person"};
    a = s.create_node(person, props({{"name", i(1)}})).value();
    b = s.create_node({}, {}).value();
    e = s.create_edge(a, b, "KNOWS", props({{"since", i(2)}})).value();
    for (int n = 0; room(s) >= keep; ++n) ASSERT_TRUE(s.intern_property_key(name16("fill_", n)));
    static_cast<void>(s.take_changes());
    manager = std::make_shared<TxManager>(std::move(s));
  }

  // The store's state with its change sets, which a refused write must not
  // touch either.
  std::string whole_state() {
    std::string out = live_state();
    manager->inspect_store([&](const GraphStore& s) {
      out += fmt::format("names {} dirty {} {} schema {}\n", s.interner().size(), s.dirty_nodes().size(),
                         s.dirty_edges().size(), s.schema_dirty());
    });
    return out;
  }

  NodeId a, b;
  EdgeId e;
};

using Write = std::function<StorageResult<void>(WriteTx&, NodeId, NodeId, EdgeId)>;
struct Case {
  std::string_view name;
  Write write;
};

template <typename T>
StorageResult<void> done(const StorageResult<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

TEST_F(CatalogLimitTest, AFullCatalogRefusesNewNamesAndDefinitionsAndChangesNothing) {
  fill(kName16Bytes);
  const std::string fresh = name16("fresh_", 1);
  const std::vector<std::string_view> new_label{fresh};
  const std::vector<std::string_view> person{"Person"};
  const Case refused[] = {
      {"a node with a new label", [&](WriteTx& tx, NodeId, NodeId, EdgeId) { return done(tx.create_node(new_label, {})); }},
      {"a node with a new key",
       [&](WriteTx& tx, NodeId, NodeId, EdgeId) { return done(tx.create_node(person, props({{fresh, i(1)}}))); }},
      {"a relationship of a new type",
       [&](WriteTx& tx, NodeId a, NodeId b, EdgeId) { return done(tx.create_edge(a, b, fresh, {})); }},
      {"a relationship with a new key",
       [&](WriteTx& tx, NodeId a, NodeId b, EdgeId) { return done(tx.create_edge(a, b, "KNOWS", props({{fresh, i(1)}}))); }},
      {"node properties with a new key",
       [&](WriteTx& tx, NodeId a, NodeId, EdgeId) {
         return tx.set_node_properties(a, props({{"name", i(5)}, {fresh, i(1)}}));
       }},
      {"relationship properties with a new key",
       [&](WriteTx& tx, NodeId, NodeId, EdgeId e) { return tx.set_edge_properties(e, props({{fresh, i(1)}})); }},
      {"a new label on a node", [&](WriteTx& tx, NodeId, NodeId b, EdgeId) { return tx.add_label(b, fresh); }},
      {"a new key interned", [&](WriteTx& tx, NodeId, NodeId, EdgeId) { return done(tx.intern_property_key(fresh)); }},
      {"an index on a new key", [&](WriteTx& tx, NodeId, NodeId, EdgeId) { return tx.create_index("i", "Person", fresh); }},
      {"an index on known names", [&](WriteTx& tx, NodeId, NodeId, EdgeId) { return tx.create_index("i", "Person", "name"); }},
      {"a constraint on known names",
       [&](WriteTx& tx, NodeId, NodeId, EdgeId) {
         return tx.create_constraint("c", "Person", "name", graph::ConstraintKind::Exists);
       }},
      {"a relationship index of a new type",
       [&](WriteTx& tx, NodeId, NodeId, EdgeId) { return tx.create_edge_index("r", fresh, std::nullopt); }},
      {"a relationship index on known names",
       [&](WriteTx& tx, NodeId, NodeId, EdgeId) { return tx.create_edge_index("r", "KNOWS", "since"); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string before = whole_state();
    {
      WriteTx tx = manager->begin_write();
      const StorageResult<void> r = c.write(tx, a, b, e);
      ASSERT_FALSE(r);
      const auto* error = r.error().get_if<StorageError::RecordTooLarge>();
      ASSERT_NE(error, nullptr) << r.error().message();
      EXPECT_GT(error->size, storage::kMaxRecordSize);
      EXPECT_EQ(error->capacity, storage::kMaxRecordSize);
      tx.commit();
    }
    EXPECT_EQ(whole_state(), before);
  }

  // Known names take no room.
  write([&](WriteTx& tx) {
    const NodeId c = node(tx, {"Person"}, props({{"name", i(3)}, {name16("fill_", 0), i(4)}}));
    edge(tx, c, a, "KNOWS", props({{"since", i(5)}}));
    ok(tx.add_label(b, "Person"));
    ok(tx.set_edge_properties(e, props({{"name", i(6)}})));
    EXPECT_EQ(tx.intern_property_key("since"), *tx.interner().lookup("since"));
  });
  EXPECT_THAT(live_problems(), IsEmpty());
}

TEST_F(CatalogLimitTest, ANameBroughtTwiceByOneWriteCountsOnce) {
  fill(2 * kName16Bytes);
  manager->inspect_store([&](const GraphStore& s) { ASSERT_GE(room(s), kName16Bytes); });
  const std::string one = name16("one_", 1);
  const std::vector<std::string_view> labels{one, one};
  write([&](WriteTx& tx) { node(tx, {labels[0], labels[1]}, props({{one, i(1)}})); });
  WriteTx tx = manager->begin_write();
  EXPECT_FALSE(tx.intern_property_key(name16("two_", 2)));
}

// The room of definitions a transaction drops stays taken until it ends: a
// rollback puts them back, and names interned meanwhile stay interned.
TEST_F(CatalogLimitTest, DroppedDefinitionsKeepTheirRoomUntilCommit) {
  fill(4 * kName16Bytes);
  write([&](WriteTx& tx) {
    ok(tx.create_index("by_name", "Person", "name"));
    ok(tx.create_constraint("has_name", "Person", "name", graph::ConstraintKind::Exists));
    ok(tx.create_edge_index("knows", "KNOWS", std::nullopt));
    for (int n = 0; n < 5000 && tx.intern_property_key(name16("more_", n)); ++n) {
    }
  });
  const std::string before = live_state();
  const std::string fresh = name16("fresh_", 1);
  {
    WriteTx tx = manager->begin_write();
    ok(tx.drop_index("by_name"));
    ok(tx.drop_constraint("has_name"));
    ok(tx.drop_edge_index("knows"));
    const auto r = tx.intern_property_key(fresh);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<StorageError::RecordTooLarge>());
  }
  EXPECT_EQ(live_state(), before);
  manager->inspect_store(
      [&](const GraphStore& s) { EXPECT_TRUE(storage::check_catalog_fits(storage::catalog_sizes(s))); });

  write([&](WriteTx& tx) {
    ok(tx.drop_index("by_name"));
    ok(tx.drop_constraint("has_name"));
  });
  write([&](WriteTx& tx) { ok(tx.intern_property_key(fresh)); });
}

}  // namespace
}  // namespace core::tx

// Names and definitions for which a database file's catalog has no room are
// refused when a write brings them, and the refusal changes nothing. Names
// and each definition list have a record, and a limit, of their own.

#include "core/graph/invariants.h"
#include "core/storage/catalog_budget.h"
#include "core/storage/file_limits.h"
#include "core/storage/format.h"
#include "core/tx/tests/tx_test_support.h"

namespace core::tx::tests::catalog_limit_test {
namespace {

using namespace testing_support;
using storage::kMaxCatalogRecordSize;
using ::testing::IsEmpty;

// The bytes a save has left for names, and for each definition list,
// counted from the uncompressed records.
uint64_t name_room(const GraphStore& s) { return kMaxCatalogRecordSize - storage::catalog_sizes(s).root; }
uint64_t node_index_room(const GraphStore& s) {
  return kMaxCatalogRecordSize - storage::catalog_sizes(s).node_indexes;
}
uint64_t constraint_room(const GraphStore& s) {
  return kMaxCatalogRecordSize - storage::catalog_sizes(s).constraints;
}
uint64_t edge_index_room(const GraphStore& s) {
  return kMaxCatalogRecordSize - storage::catalog_sizes(s).edge_indexes;
}

// Sixteen bytes, stored out of line: each such name takes 24 catalog bytes.
std::string name16(std::string_view prefix, int i) {
  return fmt::format("{}{:0>{}}", prefix, i, 16 - prefix.size());
}
constexpr uint64_t kName16Bytes = 24;

// Adds items until `room` is below `keep`: each item is one text of a length
// `add` is given (it costs about that length plus `overhead`), up to a MiB,
// so that sixteen MiB fill in a few steps.
void fill_to(uint64_t keep, const std::function<uint64_t()>& room, uint64_t overhead,
             const std::function<void(int, size_t)>& add) {
  for (int n = 0; room() >= keep; ++n) {
    ASSERT_LT(n, 1000);
    const uint64_t want = room() - keep + 1;
    add(n, static_cast<size_t>(
               std::clamp<uint64_t>(want > overhead ? want - overhead : 0, 9, uint64_t{1} << 20)));
  }
}

std::string text(int n, size_t length) {
  std::string t = fmt::format("{:06}", n);
  t.resize(length, 'x');
  return t;
}

class CatalogLimitTest : public TxFixture {
 protected:
  // Node a:Person {name} with a relationship KNOWS to b; `more` fills the
  // catalog further. The change sets are emptied, so that a refusal that
  // marks anything shows.
  void make(const std::function<void(GraphStore&)>& more) {
    GraphStore s;
    storage::hold_to_file_limits(s);
    const std::vector<std::string_view> person{"Person"};
    a = s.create_node(person, props({{"name", i(1)}})).value();
    b = s.create_node({}, {}).value();
    e = s.create_edge(a, b, "KNOWS", props({{"since", i(2)}})).value();
    more(s);
    static_cast<void>(s.take_changes());
    manager = std::make_shared<TxManager>(std::move(s));
  }

  // Names until fewer than `keep` bytes are left for them.
  void fill_names(uint64_t keep) {
    make([&](GraphStore& s) {
      fill_to(
          keep, [&] { return name_room(s); }, 8,
          [&](int n, size_t length) {
            if (n == 0) first_filler = text(n, length);
            ASSERT_TRUE(s.intern_property_key(text(n, length)));
          });
    });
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

  // Runs `write` in a transaction that must fail with RecordTooLarge past the
  // catalog limit and leave everything as it was.
  void expect_refused(const std::function<StorageResult<void>(WriteTx&)>& write) {
    const std::string before = whole_state();
    {
      WriteTx tx = manager->begin_write();
      const StorageResult<void> r = write(tx);
      ASSERT_FALSE(r);
      const auto* error = r.error().get_if<StorageError::RecordTooLarge>();
      ASSERT_NE(error, nullptr) << r.error().message();
      EXPECT_GT(error->size, kMaxCatalogRecordSize);
      EXPECT_EQ(error->capacity, kMaxCatalogRecordSize);
      tx.commit();
    }
    EXPECT_EQ(whole_state(), before);
  }

  NodeId a, b;
  EdgeId e;
  std::string first_filler;
};

template <typename T>
StorageResult<void> done(const StorageResult<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

TEST_F(CatalogLimitTest, FullNamesRefuseEveryWriteThatBringsANewName) {
  fill_names(kName16Bytes);
  const std::string fresh = name16("fresh_", 1);
  const std::vector<std::string_view> new_label{fresh};
  const std::vector<std::string_view> person{"Person"};
  const std::pair<std::string_view, std::function<StorageResult<void>(WriteTx&)>> refused[] = {
      {"a node with a new label", [&](WriteTx& tx) { return done(tx.create_node(new_label, {})); }},
      {"a node with a new key",
       [&](WriteTx& tx) {
         return done(tx.create_node(person, props({{fresh, i(1)}})));
       }},
      {"a relationship of a new type", [&](WriteTx& tx) { return done(tx.create_edge(a, b, fresh, {})); }},
      {"a relationship with a new key",
       [&](WriteTx& tx) {
         return done(tx.create_edge(a, b, "KNOWS", props({{fresh, i(1)}})));
       }},
      {"node properties with a new key",
       [&](WriteTx& tx) {
         return tx.set_node_properties(a, props({{"name", i(5)}, {fresh, i(1)}}));
       }},
      {"relationship properties with a new key",
       [&](WriteTx& tx) {
         return tx.set_edge_properties(e, props({{fresh, i(1)}}));
       }},
      {"a new label on a node", [&](WriteTx& tx) { return tx.add_label(b, fresh); }},
      {"a new key interned", [&](WriteTx& tx) { return done(tx.intern_property_key(fresh)); }},
      {"an index on a new key", [&](WriteTx& tx) { return tx.create_index("i", "Person", fresh); }},
      {"a constraint on a new label",
       [&](WriteTx& tx) { return tx.create_constraint("c", fresh, "name", graph::ConstraintKind::Exists); }},
      {"a relationship index of a new type",
       [&](WriteTx& tx) { return tx.create_edge_index("r", fresh, std::nullopt); }},
  };
  for (const auto& [name, write] : refused) {
    SCOPED_TRACE(name);
    expect_refused(write);
  }

  // Known names take no room, in data or in definitions.
  write([&](WriteTx& tx) {
    const NodeId c = node(tx, {"Person"}, props({{"name", i(3)}, {first_filler, i(4)}}));
    edge(tx, c, a, "KNOWS", props({{"since", i(5)}}));
    ok(tx.add_label(b, "Person"));
    ok(tx.set_edge_properties(e, props({{"name", i(6)}})));
    EXPECT_EQ(tx.intern_property_key("since"), *tx.interner().lookup("since"));
    ok(tx.create_index("by_name", "Person", "name"));
    ok(tx.create_constraint("unique_name", "Person", "name", graph::ConstraintKind::Unique));
    ok(tx.create_edge_index("knows_since", "KNOWS", "since"));
  });
  EXPECT_THAT(live_problems(), IsEmpty());
}

TEST_F(CatalogLimitTest, ANameBroughtTwiceByOneWriteCountsOnce) {
  fill_names(2 * kName16Bytes);
  manager->inspect_store([&](const GraphStore& s) { ASSERT_GE(name_room(s), kName16Bytes); });
  const std::string one = name16("one_", 1);
  const std::vector<std::string_view> labels{one, one};
  write([&](WriteTx& tx) { node(tx, {labels[0], labels[1]}, props({{one, i(1)}})); });
  WriteTx tx = manager->begin_write();
  EXPECT_FALSE(tx.intern_property_key(name16("two_", 2)));
}

// Each definition list has its limit: a full one refuses a definition of its
// own even on known names, and the others still take theirs. Definitions
// with long names fill it.
TEST_F(CatalogLimitTest, AFullDefinitionListRefusesItsOwnDefinitionsOnly) {
  struct List {
    std::string_view name;
    std::string_view prefix;
    std::function<uint64_t(const GraphStore&)> room;
    std::function<StorageResult<void>(GraphStore&, std::string_view name, std::string_view key)> create;
    std::function<StorageResult<void>(WriteTx&, std::string_view name)> create_known;
  };
  const List lists[] = {
      {"node indexes", "index_", node_index_room,
       [](GraphStore& s, std::string_view name, std::string_view key) {
         return s.create_index(name, "Person", key);
       },
       [](WriteTx& tx, std::string_view name) { return tx.create_index(name, "Person", "name"); }},
      {"constraints", "constraint_", constraint_room,
       [](GraphStore& s, std::string_view name, std::string_view key) {
         return s.create_constraint(name, "Nobody", key, graph::ConstraintKind::Unique);
       },
       [](WriteTx& tx, std::string_view name) {
         return tx.create_constraint(name, "Person", "name", graph::ConstraintKind::Exists);
       }},
      {"relationship indexes", "rel_index_", edge_index_room,
       [](GraphStore& s, std::string_view name, std::string_view key) {
         return s.create_edge_index(name, "KNOWS", std::optional<std::string_view>(key));
       },
       [](WriteTx& tx, std::string_view name) { return tx.create_edge_index(name, "KNOWS", "since"); }},
  };
  for (const List& full : lists) {
    SCOPED_TRACE(full.name);
    // Less room than a definition with a 16-byte name and two known
    // names takes.
    make([&](GraphStore& s) {
      fill_to(
          kName16Bytes + 16, [&] { return full.room(s); }, 24,
          [&](int n, size_t length) { ASSERT_TRUE(full.create(s, text(n, length), fmt::format("k{}", n))); });
    });
    for (const List& list : lists) {
      const std::string fresh = name16(list.prefix, 1);
      if (&list == &full) {
        expect_refused([&](WriteTx& tx) { return list.create_known(tx, fresh); });
      } else {
        write([&](WriteTx& tx) { ok(list.create_known(tx, fresh)); });
      }
    }
  }
}

// A definition a transaction drops leaves its room to another in the same
// transaction; a rollback puts the dropped one back, and the list still fits.
TEST_F(CatalogLimitTest, ADroppedDefinitionMakesRoomAtOnce) {
  // Node indexes with long names until fewer than 1,000 bytes are left, the
  // last one of a MiB.
  const std::string big = text(999, size_t{1} << 20);
  make([&](GraphStore& s) {
    fill_to(
        1000, [&] { return node_index_room(s) - (uint64_t{1} << 20) - 24; }, 24,
        [&](int n, size_t length) {
          ASSERT_TRUE(s.create_index(text(n, length), "Person", fmt::format("k{}", n)));
        });
    ASSERT_TRUE(s.create_index(big, "Person", "k999"));
    ASSERT_LT(node_index_room(s), 1000u);
  });
  const std::string other = text(998, 2000);
  expect_refused([&](WriteTx& tx) { return tx.create_index(other, "Person", "k998"); });
  const std::string before = live_state();
  {
    WriteTx tx = manager->begin_write();
    ok(tx.drop_index(big));
    ok(tx.create_index(other, "Person", "k998"));
  }
  EXPECT_EQ(live_state(), before);
  manager->inspect_store(
      [&](const GraphStore& s) { EXPECT_TRUE(storage::check_catalog_fits(storage::catalog_sizes(s))); });
  write([&](WriteTx& tx) {
    ok(tx.drop_index(big));
    ok(tx.create_index(other, "Person", "k998"));
  });
  manager->inspect_store(
      [&](const GraphStore& s) { EXPECT_TRUE(storage::check_catalog_fits(storage::catalog_sizes(s))); });
}

// Bulk creations against single ones with room for one more name: maps
// with the keys of the one before, with others, with none, a new key that
// fits and then one that does not, a repeated or new label, a new type, a
// value that cannot be stored. The same ids, refusal at the same entry, the
// same names and the same store.
TEST_F(CatalogLimitTest, BulkCreationsCheckTheirNamesAsSingleOnes) {
  const std::string fits = name16("fits_", 1);
  const std::string over = name16("over_", 2);
  using Maps = std::vector<PropertyMap>;
  const PropertyValue bad(std::string("\xff"));
  struct Case {
    std::string_view name;
    bool edges;
    std::vector<std::string_view> names;  // the labels, or the type
    Maps maps;
    size_t refused;  // the entry refused
  };
  const Case cases[] = {
      {"nodes whose keys change, then bring one new name too many",
       false,
       {"Person", "Person"},
       {props({{"name", i(1)}}), props({{"name", i(2)}}), props({}), props({{"name", i(3)}, {fits, i(4)}}),
        props({{fits, i(5)}, {"name", i(6)}}), props({{"name", i(7)}}), props({{over, i(8)}}),
        props({{"name", i(9)}})},
       6},
      {"relationships whose keys change, then bring one new name too many",
       true,
       {"KNOWS"},
       {props({{"since", i(1)}}), props({{"since", i(2)}}), props({}), props({{fits, i(3)}}),
        props({{fits, i(4)}}), props({{over, i(5)}}), props({})},
       5},
      {"a new label, then a new key beside it",
       false,
       {fits},
       {props({}), props({}), props({{"name", i(1)}}), props({{over, i(2)}}), props({})},
       3},
      {"a new type, then a value that cannot be stored",
       true,
       {fits},
       {props({{"since", i(1)}}), props({{"since", bad}}), props({{"since", i(2)}})},
       1},
      {"a value that cannot be stored under known keys",
       false,
       {"Person"},
       {props({{"name", i(1)}}), props({{"name", bad}}), props({{"name", i(2)}})},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> ids[2];
    std::string errors[2];
    std::string states[2];
    for (const bool bulk : {false, true}) {
      fill_names(2 * kName16Bytes);
      Maps maps = c.maps;
      {
        WriteTx tx = manager->begin_write();
        StorageResult<void> r;
        if (bulk && c.edges) {
          std::vector<GraphAccess::NewEdge> edges;
          for (PropertyMap& m : maps) edges.push_back({a, b, std::move(m)});
          std::vector<EdgeId> made;
          r = tx.create_edges(c.names.front(), edges, made);
          for (const EdgeId id : made) ids[bulk].push_back(id.value);
        } else if (bulk) {
          std::vector<NodeId> made;
          r = tx.create_nodes(c.names, maps, made);
          for (const NodeId id : made) ids[bulk].push_back(id.value);
        } else {
          for (PropertyMap& m : maps) {
            if (c.edges) {
              const StorageResult<EdgeId> id = tx.create_edge(a, b, c.names.front(), std::move(m));
              r = done(id);
              if (id) ids[bulk].push_back(id->value);
            } else {
              const StorageResult<NodeId> id = tx.create_node(c.names, std::move(m));
              r = done(id);
              if (id) ids[bulk].push_back(id->value);
            }
            if (!r) break;
          }
        }
        errors[bulk] = r ? "" : r.error().message();
        tx.commit();
      }
      states[bulk] = whole_state();
      manager->inspect_store([&](const GraphStore& s) {
        s.interner().for_each([&](uint32_t id, std::string_view name) {
          if (name.size() == 16) states[bulk] += fmt::format("name {} {}\n", id, name);
        });
        EXPECT_THAT(graph::check_invariants(s), IsEmpty());
      });
    }
    EXPECT_EQ(ids[0].size(), c.refused);
    EXPECT_NE(errors[0], "");
    EXPECT_EQ(ids[1], ids[0]);
    EXPECT_EQ(errors[1], errors[0]);
    EXPECT_EQ(states[1], states[0]);
  }
}

}  // namespace
}  // namespace core::tx::tests::catalog_limit_test

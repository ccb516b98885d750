// A store never holds more names and definitions than the catalog page of its
// file takes: the figures it refuses by are those of the records a save
// writes, a store at the limit saves and loads, and a file whose catalog fits
// only compressed keeps loading and saving.

#include <fmt/format.h>

#include "core/graph/rebuild.h"
#include "core/storage/catalog_budget.h"
#include "core/storage/persist_snapshot.h"
#include "core/storage/record.h"
#include "core/storage/tests/database_fixture.h"
#include "core/tests/log_capture.h"
#include "core/tx/tx_manager.h"
#include "core/tx/write_tx.h"

namespace core::storage {
namespace {

using graph::GraphStore;
using testing::DatabaseFixture;
using ::testing::IsEmpty;
using testing::random_graph;
using testing::store_differences;

// The uncompressed lengths of the catalog records of a save of `g`.
CatalogSizes written_sizes(const GraphStore& g) {
  const PersistSnapshot s = PersistSnapshot::build(g);
  return CatalogSizes{
      .root = raw_record_size(CatalogRoot::archive(s.names, s.next_node_id, s.next_edge_id)->size()),
      .node_indexes = raw_record_size(IndexDefs::archive(s.node_index_defs)->size()),
      .stats = raw_record_size(0),
      .constraints = raw_record_size(ConstraintDefs::archive(s.constraint_defs)->size()),
      .edge_indexes = raw_record_size(IndexDefs::archive(s.edge_index_defs)->size()),
  };
}

void expect_same_sizes(const GraphStore& g) {
  const CatalogSizes figured = catalog_sizes(g);
  const CatalogSizes written = written_sizes(g);
  EXPECT_EQ(figured.root, written.root);
  EXPECT_EQ(figured.node_indexes, written.node_indexes);
  EXPECT_EQ(figured.stats, written.stats);
  EXPECT_EQ(figured.constraints, written.constraints);
  EXPECT_EQ(figured.edge_indexes, written.edge_indexes);
}

bool refused_as_too_large(const StorageResult<uint32_t>& r) {
  return !r && r.error().is<StorageError::RecordTooLarge>();
}

TEST(CatalogFigures, AreTheLengthsOfTheRecordsASaveWrites) {
  GraphStore g = random_graph(5, 50, 50);
  expect_same_sizes(g);
  // Names inline, out of line, and out of line for their bytes alone.
  for (const std::string_view name : {"k", "a longer key name", "\x80y", "ab\xFF", "nine byte"})
    ASSERT_TRUE(g.intern_property_key(name));
  ASSERT_TRUE(g.create_index("an index with a long name", "a-label-longer-than-eight", "nine byte"));
  ASSERT_TRUE(g.create_constraint("c", "Person", "\x80y", graph::ConstraintKind::Unique));
  ASSERT_TRUE(g.create_edge_index("typed", "ACTED_IN", "a longer key name"));
  expect_same_sizes(g);
  ASSERT_TRUE(g.drop_index("person_name"));
  ASSERT_TRUE(g.drop_edge_index("lives_in"));
  expect_same_sizes(g);
}

TEST_F(DatabaseFixture, AStoreWithAFullCatalogIsSavedAndLoaded) {
  GraphStore g = random_graph(2, 100, 100);
  int n = 0;
  while (n < 5000 && g.intern_property_key(fmt::format("property key number {}", n))) ++n;
  EXPECT_GT(n, 300);
  EXPECT_TRUE(refused_as_too_large(g.intern_property_key(fmt::format("property key number {}", n))));
  EXPECT_TRUE(check_catalog_fits(catalog_sizes(g)));
  save(g);
  GraphStore loaded = reload();
  EXPECT_THAT(store_differences(g, loaded), IsEmpty());

  EXPECT_TRUE(refused_as_too_large(loaded.intern_property_key(fmt::format("property key number {}", n))));
  const std::vector<std::string_view> person{"Person"};
  ASSERT_TRUE(loaded.create_node(person, PropertyMap({{"property key number 7", PropertyValue(int64_t{1})}})));
  save(loaded);
  EXPECT_THAT(store_differences(loaded, reload()), IsEmpty());
}

// A file from before names were counted: its names and definitions fit the
// page only compressed. It loads whole, takes writes of known names, refuses
// new ones, saves, and a rollback still puts back a definition it dropped.
TEST_F(DatabaseFixture, ACatalogThatFitsOnlyCompressedKeepsLoadingAndSaving) {
  graph::RebuildInput in;
  for (int i = 0; i < 1500; ++i) in.names.push_back(fmt::format("property_key_{:05}", i));
  in.names.push_back("Person");
  for (int i = 0; i < 40; ++i)
    in.schema.node_indexes.push_back({fmt::format("index_on_property_key_{:05}", i), "Person", in.names[i]});
  in.schema.constraints.push_back({"unique_key", "Person", in.names[1000], graph::ConstraintKind::Unique});
  GraphStore g = GraphStore::rebuild_derived(std::move(in));
  ASSERT_EQ(g.node_indexes()->size(), 40u);
  ASSERT_FALSE(check_catalog_fits(catalog_sizes(g))) << "the uncompressed catalog must be too large";
  save(g);

  GraphStore loaded = reload();
  EXPECT_THAT(store_differences(g, loaded), IsEmpty());
  EXPECT_TRUE(refused_as_too_large(loaded.intern_property_key("a new key")));
  const std::vector<std::string_view> person{"Person"};
  ASSERT_TRUE(loaded.create_node(person, PropertyMap({{"property_key_00003", PropertyValue(int64_t{1})}})));

  auto manager = std::make_shared<tx::TxManager>(std::move(loaded));
  {
    tx::WriteTx tx = manager->begin_write();
    ASSERT_TRUE(tx.drop_index("index_on_property_key_00000"));
  }
  manager->inspect_store([&](const GraphStore& s) {
    EXPECT_EQ(s.node_indexes()->size(), 40u);
    save(s);
  });
  EXPECT_EQ(reload().node_indexes()->size(), 40u);
}

// Statistics too large for the room the names and definitions leave keep
// what fits: histograms go first, from the last property on, then the last
// property entries. What went is logged.
TEST_F(DatabaseFixture, StatisticsThatDoNotFitAreSavedInPart) {
  struct Case {
    int keys;
    bool properties_cut;
  };
  for (const Case c : {Case{120, false}, Case{1500, true}}) {
    SCOPED_TRACE(c.keys);
    GraphStore g;
    const std::vector<std::string_view> labels{"L"};
    for (int n = 0; n < 40; ++n) {
      PropertyMap p;
      for (int k = 0; k < c.keys; ++k) p.set(fmt::format("k{}", k), int64_t{n * 7919 % 1000 + k});
      ASSERT_TRUE(g.create_node(labels, std::move(p)));
    }
    ASSERT_TRUE(g.create_edge(NodeId{0}, NodeId{1}, "T", {}));
    g.analyze_statistics({});
    const graph::GraphStats& full = *g.statistics();
    ASSERT_EQ(full.properties.size(), static_cast<size_t>(c.keys));

    core::testing_support::LogCapture log;
    save(g);
    const GraphStore loaded = reload();
    ASSERT_NE(loaded.statistics(), nullptr);
    const graph::GraphStats& kept = *loaded.statistics();
    EXPECT_EQ(kept.total_nodes, full.total_nodes);
    EXPECT_EQ(kept.labels, full.labels);
    EXPECT_EQ(kept.edge_types, full.edge_types);
    EXPECT_EQ(kept.properties.size() < full.properties.size(), c.properties_cut);
    EXPECT_GT(kept.properties.size(), 0u);
    // Kept entries keep their figures; of the histograms, those of the
    // first entries in name order stay.
    const auto first_gone = std::find_if(kept.properties.begin(), kept.properties.end(),
                                         [](const auto& p) { return !p.second.histogram; });
    EXPECT_EQ(first_gone == kept.properties.begin(), c.properties_cut);
    for (auto it = kept.properties.begin(); it != kept.properties.end(); ++it) {
      graph::PropertyStats expected = full.properties.at(it->first);
      if (std::distance(kept.properties.begin(), it) >= std::distance(kept.properties.begin(), first_gone))
        expected.histogram.reset();
      EXPECT_EQ(it->second, expected) << it->first;
    }
    EXPECT_THAT(log.lines_starting("warning saving data/movies.skdb: the catalog page has no room for "),
                ::testing::SizeIs(1));
  }
}

}  // namespace
}  // namespace core::storage

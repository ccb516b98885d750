// A store never holds more names and definitions than the catalog of its
// file takes: the figures it refuses by are those of the records a save
// writes, a store at the limit saves and loads, a file whose catalog filled
// its page takes new names again, and statistics keep what fits.

#include <fmt/format.h>

#include "core/graph/rebuild.h"
#include "core/storage/catalog_budget.h"
#include "core/storage/file_header.h"
#include "core/storage/format.h"
#include "core/storage/persist_snapshot.h"
#include "core/storage/record.h"
#include "core/storage/tests/database_fixture.h"
#include "core/tests/log_capture.h"
#include "core/tx/tx_manager.h"
#include "core/tx/write_tx.h"

namespace core::storage::tests::catalog_save_test {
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

// Names until fewer than 40 bytes of their record are left: a few names of a
// MiB, then one of about the length that leaves that (a name costs its
// length, 8 bytes and up to 10 of alignment).
void fill_names(GraphStore& g) {
  for (int n = 0;; ++n) {
    ASSERT_LT(n, 100);
    const uint64_t room = kMaxCatalogRecordSize - catalog_sizes(g).root;
    if (room < 40) return;
    std::string name = fmt::format("filler {:04} ", n);
    name.resize(std::clamp<uint64_t>(room - 20, 16, uint64_t{1} << 20), '.');
    ASSERT_TRUE(g.intern_property_key(name));
  }
}
constexpr std::string_view kKeyOf40Bytes = "a new key that takes forty bytes, i.e. 4";

TEST_F(DatabaseFixture, AStoreWithAFullCatalogIsSavedAndLoaded) {
  GraphStore g = random_graph(2, 100, 100);
  fill_names(g);
  EXPECT_TRUE(refused_as_too_large(g.intern_property_key(kKeyOf40Bytes)));
  EXPECT_TRUE(check_catalog_fits(catalog_sizes(g)));
  save(g);
  GraphStore loaded = reload();
  EXPECT_THAT(store_differences(g, loaded), IsEmpty());

  EXPECT_TRUE(refused_as_too_large(loaded.intern_property_key(kKeyOf40Bytes)));
  const std::vector<std::string_view> person{"Person"};
  ASSERT_TRUE(loaded.create_node(person, PropertyMap({{"age", PropertyValue(int64_t{1})}})));
  save(loaded);
  EXPECT_THAT(store_differences(loaded, reload()), IsEmpty());
}

// A file from when the catalog had to fit its page, by then full (its names
// and definitions fit only compressed, and no new name was taken): it loads
// whole and takes new names, indexes and constraints again.
TEST_F(DatabaseFixture, ACatalogThatFilledItsPageTakesNewNamesAgain) {
  graph::RebuildInput in;
  for (int i = 0; i < 1500; ++i) in.names.push_back(fmt::format("property_key_{:05}", i));
  in.names.push_back("Person");
  for (int i = 0; i < 40; ++i)
    in.schema.node_indexes.push_back({fmt::format("index_on_property_key_{:05}", i), "Person", in.names[i]});
  in.schema.constraints.push_back({"unique_key", "Person", in.names[1000], graph::ConstraintKind::Unique});
  GraphStore g = GraphStore::rebuild_derived(std::move(in));
  ASSERT_EQ(g.node_indexes()->size(), 40u);
  ASSERT_GT(catalog_sizes(g).root + catalog_sizes(g).node_indexes, kMaxRecordSize);
  save(g);
  ASSERT_EQ(FileHeader::parse(fs.contents(path))->page_count, 1u) << "the catalog fits its page compressed";

  GraphStore loaded = reload();
  EXPECT_THAT(store_differences(g, loaded), IsEmpty());
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(loaded.intern_property_key(fmt::format("a new key {:05}", i)));
  const std::vector<std::string_view> labels{"A new label"};
  ASSERT_TRUE(loaded.create_node(labels, PropertyMap({{"property_key_00003", PropertyValue(int64_t{1})}})));
  ASSERT_TRUE(loaded.create_index("one more index", "A new label", "a new key 00001"));
  ASSERT_TRUE(loaded.create_constraint("one more constraint", "A new label", "a new key 00002",
                                       graph::ConstraintKind::Unique));

  auto manager = std::make_shared<tx::TxManager>(std::move(loaded));
  {
    tx::WriteTx tx = manager->begin_write();
    ASSERT_TRUE(tx.drop_index("index_on_property_key_00000"));
  }
  manager->inspect_store([&](const GraphStore& s) {
    EXPECT_EQ(s.node_indexes()->size(), 41u);
    save(s);
    EXPECT_THAT(store_differences(s, reload()), IsEmpty());
  });
}

// Statistics too large for their record keep what fits: histograms go first,
// from the last property on, then the last property entries. What went is
// logged. Entries with long keys and full histograms make them that large.
TEST_F(DatabaseFixture, StatisticsThatDoNotFitAreSavedInPart) {
  struct Case {
    int entries;
    bool properties_cut;
  };
  for (const Case c : {Case{7000, false}, Case{9000, true}}) {
    SCOPED_TRACE(c.entries);
    GraphStore g;
    ASSERT_TRUE(g.create_node(std::vector<std::string_view>{"L"}, {}));
    graph::GraphStats full;
    full.total_nodes = 1;
    full.labels["L"] = {.node_count = 1, .avg_degree = 0.5};
    full.edge_types["T"] = {.count = 3, .distinct_sources = 2, .distinct_targets = 1};
    for (int k = 0; k < c.entries; ++k) {
      std::string key = fmt::format("L.k{:05}", k);
      key.resize(2000, '_');
      graph::Histogram h{.bounds = {}, .depth = 2.5, .distinct = graph::GraphStats::kMaxBounds};
      for (int64_t b = 0; b < static_cast<int64_t>(graph::GraphStats::kMaxBounds); ++b)
        h.bounds.emplace_back(b * 10 + k);
      full.properties[key] = {.histogram = h,
                              .min = graph::IndexKey(int64_t{k}),
                              .max = graph::IndexKey(int64_t{k + 1000}),
                              .non_null = 40,
                              .distinct = 40};
    }
    g.set_statistics(std::make_shared<const graph::GraphStats>(full));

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
    EXPECT_NE(first_gone, kept.properties.end());
    for (auto it = kept.properties.begin(); it != kept.properties.end(); ++it) {
      graph::PropertyStats expected = full.properties.at(it->first);
      if (std::distance(kept.properties.begin(), it) >= std::distance(kept.properties.begin(), first_gone))
        expected.histogram.reset();
      ASSERT_EQ(it->second, expected) << it->first;
    }
    EXPECT_THAT(log.lines_starting("warning saving data/movies.skdb: the catalog has no room for "),
                ::testing::SizeIs(1));
  }
}

}  // namespace
}  // namespace core::storage::tests::catalog_save_test

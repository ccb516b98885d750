#include "core/storage/database.h"

#include <functional>

#include "core/storage/page.h"
#include "core/storage/tests/database_fixture.h"
#include "core/storage/wal.h"

namespace core::storage::tests::database_test {
namespace {

using graph::GraphStore;
using testing::crash_images;
using testing::DatabaseFixture;
using ::testing::IsEmpty;
using testing::open_image;
using testing::random_graph;
using testing::store_differences;

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The temporary files of `path` present in its directory.
std::vector<std::string> temp_files(MemoryFileSystem& fs, const std::string& path) {
  const std::string temp = Database::temp_path(path);
  const std::string prefix = temp.substr(temp.rfind('/') + 1);
  const auto listing = fs.list_directory(parent_directory(path));
  std::vector<std::string> out;
  for (const std::string& name : listing->names)
    if (name == prefix || name.starts_with(prefix + ".")) out.push_back(name);
  return out;
}

// Commits a log of P that rewrites its page 0 and header as they are, as a
// checkpoint does that could not write the pages in place.
void commit_log_of(MemoryFileSystem& fs, const std::string& path) {
  const std::vector<uint8_t> file = fs.contents(path);
  Wal wal = *Wal::create(fs, wal_path(path), 99);
  ASSERT_TRUE(wal.write_page_entry(0, ConstPageBytes(file.data() + kHeaderSize, kPageSize)));
  ASSERT_TRUE(wal.write_header_entry(std::span<const uint8_t, kHeaderSize>(file.data(), kHeaderSize)));
  ASSERT_TRUE(std::move(wal).commit());
  fs.sync_all();
}

TEST_F(DatabaseFixture, RandomGraphsSurviveSaveAndLoad) {
  for (const uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    const GraphStore g = random_graph(seed);
    ASSERT_THAT(graph::check_invariants(g), IsEmpty());
    ASSERT_EQ(g.constraints()->list().size(), 2u);
    ASSERT_EQ(g.statistics() != nullptr, seed % 2 == 1);
    save(g);
    const GraphStore loaded = reload();
    EXPECT_THAT(store_differences(g, loaded), IsEmpty());
    EXPECT_TRUE(loaded.dirty_nodes().empty() && loaded.dirty_edges().empty() && !loaded.schema_dirty());
  }
}

TEST_F(DatabaseFixture, TheLargestIdsSurviveSaveAndLoad) {
  GraphStore g(GraphStore::kIdLimit - 2, GraphStore::kIdLimit - 2);
  const NodeId low = *g.create_node({}, PropertyMap());
  const NodeId last = *g.create_node({}, PropertyMap());
  const PropertyMap k(std::vector<PropertyMap::Entry>{{"k", PropertyValue(int64_t{1})}});
  ASSERT_TRUE(g.create_edge(last, low, "T", k));
  ASSERT_TRUE(g.create_edge(low, last, "U", PropertyMap()));
  save(g);
  const GraphStore loaded = reload();
  EXPECT_THAT(store_differences(g, loaded), IsEmpty());
  EXPECT_EQ(loaded.get_edge(EdgeId{GraphStore::kIdLimit - 2}).value()->source, last);
}

TEST_F(DatabaseFixture, LoadingTwiceGivesEqualStoresAndLocations) {
  save(random_graph(7));
  auto a = open();
  ASSERT_TRUE(a);
  GraphStore first = a->store().clone();
  const auto node_locations = a->node_locations();
  const auto edge_locations = a->edge_locations();
  auto b = open();
  ASSERT_TRUE(b);
  EXPECT_THAT(store_differences(first, b->store()), IsEmpty());
  EXPECT_EQ(node_locations, b->node_locations());
  EXPECT_EQ(edge_locations, b->edge_locations());
}

TEST_F(DatabaseFixture, CreatingAnEmptyGraphWritesOnlyTheCatalog) {
  fs.put(wal_path(path), bytes("an old log"));
  save(GraphStore());
  const std::vector<uint8_t> file = fs.contents(path);
  const FileHeader header = *FileHeader::parse(file);
  EXPECT_EQ(header.page_count, 1u);
  EXPECT_EQ(header.catalog_page_id, 0u);
  EXPECT_EQ(header.aux_page_id, 0u);
  EXPECT_FALSE(fs.exists(Database::lock_path(path)));
  EXPECT_FALSE(fs.exists(Database::temp_path(path)));
  EXPECT_FALSE(fs.exists(wal_path(path)));
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->store().node_count(), 0u);
  EXPECT_TRUE(db->aux_blob().empty());
}

TEST_F(DatabaseFixture, TheBlobGoesOnThePageAfterTheCatalog) {
  const std::vector<uint8_t> blob = bytes("users and their roles");
  save(random_graph(3, 200, 300), blob);
  const FileHeader header = *FileHeader::parse(fs.contents(path));
  EXPECT_EQ(header.aux_page_id, header.catalog_page_id + 1);
  EXPECT_EQ(header.page_count, header.aux_page_id + 1);
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->aux_blob(), blob);
  const Database::Parts parts = Database::into_parts(std::move(*db));
  EXPECT_EQ(parts.aux_blob, blob);
  EXPECT_EQ(parts.path, path);
}

TEST_F(DatabaseFixture, PathNames) {
  EXPECT_EQ(Database::lock_path("data/movies.skdb"), "data/movies.skdb.lock");
  EXPECT_EQ(Database::lock_path("data/movies"), "data/movies.skdb.lock");
  EXPECT_EQ(Database::temp_path("data/movies.skdb"), "data/movies.skdb.tmp");
  EXPECT_EQ(Database::lock_path("a.b/c"), "a.b/c.skdb.lock");
  EXPECT_EQ(wal_path(Database::temp_path("m.skdb")), "m.skdb.tmp.wal");
  const std::string a = Database::unique_temp_path("data/movies.skdb");
  EXPECT_THAT(a, ::testing::MatchesRegex("data/movies\\.skdb\\.tmp\\.[0-9a-f]{16}"));
  EXPECT_EQ(a.size(), Database::temp_path("data/movies.skdb").size() + Database::kTempSuffixBytes);
  EXPECT_NE(a, Database::unique_temp_path("data/movies.skdb"));
}

// A failed create leaves the old file as it was, whichever write fails; a
// crash at any moment leaves the old graph or the new one, never a mix.
TEST_F(DatabaseFixture, CreateKeepsOrReplacesTheFileWhole) {
  const GraphStore old_graph = random_graph(11, 300, 500);
  const GraphStore new_graph = random_graph(12, 300, 500);
  save(old_graph);
  fs.sync_all();
  const std::vector<uint8_t> old_file = fs.contents(path);
  for (uint64_t n = 0;; ++n) {
    fs.fail_at(fs.operation_count() + n);
    const auto r = Database::create(fs, path, new_graph, {});
    fs.clear_faults();
    if (r) break;
    // Only the sync of the directory after the rename can fail once the
    // new file is in place.
    if (fs.contents(path) != old_file) {
      EXPECT_THAT(store_differences(new_graph, reload()), IsEmpty()) << "failure at write " << n;
    }
  }
  EXPECT_THAT(store_differences(new_graph, reload()), IsEmpty());

  save(old_graph);
  fs.sync_all();
  // A committed log that an interrupted checkpoint of the old file left:
  // replayed into the new file it would bring old pages into it.
  commit_log_of(fs, path);
  const auto images = crash_images(fs, [&] { ASSERT_TRUE(Database::create(fs, path, new_graph, {})); });
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(i);
    auto opened = open_image(*images[i], path);
    ASSERT_TRUE(std::holds_alternative<GraphStore>(opened)) << std::get<std::string>(opened);
    const GraphStore& g = std::get<GraphStore>(opened);
    const bool is_old = store_differences(old_graph, g).empty();
    const bool is_new = store_differences(new_graph, g).empty();
    EXPECT_TRUE(is_old || is_new);
  }
}

// Whichever single write, truncation or sync of a create fails, the create
// fails, leaves no temporary file, and the path opens to the old graph or the
// new one. The old file's committed log is among them: a failed replay of it
// keeps the log, which the next open applies.
TEST_F(DatabaseFixture, EveryFailedStepFailsTheCreateAndCleansUp) {
  const GraphStore old_graph = random_graph(13, 80, 120);
  const GraphStore new_graph = random_graph(14, 80, 120);
  for (uint64_t n = 0;; ++n) {
    SCOPED_TRACE(n);
    save(old_graph);
    commit_log_of(fs, path);
    const uint64_t start = fs.operation_count();
    fs.fail_at(start + n, /*sticky=*/false);
    const auto r = Database::create(fs, path, new_graph, {});
    fs.clear_faults();
    const bool reached = fs.operation_count() > start + n;
    EXPECT_EQ(r.has_value(), !reached);
    EXPECT_THAT(temp_files(fs, path), IsEmpty());
    const GraphStore loaded = reload();
    EXPECT_TRUE(store_differences(old_graph, loaded).empty() || store_differences(new_graph, loaded).empty());
    if (!reached) break;
  }
}

TEST_F(DatabaseFixture, OpenFiles) {
  // No file is needed for a length of 0, and no lock file is left.
  auto files = Database::open_files(fs, path, 0);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->data_file, nullptr);
  EXPECT_FALSE(fs.exists(Database::lock_path(path)));

  // Left-overs of interrupted writes go, of every write and of the time
  // when writes shared one name; names that only start like them stay (a
  // database may be named so). A missing file fails.
  const std::string temp = Database::temp_path(path);
  const std::vector<std::string> left_over = {temp, wal_path(temp), temp + ".0123456789abcdef",
                                              wal_path(temp + ".fedcba9876543210")};
  const std::vector<std::string> kept = {temp + ".notes.skdb", temp + ".0123456789abcdef0.skdb",
                                         temp + ".0123456789ABCDEF", "data/other.skdb.tmp"};
  for (const auto& name : left_over) fs.put(name, bytes("half a file"));
  for (const auto& name : kept) fs.put(name, bytes("not ours"));
  fs.put(wal_path(path), bytes("stale"));
  const auto missing = Database::open_files(fs, path, 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<StorageError::Io>());
  for (const auto& name : left_over) EXPECT_FALSE(fs.exists(name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs.exists(name)) << name;
  EXPECT_FALSE(fs.exists(wal_path(path)));
}

TEST_F(DatabaseFixture, IntoPartsNeverWrites) {
  const GraphStore g = random_graph(5, 200, 400);
  save(g);
  const std::vector<uint8_t> file = fs.contents(path);
  auto db = open();
  ASSERT_TRUE(db);
  // The lock is held while the file is read, not while it is open.
  EXPECT_FALSE(fs.exists(Database::lock_path(path)));
  const uint64_t writes = fs.operation_count();
  Database::Parts parts = Database::into_parts(std::move(*db));
  EXPECT_EQ(fs.operation_count(), writes);
  EXPECT_EQ(fs.contents(path), file);
  EXPECT_FALSE(fs.exists(Database::lock_path(path)));
  EXPECT_THAT(store_differences(g, parts.store), IsEmpty());
}

TEST_F(DatabaseFixture, DroppingWithoutChangesWritesNothing) {
  save(random_graph(5, 100, 100));
  const std::vector<uint8_t> file = fs.contents(path);
  {
    auto db = open();
    ASSERT_TRUE(db);
    const uint64_t writes = fs.operation_count();
    auto none = db->checkpoint();
    ASSERT_TRUE(none);
    EXPECT_EQ(fs.operation_count(), writes);
  }
  EXPECT_EQ(fs.contents(path), file);
  EXPECT_FALSE(fs.exists(Database::lock_path(path)));
}

// The record-by-record checkpoint of a dropped database, over rounds of
// random changes: each reload holds what the store held.
TEST_F(DatabaseFixture, DroppedDatabasesCheckpointTheirChanges) {
  save(random_graph(21, 400, 800));
  std::mt19937_64 rng(5);
  GraphStore expected;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    {
      auto db = open();
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->pages().has_value());
      GraphStore& g = db->store();
      const std::vector<NodeId> nodes = g.all_node_ids();
      for (int i = 0; i < 40 && !nodes.empty(); ++i) {
        const NodeId n = nodes[rng() % nodes.size()];
        switch (rng() % 5) {
          case 0:
            static_cast<void>(g.detach_delete_node(n));
            break;
          case 1:
            static_cast<void>(
                g.set_node_properties(n, testing::one_property("round", static_cast<int64_t>(round))));
            break;
          case 2:
            static_cast<void>(g.create_edge(n, nodes[rng() % nodes.size()], "NEW", PropertyMap()));
            break;
          case 3:
            static_cast<void>(g.create_node(std::vector<std::string_view>{"Fresh"}, PropertyMap()));
            break;
          default:
            static_cast<void>(g.add_label(n, "Touched"));
            break;
        }
      }
      if (round == 2) static_cast<void>(g.create_index("fresh_round", "Fresh", "round"));
      if (round == 4) static_cast<void>(g.drop_index("person_name"));
      expected = g.clone();
    }
    const GraphStore loaded = reload();
    EXPECT_THAT(store_differences(expected, loaded), IsEmpty());
    EXPECT_FALSE(fs.exists(wal_path(path)));
  }
}

TEST_F(DatabaseFixture, AChangedNodeMovesToANewSlot) {
  GraphStore g;
  NodeId a = *g.create_node(std::vector<std::string_view>{"A"}, testing::one_property("k", 1));
  NodeId b = *g.create_node(std::vector<std::string_view>{"A"}, PropertyMap());
  ASSERT_TRUE(g.create_node(std::vector<std::string_view>{"A"}, PropertyMap()));
  save(g);
  auto db = open();
  ASSERT_TRUE(db);
  const RecordLocation before = db->node_locations().at(a);
  ASSERT_TRUE(db->store().set_node_properties(a, testing::one_property("k", 2)));
  // Changed, then deleted: only the deletion reaches the file.
  ASSERT_TRUE(db->store().set_node_properties(b, testing::one_property("k", 3)));
  ASSERT_TRUE(db->store().delete_node(b));
  ASSERT_TRUE(db->checkpoint());
  const RecordLocation after = db->node_locations().at(a);
  EXPECT_EQ(after, (RecordLocation{before.page, 3}));
  EXPECT_FALSE(db->node_locations().contains(b));
  const ConstPageBytes page = *db->pages()->page(before.page);
  EXPECT_TRUE(Page::slot(page, before.slot).error().is<StorageError::SlotTombstoned>());
  db->set_closed(true);
  const GraphStore loaded = reload();
  EXPECT_EQ(loaded.node_property(a, "k").value(), PropertyValue(2));
  EXPECT_FALSE(loaded.has_node(b));
}

TEST_F(DatabaseFixture, AnEmptiedPageIsFreedAndReused) {
  GraphStore g;
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(g.create_node(std::vector<std::string_view>{"N"}, PropertyMap()));
  save(g);
  auto db = open();
  ASSERT_TRUE(db);
  const uint64_t first = db->node_locations().at(NodeId{0}).page;
  for (const auto& [id, at] : db->node_locations())
    if (at.page == first) {
      ASSERT_TRUE(db->store().delete_node(id));
    }
  ASSERT_TRUE(db->checkpoint());
  EXPECT_EQ(Page::kind(*db->pages()->page(first)), PageKind::Free);
  EXPECT_THAT(db->pages()->free_pages(), ::testing::Contains(first));
  const size_t pages = db->pages()->page_total();
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(db->store().create_node(std::vector<std::string_view>{"M"}, PropertyMap()));
  ASSERT_TRUE(db->checkpoint());
  EXPECT_EQ(Page::kind(*db->pages()->page(first)), PageKind::Node);
  EXPECT_LE(db->pages()->page_total(), pages + 2);
  GraphStore expected = db->store().clone();
  db->set_closed(true);
  EXPECT_THAT(store_differences(expected, reload()), IsEmpty());
}

// A checkpoint that fails leaves the file as the last good write made it;
// the next one rewrites the whole file.
TEST_F(DatabaseFixture, AFailedCheckpointIsFollowedByAFullRewrite) {
  save(random_graph(31, 300, 600));
  for (uint64_t n = 0;; ++n) {
    fs.sync_all();
    const std::vector<uint8_t> file = fs.contents(path);
    auto db = open();
    ASSERT_TRUE(db);
    const NodeId added = *db->store().create_node(std::vector<std::string_view>{"Late"}, PropertyMap());
    fs.fail_at(fs.operation_count() + n);
    const auto r = db->checkpoint();
    fs.clear_faults();
    if (r) {
      db->set_closed(true);
      EXPECT_TRUE(reload().has_node(added));
      break;
    }
    EXPECT_FALSE(db->pages().has_value());
    // The failed write is either not in the file or held by its log.
    {
      auto image = fs.crash_image(MemoryFileSystem::Crash::Everything);
      EXPECT_TRUE(std::holds_alternative<GraphStore>(open_image(*image, path)));
    }
    ASSERT_TRUE(db->store().create_node(std::vector<std::string_view>{"Later"}, PropertyMap()));
    const GraphStore expected = db->store().clone();
    ASSERT_TRUE(db->checkpoint());
    ASSERT_TRUE(db->pages().has_value());
    db->set_closed(true);
    EXPECT_THAT(store_differences(expected, reload()), IsEmpty());
    save(random_graph(31, 300, 600));
  }
}

// The changes a failed checkpoint took stay unsaved changes: with nothing
// written after it, the drop still writes them (by a full rewrite).
TEST_F(DatabaseFixture, TheDropAfterAFailedCheckpointKeepsItsChanges) {
  for (uint64_t n = 0;; ++n) {
    save(random_graph(32, 100, 200));
    NodeId added;
    bool failed = false;
    {
      auto db = open();
      ASSERT_TRUE(db);
      added = *db->store().create_node(std::vector<std::string_view>{"Late"}, PropertyMap());
      fs.fail_at(fs.operation_count() + n);
      failed = !db->checkpoint();
      fs.clear_faults();
    }
    EXPECT_TRUE(reload().has_node(added)) << "write " << n << " failed";
    if (!failed) break;
  }
}

// A drop whose checkpoint fails is logged and goes on: the lock file goes,
// and the file still opens as it was.
TEST_F(DatabaseFixture, ADropWhoseCheckpointFailsStillEnds) {
  const GraphStore g = random_graph(8, 100, 100);
  save(g);
  {
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->store().create_node(std::vector<std::string_view>{"Lost"}, PropertyMap()));
    fs.fail_at(fs.operation_count());
  }
  fs.clear_faults();
  EXPECT_FALSE(fs.exists(Database::lock_path(path)));
  EXPECT_THAT(store_differences(g, reload()), IsEmpty());
}

TEST_F(DatabaseFixture, ANewDatabaseIsWrittenWholeByItsFirstCheckpoint) {
  auto files = Database::open_files(fs, path, 0);
  ASSERT_TRUE(files);
  auto db = Database::load(fs, path, {}, std::move(*files));
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->pages().has_value());
  ASSERT_TRUE(db->store().create_node(std::vector<std::string_view>{"First"}, testing::one_property("x", 1)));
  const GraphStore expected = db->store().clone();
  // Dropping writes the file.
  { Database dropped = std::move(*db); }
  EXPECT_THAT(store_differences(expected, reload()), IsEmpty());
}

TEST_F(DatabaseFixture, ACrashDuringACheckpointLeavesTheOldOrTheNewGraph) {
  save(random_graph(41, 300, 600));
  fs.sync_all();
  const GraphStore before = reload();
  auto db = open();
  ASSERT_TRUE(db);
  for (const NodeId n : db->store().all_node_ids())
    if (n.value % 3 == 0) {
      ASSERT_TRUE(db->store().detach_delete_node(n));
    }
  ASSERT_TRUE(db->store().create_node(std::vector<std::string_view>{"After"}, PropertyMap()));
  const GraphStore after = db->store().clone();
  const auto images = crash_images(fs, [&] { ASSERT_TRUE(db->checkpoint()); });
  db->set_closed(true);
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(i);
    auto opened = open_image(*images[i], path);
    ASSERT_TRUE(std::holds_alternative<GraphStore>(opened)) << std::get<std::string>(opened);
    const GraphStore& g = std::get<GraphStore>(opened);
    EXPECT_TRUE(store_differences(before, g).empty() || store_differences(after, g).empty());
  }
}

}  // namespace
}  // namespace core::storage::tests::database_test

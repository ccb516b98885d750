#include "server/registry/database_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/memory_accounting.h"
#include "core/platform/memory.h"
#include "core/storage/database.h"
#include "core/storage/memory_file_system.h"
#include "core/storage/wal.h"
#include "cypher/frame/memory_budget.h"
#include "server/heap_pages.h"
#include "server/tests/log_lines.h"

namespace server::registry::tests::database_registry_test {
namespace {

using core::graph::GraphStore;
using core::storage::Database;
using core::storage::MemoryFileSystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

void add_node(DatabaseEntry& entry) {
  core::tx::WriteTx tx = entry.tx_manager->begin_write();
  ASSERT_TRUE(tx.create_node(std::vector<std::string_view>{"Added"}, {}));
  tx.commit();
  entry.dirty = true;
}

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    core::set_memory_limit(0);
    core::set_memory_probe(nullptr);
  }

  void database(const std::string& file, int nodes) {
    GraphStore g;
    for (int i = 0; i < nodes; ++i) ASSERT_TRUE(g.create_node(std::vector<std::string_view>{"N"}, {}));
    ASSERT_TRUE(Database::create(fs, "data/" + file, g, {}));
  }

  std::unique_ptr<DatabaseRegistry> load(std::string default_name = "movies") {
    auto r = DatabaseRegistry::load_data_dir(fs, "data", std::move(default_name), std::nullopt);
    EXPECT_TRUE(r);
    return r ? std::move(*r) : nullptr;
  }

  // The graph stored in a file, read back.
  GraphStore stored(const std::string& path) {
    auto opened = Database::read_for_load(fs, path);
    EXPECT_TRUE(opened);
    auto db = Database::load(fs, path, std::move(opened->data), std::move(opened->files));
    EXPECT_TRUE(db);
    return Database::into_parts(std::move(*db)).store;
  }

  MemoryFileSystem fs;
  server::testing_support::LogLines log;
};

std::vector<std::string> summary_lines(const DatabaseRegistry& r) {
  std::vector<std::string> out;
  for (const DatabaseSummary& s : r.startup_summaries())
    out.push_back(fmt::format("{} {} {}{}", s.name, s.nodes, s.edges, s.is_default ? " default" : ""));
  return out;
}

TEST_F(RegistryTest, TheScanFillsTheRegistryAndAddsAnEmptyDefault) {
  database("a.skdb", 2);
  database("b.skdb", 3);
  fs.put("data/notes.txt", bytes("notes"));
  fs.make_directory("data/c.skdb");
  fs.put("data/aliases.json", bytes(R"({"films": "movies"})"));
  auto r = load();
  ASSERT_TRUE(r);
  EXPECT_THAT(summary_lines(*r), UnorderedElementsAre("a 2 0", "b 3 0", "movies 0 0 default"));
  const auto a = r->find("a");
  EXPECT_EQ(a->file_path, "data/a.skdb");
  EXPECT_TRUE(a->in_database_heap && !a->dirty && !a->read_only);
  EXPECT_EQ(a->tx_manager->memory_limit(), std::nullopt);
  const auto movies = r->default_database();
  EXPECT_EQ(movies->file_path, "data/movies.skdb");
  EXPECT_TRUE(movies->dirty && !movies->in_database_heap);
  EXPECT_FALSE(fs.exists("data/movies.skdb"));
  EXPECT_EQ(r->aliases().at("films"), "movies");
  EXPECT_THAT(
      log.lines(),
      Contains("INFO skelvorn_server::registry: no 'movies' database found in data, creating empty default"));
  EXPECT_THAT(log.lines(), Contains("INFO skelvorn_server::registry: released unused heap pages"));
}

TEST_F(RegistryTest, AMissingDirectoryGivesTheDefaultAlone) {
  auto r = load("neo");
  ASSERT_TRUE(r);
  EXPECT_THAT(summary_lines(*r), UnorderedElementsAre("neo 0 0 default"));
}

// Two files of one database name (the start refuses them; here a file
// came after its check): the first listed is the database, the other is
// left out and told, never loaded in its place.
TEST_F(RegistryTest, OfTwoFilesOfOneNameTheFirstStays) {
  database("\xff.skdb", 1);
  database("\xfe.skdb", 2);
  database("A.skdb", 4);
  database("a.skdb", 3);
  EXPECT_EQ(database_name_collision(fs, "data"),
            "the database files \"A.skdb\" and \"a.skdb\" in data would both be the database 'a' (names are "
            "read in lower case); rename or move one of them, then start again");
  auto r = load();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("unknown")->file_path, "data/\xfe.skdb");
  EXPECT_EQ(r->find("a")->file_path, "data/A.skdb");
  EXPECT_THAT(summary_lines(*r), UnorderedElementsAre("unknown 2 0", "a 4 0", "movies 0 0 default"));
  EXPECT_THAT(log.lines(), Contains("ERROR skelvorn_server::registry: skipping data/a.skdb: the database 'a' "
                                    "is loaded from data/A.skdb already"));
  ASSERT_TRUE(fs.remove("data/a.skdb"));
  EXPECT_THAT(database_name_collision(fs, "data"), ::testing::Optional(::testing::HasSubstr("'unknown'")));
  ASSERT_TRUE(fs.remove("data/\xfe.skdb"));
  EXPECT_EQ(database_name_collision(fs, "data"), std::nullopt);
}

// A default database whose file is there but does not load stops the load,
// naming the file and why, and the file is left as it was: served empty in
// its place, the server would be open to anyone (the file holds the users)
// and take writes it could never save. Another database's file that does
// not load is skipped and kept: no save or new database writes over it.
TEST_F(RegistryTest, ADefaultThatDoesNotLoadStopsTheLoad) {
  const auto damaged = bytes("damaged beyond loading, but maybe not beyond repair");
  const auto graph = [&](const std::string& path, int nodes) {
    GraphStore g;
    for (int i = 0; i < nodes; ++i) ASSERT_TRUE(g.create_node(std::vector<std::string_view>{"N"}, {}));
    ASSERT_TRUE(Database::create(fs, path, g, {}));
  };
  struct Case {
    std::string dir;
    std::string file;
    std::function<void()> make;
    std::string refusal;
  };
  const Case cases[] = {
      {"damaged", "movies.skdb", [&] { fs.put("damaged/movies.skdb", damaged); }, "invalid format: "},
      {"capitals", "Movies.skdb", [&] { fs.put("capitals/Movies.skdb", damaged); }, "invalid format: "},
      {"folder", "movies.skdb", [&] { fs.make_directory("folder/movies.skdb"); },
       "it is not a regular file; it holds the users, so the start stops and the file is left as it is "
       "(repair it, give it the memory it needs, or move it away to start afresh)"},
      {"memory", "movies.skdb",
       [&] {
         graph("memory/movies.skdb", 3000);
         core::set_memory_probe(+[]() -> uint64_t { return 1000; });
         core::set_memory_limit(1000 + 3 * *fs.file_size("memory/movies.skdb") - 1);
       },
       "memory limit exceeded: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    graph(c.dir + "/other.skdb", 2);
    c.make();
    const std::string path = c.dir + "/" + c.file;
    const auto before = fs.contents(path);
    const uint64_t writes = fs.operation_count();
    auto r = DatabaseRegistry::load_data_dir(fs, c.dir, "movies", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::StartsWith("cannot load the default database 'movies' from " + path +
                                                 ": " + c.refusal));
    EXPECT_EQ(fs.operation_count(), writes);
    EXPECT_EQ(fs.contents(path), before);
    core::set_memory_limit(0);
    core::set_memory_probe(nullptr);
  }

  database("movies.skdb", 1);
  fs.put("data/broken.skdb", damaged);
  auto r = load();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("broken"), nullptr);
  add_node(*r->default_database());
  EXPECT_THAT(r->save_all(bytes("users")), IsEmpty());
  EXPECT_EQ(r->create_database("broken").error(), "a file for database 'broken' already exists");
  EXPECT_EQ(fs.contents("data/broken.skdb"), damaged);
}

// The default of a fresh directory has a path but no file: a file put
// there by another hand (a user's copy) is never replaced by a save, the
// catalog's store included, and no upload may claim it. Once the path is
// free again, the save makes the file and owns it from then on.
TEST_F(RegistryTest, NoSaveReplacesAFileTheDatabaseDidNotWrite) {
  auto r = load();
  ASSERT_TRUE(r);
  const auto movies = r->default_database();
  EXPECT_FALSE(movies->owns_file);
  const auto claim = r->claim_unheld_file("data/movies.skdb");
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error(), "movies");
  EXPECT_TRUE(r->claim_unheld_file("data/other.skdb"));

  const auto theirs = bytes("SKDB a file the database did not write");
  fs.put("data/movies.skdb", theirs);
  add_node(*movies);
  const std::vector<std::string> failures = r->save_all(bytes("users"));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0],
            "failed to save database 'movies': I/O error: data/movies.skdb is not this database's file; it "
            "is kept");
  EXPECT_EQ(fs.contents("data/movies.skdb"), theirs);
  EXPECT_TRUE(movies->dirty);
  EXPECT_FALSE(r->store_user_catalog([] { return bytes("users"); }));
  EXPECT_EQ(fs.contents("data/movies.skdb"), theirs);

  ASSERT_TRUE(fs.remove("data/movies.skdb"));
  EXPECT_THAT(r->save_all(bytes("users")), IsEmpty());
  EXPECT_TRUE(movies->owns_file);
  EXPECT_EQ(stored("data/movies.skdb").node_count(), 1u);
  add_node(*movies);
  EXPECT_THAT(r->save_all(bytes("users")), IsEmpty());
  EXPECT_EQ(stored("data/movies.skdb").node_count(), 2u);
}

// A rename takes the file along only when it is the database's own; a
// database whose file is missing makes it at its new path only where none
// is.
TEST_F(RegistryTest, ARenamedDatabaseWithoutItsFileSavesOnlyWhereNoneIs) {
  database("a.skdb", 2);
  auto r = load();
  ASSERT_TRUE(r);
  ASSERT_TRUE(fs.remove("data/a.skdb"));
  ASSERT_TRUE(r->rename_database("a", "b"));
  const auto b = r->find("b");
  EXPECT_FALSE(b->owns_file);
  fs.put("data/b.skdb", bytes("SKDB theirs"));
  EXPECT_THAT(r->save_all(bytes("users")), ElementsAre(::testing::HasSubstr("not this database's file")));
  EXPECT_EQ(fs.contents("data/b.skdb"), bytes("SKDB theirs"));
}

TEST_F(RegistryTest, SaveAllWritesChangedDatabases) {
  database("a.skdb", 2);
  database("b.skdb", 3);
  auto r = load();
  ASSERT_TRUE(r);
  add_node(*r->find("a"));
  add_node(*r->find("b"));
  r->find("b")->read_only = true;
  const std::vector<uint8_t> b_before = fs.contents("data/b.skdb");
  EXPECT_THAT(r->save_all(bytes("users")), IsEmpty());
  EXPECT_EQ(stored("data/a.skdb").node_count(), 3u);
  EXPECT_EQ(fs.contents("data/b.skdb"), b_before);
  EXPECT_FALSE(r->find("a")->dirty);
  EXPECT_TRUE(r->find("b")->dirty);
  // The default database is created with the user catalog as its blob.
  auto opened = Database::read_for_load(fs, "data/movies.skdb");
  ASSERT_TRUE(opened);
  auto movies = Database::load(fs, "data/movies.skdb", std::move(opened->data), std::move(opened->files));
  ASSERT_TRUE(movies);
  EXPECT_EQ(movies->aux_blob(), bytes("users"));
  // The live store keeps no change sets once its copy is saved.
  r->find("a")->tx_manager->inspect_store([](const GraphStore& g) {
    EXPECT_TRUE(g.dirty_nodes().empty() && g.deleted_nodes().empty() && !g.schema_dirty());
  });
  EXPECT_THAT(log.lines(), Contains("INFO skelvorn_server::registry: saving database 'a' to data/a.skdb"));
  EXPECT_THAT(log.lines(), Contains("INFO skelvorn_server::registry: saved database 'a': 3 nodes, 0 edges"));
}

// The user catalog is saved into the default database's file, so a
// directory start reads it back from there.
TEST_F(RegistryTest, TheScanHandsOverTheDefaultDatabasesCatalog) {
  GraphStore g;
  ASSERT_TRUE(Database::create(fs, "data/movies.skdb", g, bytes("users")));
  ASSERT_TRUE(Database::create(fs, "data/other.skdb", g, bytes("not the catalog")));
  std::vector<uint8_t> catalog = bytes("stale");
  auto r = DatabaseRegistry::load_data_dir(fs, "data", "movies", std::nullopt, &catalog);
  ASSERT_TRUE(r);
  EXPECT_EQ(catalog, bytes("users"));
  // No default file: no catalog.
  catalog = bytes("stale");
  ASSERT_TRUE(DatabaseRegistry::load_data_dir(fs, "data", "films", std::nullopt, &catalog));
  EXPECT_THAT(catalog, IsEmpty());
}

// A registry around one database: the entry goes by the default name, is
// changed from the start, and is saved to its own file with the catalog.
TEST_F(RegistryTest, RegisterDatabase) {
  GraphStore g;
  ASSERT_TRUE(g.create_node(std::vector<std::string_view>{"N"}, {}));
  auto r = DatabaseRegistry::register_database(fs, "skelvorn", std::move(g), "data/movies.skdb", 1u << 30);
  EXPECT_EQ(r->default_name(), "skelvorn");
  EXPECT_EQ(r->find("movies"), nullptr);
  const auto entry = r->default_database();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->file_path, "data/movies.skdb");
  EXPECT_TRUE(entry->dirty && !entry->read_only && !entry->in_database_heap);
  EXPECT_EQ(entry->tx_manager->memory_limit(), 1u << 30);
  // Databases made later have the same limit: they had none.
  EXPECT_EQ(r->memory_limit(), 1u << 30);
  auto created = r->create_database("later");
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)->tx_manager->memory_limit(), 1u << 30);
  EXPECT_TRUE(r->aliases().empty());
  EXPECT_THAT(r->save_all(bytes("users")), IsEmpty());
  EXPECT_EQ(stored("data/movies.skdb").node_count(), 1u);
  EXPECT_FALSE(entry->dirty);

  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> data_dir;
  };
  const std::vector<Case> cases = {
      {"data/movies.skdb", "data"}, {"/srv/db/new", "/srv/db"},  {"/movies.skdb", "/"},
      {"movies.skdb", ""},          {"/srv/db/new/", "/srv/db"}, {"/", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DatabaseRegistry::register_database(fs, "x", GraphStore(), c.file, std::nullopt)->data_dir(),
              c.data_dir)
        << c.file.value_or("(none)");
  // Without a data directory a new database lives in memory only.
  auto rooted = DatabaseRegistry::register_database(fs, "x", GraphStore(), "/", std::nullopt);
  auto people = rooted->create_database("people");
  ASSERT_TRUE(people) << people.error();
  EXPECT_TRUE((*people)->memory_only && !(*people)->file_path);
  EXPECT_EQ(rooted->load_database("films", "films.skdb").error(), "no data directory configured");
}

TEST_F(RegistryTest, AFailedSaveLeavesTheDatabaseChanged) {
  database("a.skdb", 2);
  auto r = load();
  ASSERT_TRUE(r);
  r->default_database()->dirty = false;
  add_node(*r->find("a"));
  fs.fail_at(fs.operation_count());
  const auto failures = r->save_all({});
  fs.clear_faults();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], ::testing::StartsWith("failed to save database 'a': I/O error"));
  EXPECT_TRUE(r->find("a")->dirty);
  EXPECT_EQ(stored("data/a.skdb").node_count(), 2u);
  EXPECT_THAT(r->save_all({}), IsEmpty());
  EXPECT_EQ(stored("data/a.skdb").node_count(), 3u);
}

// Registry stores are saved whole from copies, so nothing would ever empty
// their change sets; a Database's store keeps them for its checkpoint.
TEST_F(RegistryTest, RegistryStoresKeepNoChangeSets) {
  database("a.skdb", 2);
  auto r = load();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->create_database("created"));
  database("b.skdb", 2);
  ASSERT_TRUE(r->load_database("loaded", "b.skdb"));
  r->find("a")->read_only = true;
  for (const std::string_view name : {"a", "movies", "created", "loaded"}) {
    core::tx::TxManager& graph = *r->find(name)->tx_manager;
    for (int i = 0; i < 50; ++i) {
      core::tx::WriteTx tx = graph.begin_write();
      const auto n = tx.create_node(std::vector<std::string_view>{"L"}, {});
      ASSERT_TRUE(n);
      ASSERT_TRUE(tx.add_label(*n, "M"));
      if (i % 2 == 0) tx.commit();  // else dropped: rolled back
    }
    {
      core::tx::WriteTx tx = graph.begin_write();
      for (const core::NodeId id : tx.all_node_ids()) ASSERT_TRUE(tx.detach_delete_node(id));
    }
    graph.inspect_store([&](const GraphStore& g) {
      EXPECT_FALSE(g.tracks_changes()) << name;
      EXPECT_TRUE(g.dirty_nodes().empty() && g.deleted_nodes().empty() && !g.schema_dirty()) << name;
    });
  }
  EXPECT_THAT(r->save_all(bytes("users")), IsEmpty());

  auto opened = Database::read_for_load(fs, "data/a.skdb");
  ASSERT_TRUE(opened);
  auto db = Database::load(fs, "data/a.skdb", std::move(opened->data), std::move(opened->files));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->store().create_node(std::vector<std::string_view>{"N"}, {}));
  EXPECT_EQ(db->store().dirty_nodes().size(), 1u);
  db->set_closed(true);
}

// Whatever way a database came into the registry, its store refuses what its
// file could not hold, so that every save can write it.
TEST_F(RegistryTest, EveryStoreIsHeldToTheLimitsOfADatabaseFile) {
  database("a.skdb", 2);
  auto r = load();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->create_database("created"));
  database("b.skdb", 2);
  ASSERT_TRUE(r->load_database("loaded", "b.skdb"));
  std::string noise(20000, ' ');
  uint64_t x = 88172645463325252ULL;
  for (char& c : noise) c = static_cast<char>('a' + (x ^= x << 13, x ^= x >> 7, x ^= x << 17) % 26);
  for (const std::string_view name : {"a", "movies", "created", "loaded"}) {
    core::tx::WriteTx tx = r->find(name)->tx_manager->begin_write();
    const auto n = tx.create_node(std::vector<std::string_view>{"L"}, core::PropertyMap({{"k", noise}}));
    ASSERT_FALSE(n) << name;
    EXPECT_TRUE(n.error().is<core::StorageError::RecordTooLarge>()) << name;
  }
}

TEST_F(RegistryTest, ADatabaseWithoutAFreeReaderSlotIsLeftOutOfTheSummaries) {
  database("a.skdb", 2);
  auto r = load();
  ASSERT_TRUE(r);
  std::vector<core::tx::ReadTx> readers;
  for (size_t i = 0; i < core::tx::TxManager::kMaxReaders; ++i)
    readers.push_back(*r->find("a")->tx_manager->begin_read());
  EXPECT_THAT(summary_lines(*r), UnorderedElementsAre("movies 0 0 default"));
  EXPECT_NE(r->find("a"), nullptr);
}

TEST_F(RegistryTest, CreateDatabase) {
  auto r = load();
  ASSERT_TRUE(r);
  auto created = r->create_database("people");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(stored("data/people.skdb").node_count(), 0u);
  EXPECT_EQ(r->find("people"), *created);
  for (const std::string_view name :
       std::vector<std::string_view>{"", "..", "a/b", "a\\b", std::string_view("a\0b", 3), "x..y"})
    EXPECT_FALSE(r->create_database(name)) << name;
  EXPECT_EQ(r->create_database("people").error(), "database 'people' already exists");
  fs.fail_at(fs.operation_count());
  EXPECT_THAT(r->create_database("films").error(),
              ::testing::StartsWith("failed to persist new database: I/O error"));
}

// A name must survive as a file name, its neighbours' included, and read
// back as itself after a restart.
TEST(DatabaseNames, Validity) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"movies", true},
      {"caf\xc3\xa9-\xe6\x98\xa0\xe7\x94\xbb", true},
      {"a.b", true},
      {std::string(229, 'n'), true},
      // "<name>.skdb.lock" fits, a save's "<name>.skdb.tmp.<16 digits>" not.
      {std::string(230, 'n'), false},
      {std::string(250, 'n'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"x..y", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"two\nlines", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"c1\xc2\x85", false},
      {"latin1-\xe9", false},
      {"\xff", false},
      {"overlong-\xc0\xaf", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(valid_database_name(c.name), c.valid) << ::testing::PrintToString(c.name);
}

TEST_F(RegistryTest, CreateDatabaseRefusesNamesThatDoNotSurviveARestart) {
  auto r = load();
  ASSERT_TRUE(r);
  for (const std::string& name : {std::string(43, 'n'), std::string("line\nbreak"), std::string("\xfe")}) {
    const auto created = r->create_database(name);
    ASSERT_FALSE(created) << ::testing::PrintToString(name);
    EXPECT_EQ(created.error(), fmt::format("invalid database name '{}'", name));
    EXPECT_FALSE(fs.exists("data/" + name + ".skdb"));
  }
  EXPECT_TRUE(r->create_database(std::string(42, 'n')));
}

TEST_F(RegistryTest, LoadDatabase) {
  auto r = load();
  ASSERT_TRUE(r);
  database("later.skdb", 4);
  auto loaded = r->load_database("later", "later.skdb");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE((*loaded)->in_database_heap);
  EXPECT_EQ(r->find("later"), *loaded);
  EXPECT_EQ((*loaded)->tx_manager->begin_read()->node_count(), 4u);

  EXPECT_THAT(r->load_database("gone", "gone.skdb").error(),
              ::testing::StartsWith("failed to read 'data/gone.skdb': "));
  EXPECT_EQ(r->load_database("later", "later.skdb").error(), "database 'later' already exists");
  EXPECT_TRUE((*loaded)->read_only);

  // A committed log that cannot be applied.
  ASSERT_TRUE(r->unload_database("later", "movies"));
  {
    const std::vector<uint8_t> file = fs.contents("data/later.skdb");
    auto wal = *core::storage::Wal::create(fs, core::storage::wal_path("data/later.skdb"), 9);
    ASSERT_TRUE(wal.write_header_entry(
        std::span<const uint8_t, core::storage::kHeaderSize>(file.data(), core::storage::kHeaderSize)));
    ASSERT_TRUE(std::move(wal).commit());
  }
  fs.fail_at(fs.operation_count(), false);
  EXPECT_THAT(r->load_database("again", "later.skdb").error(),
              ::testing::StartsWith("WAL recovery: I/O error"));
}

// The count of databases on the database heap (the kernel's db_count on
// the image) moves with the databases loaded and removed, and with nothing
// else: not with a failed load, a bulk import's release, a large commit, a
// query's memory release or a database created empty. A removed database's
// heap is scanned around each step of its release.
TEST_F(RegistryTest, TheCountOfDatabasesOnTheHeapIsTheDatabasesLoaded) {
  std::atomic<uint64_t>& count = core::platform::mem::db_loaded_count();
  const uint64_t base = count.load();
  database("a.skdb", 2);
  database("b.skdb", 3);
  auto r = load();
  ASSERT_TRUE(r);
  EXPECT_EQ(count.load(), base + 2);
  database("later.skdb", 4);
  ASSERT_TRUE(r->load_database("later", "later.skdb"));
  EXPECT_FALSE(r->load_database("gone", "gone.skdb"));
  EXPECT_EQ(count.load(), base + 3);

  release_unused_heap_pages();
  cypher::frame::release_freed_memory();
  {
    core::tx::WriteTx tx = r->find("a")->tx_manager->begin_write();
    for (int i = 0; i < 100'000; ++i) ASSERT_TRUE(tx.create_node(std::vector<std::string_view>{"Bulk"}, {}));
    tx.commit();
  }
  ASSERT_TRUE(r->create_database("fresh"));
  ASSERT_TRUE(r->drop_database("fresh", "movies"));
  EXPECT_EQ(count.load(), base + 3);
  EXPECT_THAT(log.lines_starting("INFO skelvorn_server::registry: free_database_entry"), IsEmpty());

  ASSERT_TRUE(r->unload_database("later", "movies"));
  EXPECT_EQ(count.load(), base + 2);
  std::vector<std::string> steps;
  for (const std::string& line : log.lines())
    if (line.find("free_database_entry") != std::string::npos || line.ends_with("heap regions"))
      steps.push_back(line);
  EXPECT_THAT(steps, ElementsAre(::testing::EndsWith("scanning the database heap before drop..."),
                                 ::testing::EndsWith("scanning the database heap after drop..."),
                                 ::testing::EndsWith("scanning the database heap after release..."),
                                 ::testing::EndsWith("released database heap regions")));
  ASSERT_TRUE(r->drop_database("b", "movies"));
  ASSERT_TRUE(r->unload_database("a", "movies"));
  EXPECT_EQ(count.load(), base);
}

TEST_F(RegistryTest, LoadDatabaseTakesOnlyAFileOfTheDataDirectoryThatNoOtherDatabaseHolds) {
  database("a.skdb", 2);
  fs.put("x.skdb", fs.contents("data/a.skdb"));
  auto r = load();
  ASSERT_TRUE(r);
  for (const std::string_view file :
       std::vector<std::string_view>{"", ".", "sub/x.skdb", "sub\\x.skdb", "a..skdb", "..a.skdb",
                                     std::string_view("a.skdb\0", 7), std::string_view("a\0.skdb", 7)}) {
    const auto loaded = r->load_database("other", file);
    ASSERT_FALSE(loaded) << file;
    EXPECT_EQ(loaded.error(), fmt::format("invalid database file name '{}'", file));
  }
  for (const std::string_view file :
       std::vector<std::string_view>{"..", "../x.skdb", "sub/../a.skdb", "./.."})
    EXPECT_EQ(r->load_database("other", file).error(), "path traversal ('..') is not allowed") << file;
  EXPECT_EQ(r->load_database("other", "/data/a.skdb").error(), "absolute paths are not allowed");
  // The temporary file of a save adds 26 bytes to the name.
  const std::string longest(229, 'n');
  EXPECT_THAT(r->load_database("other", longest + "n").error(),
              ::testing::StartsWith("invalid database file name"));
  EXPECT_THAT(r->load_database("other", longest).error(), ::testing::StartsWith("failed to read"));
  EXPECT_THAT(r->load_database("other", "a\nb.skdb").error(),
              ::testing::StartsWith("invalid database file name"));

  EXPECT_EQ(r->load_database("other", "a.skdb").error(),
            "file 'data/a.skdb' is already open as database 'a'");
  // "." components are dropped.
  EXPECT_EQ(r->load_database("other", "./a.skdb").error(),
            "file 'data/a.skdb' is already open as database 'a'");
  // Not yet written, but the default database's file all the same.
  EXPECT_EQ(r->load_database("other", "movies.skdb").error(),
            "file 'data/movies.skdb' is already open as database 'movies'");
  EXPECT_EQ(r->find("other"), nullptr);
  // A loaded name is not replaced.
  EXPECT_EQ(r->load_database("a", "a.skdb").error(), "database 'a' already exists");
}

TEST_F(RegistryTest, LoadDatabaseRefusesWhatCannotFitUnderTheMemoryLimit) {
  auto r = load();
  ASSERT_TRUE(r);
  database("big.skdb", 3000);
  // The process's limit, not the one each database's transactions get.
  core::set_memory_limit(100);
  core::set_memory_probe(+[]() -> uint64_t { return 50; });
  EXPECT_EQ(r->load_database("big", "big.skdb").error(),
            fmt::format("failed to open 'data/big.skdb': {}",
                        core::StorageError(core::StorageError::MemoryLimitExceeded{50, 100}).message()));
  EXPECT_EQ(r->find("big"), nullptr);
}

// Saves running on several threads, on the real file system.
class RegistrySaves : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = (std::filesystem::path(::testing::TempDir()) /
           ("skelvorn_registry_saves_" + std::to_string(::getpid())))
              .string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto loaded = DatabaseRegistry::load_data_dir(fs, dir, "movies", std::nullopt);
    ASSERT_TRUE(loaded);
    r = std::move(*loaded);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  Database open(const std::string& file) {
    const std::string path = core::storage::join_path(dir, file);
    auto opened = Database::read_for_load(fs, path);
    EXPECT_TRUE(opened);
    auto db = Database::load(fs, path, std::move(opened->data), std::move(opened->files));
    EXPECT_TRUE(db);
    db->set_closed(true);
    return std::move(*db);
  }

  core::storage::FileSystem& fs = core::storage::FileSystem::platform();
  std::string dir;
  std::unique_ptr<DatabaseRegistry> r;
  server::testing_support::LogLines log;
};

// A catalog persisted while the default database is being saved lands after
// the save's file, whatever the save read.
TEST_F(RegistrySaves, TheCatalogIsReadUnderTheLockOfItsOwnWrites) {
  ASSERT_THAT(r->save_all(bytes("v1")), IsEmpty());
  const std::string path = core::storage::join_path(dir, "movies.skdb");
  add_node(*r->default_database());
  std::thread persist;
  std::atomic<bool> persisted{false};
  const auto failures = r->save_all([&] {
    persist = std::thread([&] {
      EXPECT_TRUE(Database::write_aux_blob(fs, path, bytes("v3")));
      persisted = true;
    });
    // Gives the write every chance to overtake the save, were it not held up.
    for (int i = 0; i < 100 && !persisted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return bytes("v2");
  });
  persist.join();
  EXPECT_THAT(failures, IsEmpty());
  const Database db = open("movies.skdb");
  EXPECT_EQ(db.aux_blob(), bytes("v3"));
  EXPECT_EQ(db.store().node_count(), 1u);
}

// A save that starts while another runs waits for it as a whole.
TEST_F(RegistrySaves, SavesTakeTurns) {
  ASSERT_TRUE(r->create_database("a"));
  ASSERT_THAT(r->save_all(bytes("users")), IsEmpty());
  add_node(*r->default_database());
  std::thread second;
  bool overlapped = false;
  const auto failures = r->save_all([&] {
    second = std::thread([&] {
      add_node(*r->find("a"));
      EXPECT_THAT(r->save_all(bytes("users")), IsEmpty());
    });
    for (int i = 0; i < 100 && !overlapped; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      overlapped = !log.lines_starting("INFO skelvorn_server::registry: saving database 'a'").empty();
    }
    return bytes("users");
  });
  second.join();
  EXPECT_THAT(failures, IsEmpty());
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(open("a.skdb").store().node_count(), 1u);
}

// Saves on several threads at once, each after a write of its own: the file
// ends with every write, never with an older copy renamed over a newer one.
TEST_F(RegistrySaves, ConcurrentSavesLeaveTheNewestGraph) {
  ASSERT_TRUE(r->create_database("a"));
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        add_node(*r->find("a"));
        EXPECT_THAT(r->save_all(bytes("users")), IsEmpty());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(open("a.skdb").store().node_count(), uint64_t{kThreads * kRounds});
}

// The user catalog stored at once: the whole default database while its
// file does not exist yet, then only the catalog; a store that comes during
// a save waits for it and is what the file keeps.
TEST_F(RegistrySaves, StoringTheCatalogTakesTurnsWithSaves) {
  add_node(*r->default_database());
  ASSERT_TRUE(r->store_user_catalog([] { return bytes("v1"); }));
  EXPECT_FALSE(r->default_database()->dirty) << "the first store saved the database";
  EXPECT_EQ(open("movies.skdb").aux_blob(), bytes("v1"));
  EXPECT_EQ(open("movies.skdb").store().node_count(), 1u);

  add_node(*r->default_database());
  std::thread store;
  std::atomic<bool> stored{false};
  const auto failures = r->save_all([&] {
    store = std::thread([&] {
      EXPECT_TRUE(r->store_user_catalog([] { return bytes("v3"); }));
      stored = true;
    });
    for (int i = 0; i < 100 && !stored; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(stored) << "a store waits for the save";
    return bytes("v2");
  });
  store.join();
  EXPECT_THAT(failures, IsEmpty());
  const Database db = open("movies.skdb");
  EXPECT_EQ(db.aux_blob(), bytes("v3"));
  EXPECT_EQ(db.store().node_count(), 2u);
}

}  // namespace
}  // namespace server::registry::tests::database_registry_test

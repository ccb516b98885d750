/*
 * Tests how a data path is classified and what loading it yields: the registry, the user catalog's
 * bytes and path, the mode and the import directory. The tests build their files in a memory file
 * system, call data_mode or load_databases on it, then look at the result, the log lines and the
 * files left behind. Refused starts matter as much as successful ones: several tests check that a
 * failed load neither creates nor changes a file.
 */
#include "server/startup/database_loading.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/storage/database.h"
#include "core/storage/memory_file_system.h"
#include "server/tests/log_lines.h"

namespace server::startup::tests::database_loading_test {
namespace {

using core::storage::Database;
using core::storage::MemoryFileSystem;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// GoogleTest builds a new fixture for each test, so files and log lines do not carry over from one
// test to the next.
class DatabaseLoading : public ::testing::Test {
 protected:
  // Writes a real database file with the given number of nodes, no edges, and the catalog bytes
  // stored beside the graph. A failed ASSERT here leaves only this helper, not the test that
  // called it.
  void database(const std::string& path, int nodes, std::string_view catalog = "") {
    core::graph::GraphStore g;
    for (int i = 0; i < nodes; ++i) ASSERT_TRUE(g.create_node(std::vector<std::string_view>{"N"}, {}));
    ASSERT_TRUE(Database::create(fs, path, g, bytes(catalog)));
  }

  MemoryFileSystem fs;
  // Captures from level info, because the tests look for informational lines as well as warnings.
  testing_support::LogLines log{"info"};
};

TEST_F(DatabaseLoading, ModeOfThePath) {
  database("data/movies.skdb", 1);
  fs.put("data/plain", bytes("x"));
  // A directory with the file extension in its name: the name decides, and the path still counts
  // as a single file.
  fs.make_directory("dir.skdb");
  struct Case {
    std::string path;
    DataMode mode;
  };
  const std::vector<Case> cases = {
      {"data/movies.skdb", DataMode::SingleFile},
      {"data/plain", DataMode::SingleFile},     // a regular file, whatever its name
      {"data/new.skdb", DataMode::SingleFile},  // by its name, though missing
      {"dir.skdb", DataMode::SingleFile},
      {"data", DataMode::Directory},
      {"data/new", DataMode::NewPath},
      {"data/db.SKDB", DataMode::NewPath},  // the extension is compared as written
      {"data/.skdb", DataMode::NewPath},    // no stem
  };
  for (const Case& c : cases) EXPECT_EQ(data_mode(fs, c.path), c.mode) << c.path;
}

// The database takes the configured default name, not the name of its file: movies.skdb is served
// as "skelvorn".
TEST_F(DatabaseLoading, ASingleFileBecomesTheDefaultDatabaseWithItsCatalog) {
  database("data/movies.skdb", 3, "users");
  // The limit of 1 byte is below what any three nodes need, which brings out the warning checked
  // at the end without stopping the load.
  auto loaded = load_databases(fs, "data/movies.skdb", "skelvorn", 1);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->catalog_blob, bytes("users"));
  EXPECT_EQ(loaded->catalog_path, "data/movies.skdb");
  const auto entry = loaded->registry->default_database();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(loaded->registry->default_name(), "skelvorn");
  EXPECT_EQ(entry->file_path, "data/movies.skdb");
  // The entry is already marked as changed, though nothing has been written to it since it was
  // opened.
  EXPECT_TRUE(entry->dirty);
  EXPECT_EQ(entry->tx_manager->memory_limit(), 1u);
  EXPECT_EQ(entry->tx_manager->begin_read()->node_count(), 3u);
  EXPECT_EQ(loaded->registry->data_dir(), "data");
  EXPECT_TRUE(log.has("opening database at data/movies.skdb"));
  // Matched only up to the estimate, whose number depends on how the store measures its memory.
  EXPECT_THAT(log.lines(),
              ::testing::Contains(::testing::HasSubstr("loaded 3 nodes, 0 edges from disk (estimated ")));
  // Over the limit of one byte: a warning, and the database is used.
  EXPECT_THAT(log.lines(), ::testing::Contains(::testing::EndsWith("exceeding memory limit of 1 bytes")));
}

TEST_F(DatabaseLoading, AMissingOrDamagedSingleFileStopsTheStart) {
  EXPECT_THAT(load_databases(fs, "data/new.skdb", "skelvorn", 1 << 30).error(),
              ::testing::StartsWith("cannot open the database file data/new.skdb: I/O error"));
  // The failed open must not leave an empty file behind, which the next start would find in place
  // of the missing one.
  EXPECT_FALSE(fs.exists("data/new.skdb"));
  fs.put("data/bad.skdb", bytes("not a database"));
  EXPECT_FALSE(load_databases(fs, "data/bad.skdb", "skelvorn", 1 << 30));
}

TEST_F(DatabaseLoading, ADirectoryReadsTheCatalogOfItsDefaultDatabase) {
  database("data/skelvorn.skdb", 2, "users");
  // Both files carry catalog bytes, so taking them from the wrong database would show in the
  // comparison below.
  database("data/other.skdb", 1, "not the catalog");
  auto loaded = load_databases(fs, "data", "skelvorn", 1 << 30);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->catalog_blob, bytes("users"));
  EXPECT_EQ(loaded->catalog_path, "data/skelvorn.skdb");
  EXPECT_EQ(loaded->registry->memory_limit(), 1u << 30);
  EXPECT_NE(loaded->registry->find("other"), nullptr);
  EXPECT_TRUE(log.has("scanning directory data for databases"));
  // A default file that does not load holds the users nobody could read:
  // the start stops, naming it, and leaves it as it is.
  fs.put("broken/skelvorn.skdb", bytes("damaged"));
  // Damage to the default database ends the whole load with an error, so no registry comes back
  // that could later save over the file.
  auto broken = load_databases(fs, "broken", "skelvorn", 1 << 30);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), ::testing::StartsWith("cannot load the default database 'skelvorn' from "
                                                    "broken/skelvorn.skdb: invalid format: "));
  EXPECT_EQ(fs.contents("broken/skelvorn.skdb"), bytes("damaged"));
}

// Loading a new path writes nothing: the file is still missing afterwards and appears only with
// save_all, which gets the catalog bytes to store.
TEST_F(DatabaseLoading, ANewPathIsAnEmptyDefaultSavedThere) {
  // The parent folder must exist first; without it the path would be refused instead of taken as
  // new.
  fs.make_directory("data");
  auto loaded = load_databases(fs, "data/new", "skelvorn", 1 << 30);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->catalog_blob.empty());
  EXPECT_EQ(loaded->catalog_path, "data/new");
  EXPECT_TRUE(log.has("database path data/new does not exist, will create on shutdown"));
  EXPECT_FALSE(fs.exists("data/new"));
  EXPECT_TRUE(loaded->registry->save_all(bytes("users")).empty());
  EXPECT_TRUE(fs.exists("data/new"));
}

// A start whose first save could never succeed does not take writes: a
// new path whose folder is missing (or is a file) stops it, naming both;
// a path written as a directory is made and used as one.
TEST_F(DatabaseLoading, ADataPathThatCannotBeWrittenStopsTheStart) {
  fs.put("plain", bytes("x"));
  // The three cases are a missing folder, a missing folder more than one level deep, and a parent
  // that is a regular file. The last has an error text of its own, because the parent does exist.
  const std::pair<std::string, std::string> refused[] = {
      {"nodir/x.db", "cannot use the data path nodir/x.db: its folder nodir does not exist"},
      {"a/b/x", "cannot use the data path a/b/x: its folder a/b does not exist"},
      {"plain/x", "cannot use the data path plain/x: plain is not a directory"},
  };
  for (const auto& [path, error] : refused) {
    const auto loaded = load_databases(fs, path, "skelvorn", 1 << 30);
    ASSERT_FALSE(loaded) << path;
    EXPECT_THAT(loaded.error(), ::testing::StartsWith(error)) << path;
  }
  EXPECT_FALSE(fs.exists("nodir/x.db"));

  // The trailing slash makes the difference: made/sub/ is created along with its missing parent
  // and loaded as a directory, where a/b/x above was refused. The slash is not doubled in the
  // import path.
  auto made = load_databases(fs, "made/sub/", "skelvorn", 1 << 30);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->mode, DataMode::Directory);
  EXPECT_EQ(made->import_directory, "made/sub/import");
  EXPECT_TRUE(fs.status("made/sub")->is_directory);
  EXPECT_TRUE(log.has("data directory made/sub/ did not exist; created it"));
  EXPECT_TRUE(made->registry->save_all(bytes("")).empty());
  // In a directory the new default database gets a file named after it, unlike a new path, which
  // is itself the file.
  EXPECT_TRUE(fs.exists("made/sub/skelvorn.skdb"));
}

// Two files of one database name stop the start before anything is read
// or written, naming both: neither hides the other.
TEST_F(DatabaseLoading, FilesOfOneNameStopTheStart) {
  // The names differ only in case, and both become 'a' in lower case. The different node counts
  // make the two files' contents differ.
  database("data/A.skdb", 4);
  database("data/a.skdb", 2);
  const auto before = fs.contents("data/a.skdb");
  const auto loaded = load_databases(fs, "data", "a", 1 << 30);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(),
            "the database files \"A.skdb\" and \"a.skdb\" in data would both be the database 'a' (names are "
            "read in lower case); rename or move one of them, then start again");
  // The clash is found from the file names alone, before either file is opened.
  EXPECT_THAT(log.lines(), ::testing::Not(::testing::Contains(::testing::HasSubstr("opening database"))));
  EXPECT_EQ(fs.contents("data/a.skdb"), before);
}

// LOAD CSV's directory follows the mode the databases were loaded in.
TEST_F(DatabaseLoading, TheImportDirectoryFollowsTheLoadedMode) {
  database("data/movies.skdb", 1);
  database("top.skdb", 1);
  struct Case {
    std::string path;
    DataMode mode;
    std::string imports;
  };
  // For a single file or a new path, import lies beside the file, and a path without a folder
  // gives plain "import". For a directory it lies inside. The "data" case also shows that a
  // directory without a file for the default database still loads.
  const std::vector<Case> cases = {
      {"data/movies.skdb", DataMode::SingleFile, "data/import"},
      {"top.skdb", DataMode::SingleFile, "import"},
      {"data", DataMode::Directory, "data/import"},
      {"data/new", DataMode::NewPath, "data/import"},
      {"fresh", DataMode::NewPath, "import"},
  };
  for (const Case& c : cases) {
    // Nothing is saved between the cases, so data/new and fresh are still missing when their turn
    // comes and count as new paths.
    auto loaded = load_databases(fs, c.path, "skelvorn", 1 << 30);
    ASSERT_TRUE(loaded) << c.path << ": " << loaded.error();
    EXPECT_EQ(loaded->mode, c.mode) << c.path;
    EXPECT_EQ(loaded->import_directory, c.imports) << c.path;
  }
}

}  // namespace
}  // namespace server::startup::tests::database_loading_test

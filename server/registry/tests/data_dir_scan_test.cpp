/*
 * Runs the data directory scan and the alias reader over an in-memory file system and checks what
 * they hand over, skip and log. The fixture writes real database files or plain text under "data",
 * and its scan turns each callback into one line of text, so a test compares whole lists at once.
 * Faults come from the file system itself, from a wrapper that refuses listings, or from a fixed
 * memory probe and limit. The expected log lines are exact text, so rewording a message in the
 * scan breaks tests here.
 */
#include "server/registry/data_dir_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/memory_accounting.h"
#include "core/storage/database.h"
#include "core/storage/memory_file_system.h"
#include "core/storage/wal.h"
#include "server/tests/log_lines.h"

namespace server::registry::tests::data_dir_scan_test {
namespace {

using core::graph::GraphStore;
using core::storage::Database;
using core::storage::MemoryFileSystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each test gets a fresh file system, but the memory limit and probe outlive the fixture.
class ScanTest : public ::testing::Test {
 protected:
  // Without this reset, a limit set by one test would make later tests in the same process skip
  // their files.
  void TearDown() override {
    core::set_memory_limit(0);
    core::set_memory_probe(nullptr);
  }

  // A database file of `nodes` nodes.
  void database(const std::string& name, int nodes) {
    // A failed ASSERT returns from this helper only; the test goes on without the file.
    GraphStore g;
    for (int i = 0; i < nodes; ++i) ASSERT_TRUE(g.create_node(std::vector<std::string_view>{"N"}, {}));
    ASSERT_TRUE(Database::create(fs, "data/" + name, g, {}));
  }
  void text(const std::string& name, std::string_view content) {
    fs.put("data/" + name, std::vector<uint8_t>(content.begin(), content.end()));
  }

  // The databases the scan loaded; `skipped` has those it passed over.
  std::vector<std::string> scan() {
    // Each loaded database becomes "name path nodes", in the order the scan reports them.
    std::vector<std::string> found;
    skipped.clear();
    auto r = scan_data_dir(
        fs, "data",
        [&](ScannedDatabase db) {
          found.push_back(fmt::format("{} {} {}", db.name, db.path, db.store.node_count()));
        },
        [&](SkippedDatabase db) {
          skipped.push_back(fmt::format("{} {}: {}", db.name, db.path, db.reason));
        });
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(r) << r.error();
    return found;
  }

  // Describes the last scan only, as "name path: reason" lines.
  std::vector<std::string> skipped;
  MemoryFileSystem fs;
  server::testing_support::LogLines log;
};

// The directory c.skdb has the right extension but must reach the skip callback, while the two
// other texts must reach neither callback.
TEST_F(ScanTest, OnlyRegularFilesNamedSkdbAreOpened) {
  database("a.skdb", 3);
  database("b.skdb", 5);
  text("notes.txt", "not a database");
  text(".skdb", "a name without a stem has no extension");
  fs.make_directory("data/c.skdb");
  EXPECT_THAT(scan(), ElementsAre("a data/a.skdb 3", "b data/b.skdb 5"));
  // An entry of a database's name that is no file is passed over, and said.
  EXPECT_THAT(skipped, ElementsAre("c data/c.skdb: it is not a regular file"));
  // Only two lines: the directory is turned away before the scan says that it opens anything.
  EXPECT_THAT(log.lines_starting("INFO skelvorn_server::registry: opening"),
              ElementsAre("INFO skelvorn_server::registry: opening database 'a' from data/a.skdb",
                          "INFO skelvorn_server::registry: opening database 'b' from data/b.skdb"));
  EXPECT_THAT(log.lines(),
              ::testing::Contains("INFO skelvorn_server::registry: database 'b': 5 nodes, 0 edges"));
  EXPECT_THAT(log.lines(), ::testing::Contains(
                               HasSubstr("INFO skelvorn_server::registry:   estimated_memory: 0.00 GB (")));
  // The lock files are gone again.
  EXPECT_FALSE(fs.exists(Database::lock_path("data/a.skdb")));
}

TEST_F(ScanTest, AMissingDirectoryHoldsNoDatabases) {
  MemoryFileSystem empty;
  bool called = false;
  // A missing directory is a success with no callbacks, unlike the folder below that exists but
  // cannot be listed.
  EXPECT_TRUE(scan_data_dir(
      empty, "nowhere", [&](ScannedDatabase) { called = true; }, [&](SkippedDatabase) { called = true; }));
  EXPECT_FALSE(called);
}

// A folder that cannot be listed may hold any database, the users' among
// them: the scan fails, naming it and why.
TEST_F(ScanTest, AFolderThatCannotBeListedFails) {
  using core::StorageResult;
  using core::storage::OpenMode;
  // The memory file system, its listings refused.
  class Unlisted final : public core::storage::FileSystem {
   public:
    // Holds a reference, so the wrapped file system must outlive it. Apart from the listing, each
    // call is passed on unchanged.
    explicit Unlisted(MemoryFileSystem& fs) : fs_(fs) {}
    StorageResult<std::unique_ptr<core::storage::File>> open(std::string_view path, OpenMode mode) override {
      return fs_.open(path, mode);
    }
    StorageResult<uint64_t> file_size(std::string_view path) override { return fs_.file_size(path); }
    StorageResult<void> remove(std::string_view path) override { return fs_.remove(path); }
    StorageResult<void> rename(std::string_view from, std::string_view to) override {
      return fs_.rename(from, to);
    }
    StorageResult<void> sync_directory(std::string_view path) override { return fs_.sync_directory(path); }
    StorageResult<core::storage::FileStatus> status(std::string_view path) override {
      return fs_.status(path);
    }
    StorageResult<core::storage::DirectoryListing> list_directory(std::string_view) override {
      // EACCES is what the expected message below spells out as "Permission denied".
      return std::unexpected(core::StorageError::io(EACCES));
    }
    StorageResult<void> make_directories(std::string_view path) override {
      return fs_.make_directories(path);
    }
    StorageResult<std::unique_ptr<core::storage::FileLock>> lock_file(std::string_view path) override {
      return fs_.lock_file(path);
    }
    std::string canonical_path(std::string_view path) override { return fs_.canonical_path(path); }

   private:
    MemoryFileSystem& fs_;
  };
  // A loadable file is really there, so staying silent about it would hide a database.
  database("skelvorn.skdb", 1);
  Unlisted unlisted(fs);
  bool called = false;
  const auto r = scan_data_dir(
      unlisted, "data", [&](ScannedDatabase) { called = true; }, [&](SkippedDatabase) { called = true; });
  // ASSERT, since the next line reads the error, which only a failed result holds.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot list the data directory data: I/O error: Permission denied");
  EXPECT_FALSE(called);
}

TEST_F(ScanTest, ANameThatIsNotUtf8IsUnknown) {
  // The byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that the dot does not
  // continue.
  database("\xff\xfe.skdb", 1);
  database("\xc3.skdb", 2);
  // Both files are handed over under the same name; the scan does not settle the clash. The file
  // made second comes first because 0xc3 sorts before 0xff.
  EXPECT_THAT(scan(), ElementsAre("unknown data/\xc3.skdb 2", "unknown data/\xff\xfe.skdb 1"));
}

TEST_F(ScanTest, FilesThatDoNotOpenAreSkippedAndKept) {
  database("good.skdb", 2);
  // The text is shorter than a database header, so the file is refused for its size.
  text("broken.skdb", "this is no database file at all, only text long enough");
  EXPECT_THAT(scan(), ElementsAre("good data/good.skdb 2"));
  EXPECT_THAT(skipped, ElementsAre("broken data/broken.skdb: invalid format: file too small for header"));
  EXPECT_THAT(log.lines_starting("WARN "),
              ElementsAre("WARN skelvorn_server::registry: skipping 'broken': failed to open "
                          "data/broken.skdb: invalid format: file too small "
                          "for header"));
  EXPECT_TRUE(fs.exists("data/broken.skdb"));
}

TEST_F(ScanTest, AFailedLogReplaySkipsTheFile) {
  database("logged.skdb", 2);
  {
    // The log repeats the file's own header. It is committed, so opening the database has to
    // replay it first.
    const std::vector<uint8_t> file = fs.contents("data/logged.skdb");
    core::storage::Wal wal = *core::storage::Wal::create(fs, core::storage::wal_path("data/logged.skdb"), 7);
    ASSERT_TRUE(wal.write_header_entry(
        std::span<const uint8_t, core::storage::kHeaderSize>(file.data(), core::storage::kHeaderSize)));
    // Committing consumes the log object, and the block ends its life before the scan opens the
    // file.
    ASSERT_TRUE(std::move(wal).commit());
  }
  // The count so far is the index of the next counted operation, so the fault strikes inside the
  // scan, while the log is being replayed.
  fs.fail_at(fs.operation_count(), false);
  EXPECT_THAT(scan(), IsEmpty());
  EXPECT_THAT(skipped, ElementsAre("logged data/logged.skdb: WAL recovery: I/O error: Input/output error"));
  EXPECT_THAT(
      log.lines_starting("WARN "),
      ElementsAre(
          "WARN skelvorn_server::registry: skipping 'logged': WAL recovery: I/O error: Input/output error"));
  // Both must survive the skip: a committed log can hold changes that its file still lacks, and a
  // later start may succeed in replaying it.
  EXPECT_TRUE(fs.exists("data/logged.skdb"));
  EXPECT_TRUE(fs.exists(core::storage::wal_path("data/logged.skdb")));
}

TEST_F(ScanTest, AFileTooLargeForTheMemoryLimitIsSkippedFirst) {
  database("big.skdb", 3000);
  database("small.skdb", 1);
  const uint64_t big = *fs.file_size("data/big.skdb");
  // Three times the small file is then less than the big one, so the small file fits under the
  // limit set below.
  ASSERT_GT(big, 3 * *fs.file_size("data/small.skdb"));
  // A constant usage makes the sum exact. The plus sign turns the lambda into the plain function
  // pointer.
  core::set_memory_probe(+[]() -> uint64_t { return 1000; });
  // Room for three times the small file, not for three times the big one.
  core::set_memory_limit(1000 + 3 * big - 1);
  text("big.skdb.wal", "a log the scan must not touch");
  EXPECT_THAT(scan(), ElementsAre("small data/small.skdb 1"));
  EXPECT_THAT(
      log.lines_starting("WARN "),
      ElementsAre(fmt::format(
          "WARN skelvorn_server::registry: skipping 'big': {}",
          core::StorageError(core::StorageError::MemoryLimitExceeded{1000, 1000 + 3 * big - 1}).message())));
  // The text is no valid log, so finding it still there shows that the size was checked before any
  // recovery began.
  EXPECT_TRUE(fs.exists("data/big.skdb.wal"));
}

TEST_F(ScanTest, Aliases) {
  // An unset file means that aliases.json is not written. An empty logged text demands silence;
  // otherwise it is the start of the single expected line.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::vector<std::pair<std::string, std::string>> aliases;
    std::string logged;
  };
  // Whatever is wrong with the file, the result is an empty map and one logged warning, not a
  // failure.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {}, ""},
      {"an empty object", "{}", {}, "INFO skelvorn_server::registry: loaded 0 alias(es) from aliases.json"},
      {"two aliases",
       R"({"films": "movies", "people": "persons"})",
       {{"films", "movies"}, {"people", "persons"}},
       "INFO skelvorn_server::registry: loaded 2 alias(es) from aliases.json"},
      {"an array",
       "[1, 2]",
       {},
       "INFO skelvorn_server::registry: warning: failed to parse aliases.json: expected an object of alias "
       "names to database names"},
      {"a value that is no name",
       R"({"films": 3})",
       {},
       "INFO skelvorn_server::registry: warning: failed to parse aliases.json: the alias 'films' does not "
       "name a database"},
      {"broken text",
       "{\"films\": ",
       {},
       "INFO skelvorn_server::registry: warning: failed to parse aliases.json: "},
  };
  for (const Case& c : cases) {
    // A new directory and a new capture for each case, so that the line count below covers this
    // case alone.
    MemoryFileSystem dir;
    dir.make_directory("data");
    if (c.file) dir.put("data/aliases.json", std::vector<uint8_t>(c.file->begin(), c.file->end()));
    server::testing_support::LogLines capture;
    const AliasMap aliases = read_aliases(dir, "data");
    // Sorted, so the comparison does not depend on the map's iteration order.
    std::vector<std::pair<std::string, std::string>> sorted(aliases.begin(), aliases.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.aliases) << c.name;
    const auto lines = capture.lines();
    if (c.logged.empty()) {
      EXPECT_THAT(lines, IsEmpty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      // Only the start is compared, because the broken text's message goes on with details that
      // the table leaves open.
      EXPECT_THAT(lines[0], ::testing::StartsWith(c.logged)) << c.name;
    }
  }
}

}  // namespace
}  // namespace server::registry::tests::data_dir_scan_test

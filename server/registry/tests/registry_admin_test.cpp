// The registry's administration: aliases and their file, rename, unload,
// drop, the in-memory load, file claims, and saves that try every database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/memory_accounting.h"
#include "core/storage/database.h"
#include "core/storage/memory_file_system.h"
#include "server/registry/database_registry.h"
#include "server/registry/writer_preferring_mutex.h"
#include "server/tests/log_lines.h"

namespace server::registry::tests::registry_admin_test {
namespace {

using core::graph::GraphStore;
using core::storage::Database;
using core::storage::MemoryFileSystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A registry over "data" in memory: the default "main" and the databases
// made by `file`.
class Admin : public ::testing::Test {
 protected:
  // Runs after a test that an ASSERT cut short too, so the next test starts with the limit at 0.
  void TearDown() override { core::set_memory_limit(0); }

  // Writes to the file system alone. Call it before open() when the registry should load the
  // database; a file made later stays unknown to the registry.
  void file(const std::string& name, int nodes) {
    GraphStore g;
    for (int i = 0; i < nodes; ++i) ASSERT_TRUE(g.create_node(std::vector<std::string_view>{"N"}, {}));
    ASSERT_TRUE(Database::create(fs, "data/" + name + ".skdb", g, {}));
  }

  // r is null until this runs, so each test that uses r opens first. "main" is there afterwards
  // although no test makes a file for it.
  void open() {
    auto loaded = DatabaseRegistry::load_data_dir(fs, "data", "main", std::nullopt);
    ASSERT_TRUE(loaded);
    r = std::move(*loaded);
  }

  // Commits one node into `name` and marks it changed, as writers do.
  void write(std::string_view name) {
    // get() follows aliases, so a test may pass an alias here too; find() would not.
    auto entry = r->get(name);
    ASSERT_NE(entry, nullptr) << name;
    core::tx::WriteTx tx = entry->tx_manager->begin_write();
    ASSERT_TRUE(tx.create_node(std::vector<std::string_view>{"W"}, {}));
    tx.commit();
    entry->dirty = true;
  }

  // Nodes in the file of `name`, or -1 when it does not load.
  int64_t stored_nodes(const std::string& name) {
    // Loads the file afresh instead of asking the registry, so the count shows what was saved and
    // not what is in memory.
    const std::string path = "data/" + name + ".skdb";
    auto opened = Database::read_for_load(fs, path);
    if (!opened) return -1;
    auto db = Database::load(fs, path, std::move(opened->data), std::move(opened->files));
    if (!db) return -1;
    return static_cast<int64_t>(Database::into_parts(std::move(*db)).store.node_count());
  }

  // Members are destroyed in reverse order, so the file system outlives the registry loaded over
  // it.
  MemoryFileSystem fs;
  std::unique_ptr<DatabaseRegistry> r;
  server::testing_support::LogLines log;
};

TEST(WriterPreferringMutex, AWaitingWriterGoesBeforeLaterReaders) {
  WriterPreferringMutex m;
  // This shared hold keeps the writer thread waiting until the test has seen a reader refused.
  m.lock_shared();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    m.lock();
    written = true;
    m.unlock();
  });
  // Once the writer waits, no new reader gets in.
  bool refused = false;
  // Nothing signals that the writer has begun to wait, so the loop probes for it: up to 5000
  // tries, 1 ms apart, which gives a slow machine about five seconds.
  for (int i = 0; i < 5000 && !refused; ++i) {
    if (m.try_lock_shared()) {
      // A probe that got in must give its hold back, or the reader count would never reach zero
      // and join() below would hang.
      m.unlock_shared();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(written);
  // The last shared hold goes here, and the writer can run.
  m.unlock_shared();
  writer.join();
  EXPECT_TRUE(written);
  // With the writer gone its waiting count is back at zero, so readers enter again. Each kind of
  // hold then has to keep the other out.
  ASSERT_TRUE(m.try_lock_shared());
  EXPECT_FALSE(m.try_lock());
  m.unlock_shared();
  ASSERT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock_shared());
  m.unlock();
}

TEST_F(Admin, AliasesAndTheirFile) {
  file("films", 1);
  file("people", 1);
  open();
  ASSERT_TRUE(r->create_alias("b", "films"));
  // Names are read as every road reads them: C is c, PEOPLE is people.
  ASSERT_TRUE(r->create_alias(" C ", "PEOPLE"));
  ASSERT_TRUE(r->create_alias("a", "films"));
  // The error shows 'b' for "B": the name is folded to lower case before it is looked up.
  EXPECT_EQ(r->create_alias("B", "people").error(), "alias 'b' already exists");
  // Entries are sorted by alias, not by creation, which was b, c, a.
  EXPECT_EQ(text(fs.contents("data/aliases.json")),
            "{\n  \"a\": \"films\",\n  \"b\": \"films\",\n  \"c\": \"people\"\n}");
  EXPECT_THAT(r->list_aliases(), ElementsAre(std::pair<std::string, std::string>("a", "films"),
                                             std::pair<std::string, std::string>("b", "films"),
                                             std::pair<std::string, std::string>("c", "people")));
  // get() resolves the alias, while find() takes the name as a database name; comparing the two
  // shows where an alias leads.
  EXPECT_EQ(r->get("C"), r->find("people"));
  EXPECT_THAT(r->aliases_for("films"), ElementsAre("a", "b"));
  EXPECT_EQ(r->get("a"), r->find("films"));

  struct Case {
    std::string alias;
    std::string database;
    std::string error;
  };
  // Each row breaks one rule and names the exact error. The rows share one registry, so a row that
  // was wrongly accepted would leave an alias behind for the checks after the loop.
  const std::vector<Case> refusals = {
      {"films", "people", "'films' is already a database name"},
      {"a", "people", "alias 'a' already exists"},
      {"d", "nowhere", "target database 'nowhere' does not exist"},
      // An alias is not a target.
      {"d", "a", "target database 'a' does not exist"},
      {"../c", "films", "invalid alias name '../c'"},
      {"", "films", "invalid alias name ''"},
  };
  for (const Case& c : refusals) EXPECT_EQ(r->create_alias(c.alias, c.database).error(), c.error) << c.alias;
  EXPECT_EQ(r->update_alias("zz", "films").error(), "alias 'zz' does not exist");
  EXPECT_EQ(r->update_alias("a", "nowhere").error(), "target database 'nowhere' does not exist");
  // The refused update left 'a' on its old target.
  EXPECT_EQ(r->get("a"), r->find("films"));
  ASSERT_TRUE(r->update_alias("a", "people"));
  EXPECT_EQ(r->get("a"), r->find("people"));
  EXPECT_EQ(r->remove_alias("zz").error(), "alias 'zz' does not exist");

  // Read back at the next start.
  auto again = DatabaseRegistry::load_data_dir(fs, "data", "main", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->list_aliases(), r->list_aliases());

  // Removing the last alias deletes the file; no empty object is left. "B" removes 'b', as names
  // are folded here too.
  for (const char* alias : {"a", "B", "c"}) ASSERT_TRUE(r->remove_alias(alias));
  EXPECT_FALSE(fs.exists("data/aliases.json"));
  EXPECT_THAT(r->list_aliases(), IsEmpty());
  EXPECT_THAT(log.lines(), Contains("INFO skelvorn_server::registry: created alias 'b' -> 'films'"));
  EXPECT_THAT(log.lines(), Contains("INFO skelvorn_server::registry: altered alias 'a' -> 'people'"));
  EXPECT_THAT(log.lines(), Contains("INFO skelvorn_server::registry: dropped alias 'a'"));
}

// One level deep: an alias naming an alias, or a database that is not
// there, finds nothing; an alias shadows a database of its name.
TEST_F(Admin, AliasResolution) {
  file("films", 1);
  file("people", 1);
  const std::string aliases = R"j({"p": "gone", "f": "films", "ff": "f", "films": "people"})j";
  // Written before open() because the aliases are read during the load. This way the file can hold
  // entries that create_alias refuses: a missing target, an alias as target, and an alias with the
  // name of a database.
  fs.put("data/aliases.json", std::vector<uint8_t>(aliases.begin(), aliases.end()));
  open();
  EXPECT_EQ(r->get("p"), nullptr);
  // 'ff' leads to 'f', which is itself an alias and is not followed further.
  EXPECT_EQ(r->get("ff"), nullptr);
  // get() tries the alias first and lands on people, while find("films") would still give the
  // database of that name.
  EXPECT_EQ(r->get("films"), r->find("people"));
  EXPECT_EQ(r->get("f"), r->find("films"));
  EXPECT_EQ(r->resolve_alias("f"), "films");
  // A name that is no alias comes back unchanged, whether or not such a database exists.
  EXPECT_EQ(r->resolve_alias("nothing"), "nothing");
}

// Writing the alias file fails at every step in turn: the change stays in
// memory, the failure is logged, and the file holds the old aliases or the
// new ones, never a part.
TEST_F(Admin, AliasFileFailuresKeepTheChange) {
  file("films", 1);
  open();
  ASSERT_TRUE(r->create_alias("old", "films"));
  const std::string before = text(fs.contents("data/aliases.json"));
  // Round n makes the n-th file operation of the alias write fail, counting from 0. The loop ends
  // at the first n past the last operation, when the write goes through and no warning is logged.
  for (uint64_t n = 0;; ++n) {
    const std::string alias = "new" + std::to_string(n);
    // operation_count() is a running total, so adding n places the fault relative to the call that
    // follows.
    fs.fail_at(fs.operation_count() + n, false);
    ASSERT_TRUE(r->create_alias(alias, "films"));
    // Cleared before the file is read again, so that the fault can hit the write alone.
    fs.clear_faults();
    // The new alias works at once, even in a round where its file could not be written.
    EXPECT_EQ(r->get(alias), r->find("films"));
    const std::string now = text(fs.contents("data/aliases.json"));
    auto reread = DatabaseRegistry::load_data_dir(fs, "data", "main", std::nullopt);
    ASSERT_TRUE(reread);
    if (log.lines_starting("INFO skelvorn_server::registry: warning: failed to write aliases.json").empty()) {
      EXPECT_EQ((*reread)->list_aliases(), r->list_aliases());
      break;
    }
    // 'old' is in both the previous file and the new one, so an empty list would mean that the
    // file was lost or cut short.
    EXPECT_FALSE((*reread)->list_aliases().empty()) << now;
    // This removal runs without a fault and writes the file again, so each round starts from the
    // same text.
    ASSERT_TRUE(r->remove_alias(alias));
    EXPECT_EQ(text(fs.contents("data/aliases.json")), before);
    // A warning kept from this round would be found again in the next one, and the loop could not
    // see its successful write.
    log.clear();
    // Stops the test if the write fails at each n, where the loop would otherwise run on.
    ASSERT_LT(n, 20u);
  }
}

TEST_F(Admin, WithoutADataDirectoryAliasesStayInMemory) {
  auto r1 = DatabaseRegistry::register_database(fs, "main", GraphStore(), "/", std::nullopt);
  ASSERT_TRUE(r1->create_database("films"));
  ASSERT_TRUE(r1->create_alias("f", "films"));
  EXPECT_EQ(r1->get("f"), r1->find("films"));
  // Both spellings are checked, since the registry was given "/" as its path and a join could
  // yield either.
  EXPECT_FALSE(fs.exists("/aliases.json"));
  EXPECT_FALSE(fs.exists("aliases.json"));
}

TEST_F(Admin, RenameMovesTheFilesAndKeepsTheGraph) {
  file("films", 2);
  fs.put("data/films.studio.json", {'{', '}'});
  open();
  const auto before = r->find("films");
  ASSERT_TRUE(r->rename_database("films", "movies"));
  EXPECT_EQ(r->find("films"), nullptr);
  const auto after = r->find("movies");
  ASSERT_NE(after, nullptr);
  // The old entry and the new one share the transaction manager and the plan cache, so a session
  // holding the old entry still works on the same graph.
  EXPECT_EQ(after->tx_manager, before->tx_manager);
  EXPECT_EQ(after->plan_cache, before->plan_cache);
  EXPECT_EQ(after->file_path, "data/movies.skdb");
  EXPECT_TRUE(after->dirty && after->in_database_heap && !after->read_only);
  EXPECT_FALSE(fs.exists("data/films.skdb") || fs.exists("data/films.studio.json"));
  EXPECT_EQ(stored_nodes("movies"), 2);
  EXPECT_TRUE(fs.exists("data/movies.studio.json"));
  EXPECT_THAT(log.lines(), Contains("INFO skelvorn_server::registry: renamed database 'films' -> 'movies'"));

  // A commit through the entry a session held before the rename is saved.
  before->dirty = false;
  // Both flags are cleared so that the save below can be caused by nothing but the late commit.
  after->dirty = false;
  core::tx::WriteTx tx = before->tx_manager->begin_write();
  ASSERT_TRUE(tx.create_node(std::vector<std::string_view>{"Late"}, {}));
  tx.commit();
  // Set on the old entry alone; save_all must still notice it and write the renamed file.
  before->dirty = true;
  EXPECT_THAT(r->save_all(std::span<const uint8_t>()), IsEmpty());
  // Two nodes from the start plus the late one.
  EXPECT_EQ(stored_nodes("movies"), 3);
  // The same name twice looks nothing up.
  EXPECT_TRUE(r->rename_database("nowhere", "nowhere"));
}

TEST_F(Admin, RenameRefusals) {
  file("films", 1);
  file("people", 1);
  // A file of an unloaded database, and a studio file left behind.
  fs.put("data/old.skdb", {'S', 'K', 'D', 'B'});
  fs.put("data/people.studio.json", {'{', '}'});
  fs.put("data/films.studio.json", {'{', '}'});
  fs.put("data/leftover.studio.json", {'{', '}'});
  // old.skdb is on disk now but does not become a database: its row below expects the file error,
  // not "database 'old' already exists".
  open();
  ASSERT_TRUE(r->create_alias("p", "people"));
  ASSERT_TRUE(r->create_alias("q", "people"));
  ASSERT_TRUE(r->create_alias("f2", "films"));
  // With its alias gone, films is free to be renamed, so its rows fail for the reason they name
  // and not for a reference.
  ASSERT_TRUE(r->remove_alias("f2"));
  struct Case {
    std::string from;
    std::string to;
    std::string error;
  };
  // The row with a NUL gives the length 3, because a string built from the bare literal would stop
  // after "a" and lose the NUL.
  const std::vector<Case> cases = {
      {"films", "", "database name cannot be empty"},
      {"films", "a/b", "invalid database name 'a/b'"},
      {"films", "..", "invalid database name '..'"},
      {"films", std::string("a\0b", 3), fmt::format("invalid database name '{}'", std::string("a\0b", 3))},
      {"main", "other", "cannot rename the default database 'main'"},
      {"people", "folk", "cannot rename database 'people': referenced by alias(es): p, q"},
      // The alias test comes before the existence test.
      {"nowhere", "p", "'p' is already an alias"},
      {"films", "people", "database 'people' already exists"},
      {"nowhere", "x", "database 'nowhere' does not exist"},
      // An alias is not resolved.
      {"p", "x", "database 'p' does not exist"},
      {"films", "old", "a file for database 'old' already exists"},
      {"films", "leftover", "a file for database 'leftover' already exists"},
  };
  for (const Case& c : cases) EXPECT_EQ(r->rename_database(c.from, c.to).error(), c.error) << c.to;
  // After the refusals films is still registered, its file is unchanged, and the foreign file was
  // not overwritten.
  EXPECT_NE(r->find("films"), nullptr);
  EXPECT_EQ(stored_nodes("films"), 1);
  EXPECT_EQ(text(fs.contents("data/old.skdb")), "SKDB");
}

// A database whose file is missing, or that has none: renamed in the
// registry only, its studio document with it.
TEST_F(Admin, RenameWithoutAFile) {
  file("films", 1);
  open();
  // Taken away after the load, so the graph is in memory but the rename finds no file to move.
  ASSERT_TRUE(fs.remove("data/films.skdb"));
  ASSERT_TRUE(r->rename_database("films", "movies"));
  EXPECT_EQ(r->find("movies")->file_path, "data/movies.skdb");
  // No write came before this save: the rename itself marks the database changed, and so the file
  // appears under the new name.
  EXPECT_THAT(r->save_all(std::span<const uint8_t>()), IsEmpty());
  EXPECT_EQ(stored_nodes("movies"), 1);

  auto memory = DatabaseRegistry::register_database(fs, "main", GraphStore(), "/", std::nullopt);
  ASSERT_TRUE(memory->create_database("notes"));
  memory->find("notes")->studio_document = "{}";
  ASSERT_TRUE(memory->rename_database("notes", "jottings"));
  // Without a data directory there is no path to give, and the studio document travels inside the
  // entry.
  EXPECT_FALSE(memory->find("jottings")->file_path);
  EXPECT_EQ(memory->find("jottings")->studio_document, "{}");
}

TEST_F(Admin, UnloadAndDropRefusals) {
  file("films", 1);
  file("people", 1);
  open();
  ASSERT_TRUE(r->create_alias("p", "people"));
  for (const std::string verb : {"unload", "drop"}) {
    // Both operations follow the same rules and differ in the verb of their messages, so one set
    // of checks serves for the two.
    const auto run = [&](std::string_view name, std::string_view active) {
      return verb == "unload" ? r->unload_database(name, active) : r->drop_database(name, active);
    };
    EXPECT_EQ(run("films", "films").error(),
              fmt::format("cannot {} the currently active database 'films'", verb));
    // The default database stays, whoever asks.
    EXPECT_EQ(run("main", "films").error(), fmt::format("cannot {} the default database 'main'", verb));
    EXPECT_EQ(run("people", "main").error(),
              fmt::format("cannot {} database 'people': referenced by alias(es): p", verb));
    // The alias is not resolved, or this would report people as referenced.
    EXPECT_EQ(run("p", "main").error(), "database 'p' does not exist");
    EXPECT_EQ(run("nowhere", "main").error(), "database 'nowhere' does not exist");
  }
  auto lonely = DatabaseRegistry::register_database(fs, "solo", GraphStore(), "/", std::nullopt);
  // 'nowhere' does not exist either, so the message shows that the count of databases is tested
  // before the name is looked up.
  EXPECT_EQ(lonely->drop_database("nowhere", "x").error(), "cannot drop the last remaining database");
  EXPECT_EQ(lonely->unload_database("nowhere", "x").error(), "cannot unload the last remaining database");
  EXPECT_TRUE(fs.exists("data/films.skdb") && fs.exists("data/people.skdb"));
}

TEST_F(Admin, DropRemovesTheFilesAndFreesTheName) {
  file("films", 1);
  fs.put("data/films.studio.json", {'{', '}'});
  open();
  // This pointer keeps the entry alive after the registry lets go of it.
  const auto held = r->find("films");
  ASSERT_TRUE(r->drop_database("films", "main"));
  EXPECT_FALSE(fs.exists("data/films.skdb") || fs.exists("data/films.studio.json"));
  EXPECT_EQ(r->find("films"), nullptr);
  // A holder keeps working on it.
  EXPECT_EQ(held->tx_manager->begin_read()->node_count(), 1u);
  EXPECT_THAT(log.lines(), Contains("INFO skelvorn_server::registry: removed database file data/films.skdb"));
  EXPECT_THAT(log.lines(), Contains("INFO skelvorn_server::registry: dropped database 'films'"));
  EXPECT_THAT(log.lines(), Contains("INFO skelvorn_server::registry: released database heap regions"));
  // Succeeds because the drop freed both the name and the file; a file left behind would have
  // blocked it.
  ASSERT_TRUE(r->create_database("films"));
  // A database without a file on disk, or created empty: nothing to remove.
  ASSERT_TRUE(fs.remove("data/films.skdb"));
  // Lines from the first drop would otherwise match the two checks below.
  log.clear();
  ASSERT_TRUE(r->drop_database("films", "main"));
  EXPECT_THAT(log.lines_starting("INFO skelvorn_server::registry: removed"), IsEmpty());
  EXPECT_THAT(log.lines_starting("INFO skelvorn_server::registry: released"), IsEmpty());
}

// An unload never loses a committed write: the database is saved first,
// and stays loaded when that save fails, at whatever step.
TEST_F(Admin, UnloadSavesFirstAndStaysWhenTheSaveFails) {
  file("films", 1);
  open();
  write("films");
  // Each round fails one operation further on, until the save needs fewer than n + 1 operations
  // and the unload succeeds.
  for (uint64_t n = 0;; ++n) {
    fs.fail_at(fs.operation_count() + n, false);
    const auto unloaded = r->unload_database("films", "main");
    fs.clear_faults();
    const int64_t nodes = stored_nodes("films");
    if (unloaded) {
      EXPECT_EQ(nodes, 2);
      EXPECT_EQ(r->find("films"), nullptr);
      break;
    }
    EXPECT_THAT(unloaded.error(), StartsWith("cannot unload database 'films': saving it failed: "));
    EXPECT_NE(r->find("films"), nullptr);
    // The flag must survive a failed save: were it cleared, the next unload could skip saving and
    // lose the committed node.
    EXPECT_TRUE(r->find("films")->dirty);
    // The file holds the old graph or the new one.
    EXPECT_TRUE(nodes == 1 || nodes == 2) << nodes;
    ASSERT_LT(n, 50u);
  }
  ASSERT_TRUE(r->load_database("films", "films.skdb"));
  // One node from the file and one from write(), read back from disk.
  EXPECT_EQ(r->find("films")->tx_manager->begin_read()->node_count(), 2u);
}

// A failing database does not stop the save of the others, and each
// failure is reported.
TEST_F(Admin, SaveAllTriesEveryDatabase) {
  for (const char* name : {"a", "b", "c"}) file(name, 1);
  open();
  // Settles whatever open() left to save, so the rounds below deal with the three databases just
  // written.
  ASSERT_THAT(r->save_all(std::span<const uint8_t>()), IsEmpty());
  for (uint64_t n = 0;; ++n) {
    // A commit to each one in each round gives the save the same three databases to write again.
    for (const char* name : {"a", "b", "c"}) write(name);
    fs.fail_at(fs.operation_count() + n, false);
    const auto failures = r->save_all(std::span<const uint8_t>());
    fs.clear_faults();
    int saved = 0;
    for (const char* name : {"a", "b", "c"}) {
      const bool dirty = r->find(name)->dirty;
      EXPECT_NE(stored_nodes(name), -1) << name;
      // A successful save clears the flag, so a clean database counts as saved.
      saved += dirty ? 0 : 1;
    }
    if (failures.empty()) {
      EXPECT_EQ(saved, 3);
      break;
    }
    // One fault spoils one database: one failure is reported and 3 - 1 = 2 are saved.
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_EQ(saved, 2);
    // Saves the database that failed, so the next round begins with none left over.
    ASSERT_TRUE(r->save_all(std::span<const uint8_t>()).empty());
    ASSERT_LT(n, 100u);
  }
}

TEST_F(Admin, MemoryOnlyDatabasesAreNeverSaved) {
  auto memory = DatabaseRegistry::register_database(fs, "main", GraphStore(), "/", std::nullopt);
  ASSERT_TRUE(memory->create_database("notes"));
  auto entry = memory->find("notes");
  core::tx::WriteTx tx = entry->tx_manager->begin_write();
  ASSERT_TRUE(tx.create_node(std::vector<std::string_view>{"W"}, {}));
  tx.commit();
  entry->dirty = true;
  // Keeps the default database out of it, so the outcome depends on notes alone.
  memory->default_database()->dirty = false;
  EXPECT_THAT(memory->save_all(std::span<const uint8_t>()), IsEmpty());
  // The flag is still set: the database was passed over, not saved, and that does not count as a
  // failure.
  EXPECT_TRUE(entry->dirty);
}

TEST_F(Admin, LoadInMemoryRemovesTheUploadWhateverHappens) {
  // Opened before the file is made, so src is not loaded and merely supplies valid bytes with
  // three nodes for the upload.
  open();
  file("src", 3);
  fs.put("/tmp/up_good.skdb", fs.contents("data/src.skdb"));
  ASSERT_TRUE(fs.remove("data/src.skdb"));
  auto loaded = r->load_in_memory("up", "/tmp/up_good.skdb");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE((*loaded)->memory_only && !(*loaded)->read_only && (*loaded)->in_database_heap);
  EXPECT_FALSE((*loaded)->file_path);
  EXPECT_EQ(r->find("up")->tx_manager->begin_read()->node_count(), 3u);
  EXPECT_FALSE(fs.exists("/tmp/up_good.skdb"));

  // Begins like the other uploads but holds just seven bytes, so loading it fails; no entry may
  // remain.
  fs.put("/tmp/up_bad.skdb", {'S', 'K', 'D', 'B', 0, 1, 2});
  EXPECT_THAT(r->load_in_memory("bad", "/tmp/up_bad.skdb").error(), StartsWith("failed to"));
  EXPECT_EQ(r->find("bad"), nullptr);
  EXPECT_FALSE(fs.exists("/tmp/up_bad.skdb"));

  fs.put("/tmp/up_taken.skdb", {'S', 'K', 'D', 'B'});
  // The content is too short to load as well, yet the error is about the name, so that one is
  // reported first.
  EXPECT_EQ(r->load_in_memory("up", "/tmp/up_taken.skdb").error(), "database 'up' already exists");
  EXPECT_FALSE(fs.exists("/tmp/up_taken.skdb"));
}

TEST_F(Admin, FileClaims) {
  open();
  // Placed after open(), so the registry does not know this database and the claim is refused
  // because the file exists.
  fs.put("data/there.skdb", {'S'});
  EXPECT_FALSE(r->claim_new_file("data/there.skdb"));
  {
    // The claim lasts as long as this object, to the end of the block.
    auto claim = r->claim_new_file("data/new.skdb");
    ASSERT_TRUE(claim);
    EXPECT_FALSE(r->claim_new_file("data/new.skdb"));
    // Another spelling of the same path meets the same claim.
    EXPECT_FALSE(r->claim_new_file("data/./new.skdb"));
    EXPECT_EQ(r->create_database("new").error(), "a file for database 'new' already exists");
  }
  // The claim ended with its block although no file was made. This one is a temporary that dies
  // with the statement, which lets create_database take the name next.
  EXPECT_TRUE(r->claim_new_file("data/new.skdb"));
  EXPECT_TRUE(r->create_database("new"));
}

TEST_F(Admin, SummariesAreSortedByName) {
  for (const char* name : {"b", "a", "C"}) file(name, 1);
  open();
  ASSERT_TRUE(r->create_alias("x", "a"));
  ASSERT_TRUE(r->create_alias("y", "a"));
  std::vector<std::string> names;
  for (const DatabaseSummary& s : r->summaries()) {
    names.push_back(s.name);
    if (s.name == "a") {
      // Unordered, as this test promises an order for the names of databases and not for the
      // aliases within a summary.
      EXPECT_THAT(s.aliases, ::testing::UnorderedElementsAre("x", "y"));
    }
    EXPECT_EQ(s.is_default, s.name == "main");
  }
  // A file C.skdb is the database c.
  EXPECT_THAT(names, ElementsAre("a", "b", "c", "main"));
}

}  // namespace
}  // namespace server::registry::tests::registry_admin_test

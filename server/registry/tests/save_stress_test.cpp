// Writers of one database file that do not share a process's locks: two
// registries of this process (one reaching the data directory as "D/.") and
// two other processes (this test binary again, running the disabled writer
// test) save the database in a loop while this process reads the file back.
// Every read must load, and hold one writer's graph of one round, whole.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/storage/database.h"
#include "core/tests/log_capture.h"
#include "core/tests/temp_dir.h"
#include "server/registry/database_registry.h"

extern char** environ;

namespace server::registry {
namespace {

using core::graph::GraphStore;
using core::storage::Database;
using core::storage::FileSystem;

constexpr int kRounds = 8;
constexpr int kWriters = 4;  // two registries here, two processes
constexpr char kDatabase[] = "shared";
constexpr char kDirVariable[] = "SKELVORN_SAVE_STRESS_DIR";
constexpr char kWriterVariable[] = "SKELVORN_SAVE_STRESS_WRITER";

// Writer w's graph after its round r: 300 + 40·w nodes, all labelled
// "W<w>R<r>", with a relationship between neighbours.
uint64_t node_count_of(int writer) { return 300 + 40 * static_cast<uint64_t>(writer); }
std::string label_of(int writer, int round) { return fmt::format("W{}R{}", writer, round); }

// Replaces the database's graph by the writer's graph of `round` and saves
// it; the failures of the saves.
std::vector<std::string> write_round(DatabaseRegistry& registry, int writer, int round) {
  const auto entry = registry.find(kDatabase);
  if (!entry) return {"no database"};
  {
    core::tx::WriteTx tx = entry->graph->begin_write();
    for (const core::NodeId id : tx.all_node_ids())
      if (!tx.detach_delete_node(id)) return {"delete failed"};
    const std::string label = label_of(writer, round);
    const std::vector<std::string_view> labels = {label};
    std::optional<core::NodeId> last;
    for (uint64_t i = 0; i < node_count_of(writer); ++i) {
      const auto id = tx.create_node(labels, core::PropertyMap({{"i", core::PropertyValue(int64_t(i))}}));
      if (!id) return {id.error().message()};
      if (last && !tx.create_edge(*last, *id, "NEXT", {})) return {"create_edge failed"};
      last = *id;
    }
    tx.commit();
  }
  entry->dirty = true;
  return registry.save_all(std::span<const uint8_t>());
}

// The failures of one writer's rounds over the data directory `dir`.
std::vector<std::string> run_writer(const std::string& dir, int writer) {
  auto registry = DatabaseRegistry::load_data_dir(FileSystem::platform(), dir, kDatabase, std::nullopt);
  if (!registry) return {registry.error().message()};
  std::vector<std::string> failures;
  for (int round = 1; round <= kRounds; ++round) {
    auto f = write_round(**registry, writer, round);
    failures.insert(failures.end(), f.begin(), f.end());
  }
  return failures;
}

// What a read of the file found: "" for one writer's graph of one round,
// else what was wrong.
std::string check_file(const std::string& path) {
  FileSystem& fs = FileSystem::platform();
  auto opened = Database::read_for_load(fs, path);
  if (!opened) return "open: " + opened.error().error.message();
  auto db = Database::load(fs, path, std::move(opened->data), std::move(opened->files));
  if (!db) return "load: " + db.error().message();
  const GraphStore store = Database::into_parts(std::move(*db)).store;
  const uint64_t nodes = store.node_count();
  if (nodes == 0) return "";  // the file as created, before any round
  for (int writer = 0; writer < kWriters; ++writer) {
    if (nodes != node_count_of(writer)) continue;
    for (int round = 1; round <= kRounds; ++round)
      if (store.nodes_by_label(label_of(writer, round)).size() == nodes && store.edge_count() == nodes - 1)
        return "";
  }
  return fmt::format("a mixed graph: {} nodes, {} relationships", nodes, store.edge_count());
}

// Starts this test binary running the writer test as `writer`.
pid_t spawn_writer(const std::string& dir, int writer) {
  std::vector<std::string> env_texts = {fmt::format("{}={}", kDirVariable, dir),
                                        fmt::format("{}={}", kWriterVariable, writer)};
  std::vector<char*> env;
  for (auto& text : env_texts) env.push_back(text.data());
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=SaveStress.DISABLED_WriterProcess";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string brief = "--gtest_brief=1";  // failures only
  std::vector<char*> argv = {program.data(), filter.data(), disabled.data(), brief.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  return pid;
}

bool exited_cleanly(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Run by SaveStress.TwoRegistriesAndTwoProcesses in processes of its own.
TEST(SaveStress, DISABLED_WriterProcess) {
  const char* dir = std::getenv(kDirVariable);
  const char* writer = std::getenv(kWriterVariable);
  ASSERT_NE(dir, nullptr);
  ASSERT_NE(writer, nullptr);
  const core::testing_support::LogCapture quiet;
  EXPECT_EQ(run_writer(dir, std::atoi(writer)), std::vector<std::string>{});
}

TEST(SaveStress, TwoRegistriesAndTwoProcesses) {
  const core::testing_support::TempDir dir;
  const core::testing_support::LogCapture quiet;
  const std::string path = dir.file(std::string(kDatabase) + ".skdb");
  ASSERT_TRUE(Database::create(FileSystem::platform(), path, GraphStore(), {}));

  std::vector<pid_t> children;
  for (int writer = 2; writer < kWriters; ++writer) {
    children.push_back(spawn_writer(dir.path(), writer));
    ASSERT_GT(children.back(), 0);
  }
  std::atomic<int> running{2};
  std::vector<std::vector<std::string>> failures(2);
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 2; ++writer) {
    writers.emplace_back([&, writer] {
      // The same directory, spelt differently: one lock all the same.
      failures[writer] = run_writer(writer == 0 ? dir.path() : dir.path() + "/.", writer);
      --running;
    });
  }
  std::vector<std::string> bad_reads;
  for (int reads = 0; reads < 200 && running.load() > 0; ++reads)
    if (auto problem = check_file(path); !problem.empty()) bad_reads.push_back(problem);
  for (auto& t : writers) t.join();
  for (const pid_t child : children) EXPECT_TRUE(exited_cleanly(child));
  for (const auto& f : failures) EXPECT_EQ(f, std::vector<std::string>{});
  EXPECT_EQ(bad_reads, std::vector<std::string>{});
  EXPECT_EQ(check_file(path), "");
  EXPECT_NE(FileSystem::platform().status(path)->size, 0u);
  // Nothing is left beside the file.
  std::vector<std::string> names;
  ASSERT_EQ(core::platform::syscalls::list_directory(dir.path(), names), 0);
  EXPECT_EQ(names, std::vector<std::string>{std::string(kDatabase) + ".skdb"});
}

}  // namespace
}  // namespace server::registry

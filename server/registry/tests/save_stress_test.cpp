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
#include "core/util/try.h"
#include "server/registry/database_registry.h"

extern char** environ;

namespace server::registry::tests::save_stress_test {
namespace {

using core::graph::GraphStore;
using core::storage::Database;
using core::storage::FileSystem;

constexpr int kRounds = 10;
constexpr int kWriters = 4;  // two registries here, two processes
constexpr char kDatabase[] = "shared";
constexpr char kDirVariable[] = "SKELVORN_SAVE_STRESS_DIR";
constexpr char kWriterVariable[] = "SKELVORN_SAVE_STRESS_WRITER";

// Writer w's graph: 400 + 40·w nodes labelled "W<w>" with a relationship
// between neighbours and some text that does not compress (so a save takes
// a while), and one node labelled "Round" holding the writer and its round.
// The first round builds it; the later ones change only the round, so the
// writers spend their time saving.
uint64_t node_count_of(int writer) { return 400 + 40 * static_cast<uint64_t>(writer); }
std::string label_of(int writer) { return fmt::format("W{}", writer); }

core::PropertyMap round_properties(int writer, int round) {
  return core::PropertyMap(
      {{"w", core::PropertyValue(int64_t{writer})}, {"r", core::PropertyValue(int64_t{round})}});
}

core::StorageResult<void> build_graph(core::tx::WriteTx& tx, int writer) {
  for (const core::NodeId id : tx.all_node_ids()) TRY(tx.detach_delete_node(id));
  const std::string label = label_of(writer);
  const std::vector<std::string_view> labels = {label};
  uint64_t x = 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(writer + 1);
  std::optional<core::NodeId> last;
  for (uint64_t i = 0; i < node_count_of(writer); ++i) {
    std::string text(256, ' ');
    for (char& c : text) c = static_cast<char>('a' + (x ^= x << 13, x ^= x >> 7, x ^= x << 17) % 26);
    const core::NodeId id =
        TRY(tx.create_node(labels, core::PropertyMap({{"text", core::PropertyValue(text)}})));
    if (last) TRY(tx.create_edge(*last, id, "NEXT", {}));
    last = id;
  }
  const std::vector<std::string_view> round = {"Round"};
  TRY(tx.create_node(round, round_properties(writer, 1)));
  return {};
}

// Makes the database's graph the writer's graph of `round` and saves it;
// the failures of the saves.
std::vector<std::string> write_round(DatabaseRegistry& registry, int writer, int round) {
  const auto entry = registry.find(kDatabase);
  if (!entry) return {"no database"};
  {
    core::tx::WriteTx tx = entry->tx_manager->begin_write();
    if (round == 1) {
      if (auto r = build_graph(tx, writer); !r) return {r.error().message()};
    } else {
      const auto ids = tx.nodes_by_label("Round");
      if (ids.size() != 1) return {"no round node"};
      if (auto r = tx.set_node_properties(ids[0], round_properties(writer, round)); !r)
        return {r.error().message()};
    }
    tx.commit();
  }
  entry->dirty = true;
  return registry.save_all(std::span<const uint8_t>());
}

// The failures of one writer's rounds over the data directory `dir`.
std::vector<std::string> run_writer(const std::string& dir, int writer) {
  auto registry = DatabaseRegistry::load_data_dir(FileSystem::platform(), dir, kDatabase, std::nullopt);
  if (!registry) return {registry.error()};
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
    if (nodes != node_count_of(writer) + 1) continue;
    if (store.nodes_by_label(label_of(writer)).size() + 1 == nodes &&
        store.nodes_by_label("Round").size() == 1 && store.edge_count() + 2 == nodes)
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
}  // namespace server::registry::tests::save_stress_test

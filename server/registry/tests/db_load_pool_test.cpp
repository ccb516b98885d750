/*
 * Checks that databases loaded through a process-wide worker pool come back whole, and that the
 * per-worker heap switch is off again afterwards. The tests write a graph into an in-memory file
 * system with Database::create, read it back with read_for_load, and move the bytes into a load.
 * That load goes through the shared pool, or straight to Database::load on a one-worker pool.
 */
#include "server/registry/db_load_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/platform/memory.h"
#include "core/storage/memory_file_system.h"

namespace server::registry::tests::db_load_pool_test {
namespace {

using core::storage::Database;
using core::storage::MemoryFileSystem;

// Whether any worker of the pool, or the caller, has the switch on.
bool any_worker_on_db_heap(DbLoadPool& pool) {
  // Starts from the caller's own switch; atomic because several workers may store true at once.
  std::atomic<bool> on{core::platform::mem::use_db_heap()};
  pool.run([&] {
    core::parallel::parallel_for(0, 10000, 1, [&](size_t, size_t) {
      if (core::platform::mem::use_db_heap()) on = true;
    });
  });
  return on;
}

core::StorageResult<Database> load(MemoryFileSystem& fs, const std::string& path) {
  auto opened = Database::read_for_load(fs, path);
  // A failed read returns here, before the pool is involved.
  if (!opened) return std::unexpected(opened.error().error);
  return DbLoadPool::get().run_load(fs, path, std::move(opened->data), std::move(opened->files));
}

TEST(DbLoadPool, OnePoolForTheProcess) {
  DbLoadPool& pool = DbLoadPool::get();
  EXPECT_EQ(&pool, &DbLoadPool::get());
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one.
  EXPECT_EQ(pool.workers(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(DbLoadPool, LoadsFromAnyThreadAndLeavesNoSwitchOn) {
  MemoryFileSystem fs;
  core::graph::GraphStore g;
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(g.create_node(std::vector<std::string_view>{"N"}, {}));
  ASSERT_TRUE(Database::create(fs, "good.skdb", g, {}));
  fs.put("bad.skdb", std::vector<uint8_t>(5000, 7));

  auto db = load(fs, "good.skdb");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->store().node_count(), 500u);
  EXPECT_FALSE(any_worker_on_db_heap(DbLoadPool::get()));

  const auto failed = load(fs, "bad.skdb");
  EXPECT_FALSE(failed);
  // The workers are reused, so a failed load must not leave the switch on either.
  EXPECT_FALSE(any_worker_on_db_heap(DbLoadPool::get()));

  // From a worker of the pool itself the load runs at once, without waiting
  // for a worker to become free; from another pool's worker too.
  std::optional<core::StorageResult<Database>> inner;
  DbLoadPool::get().run([&] { inner.emplace(load(fs, "good.skdb")); });
  // The outer optional shows the lambda ran, the inner result that the load succeeded.
  ASSERT_TRUE(inner && *inner);
  core::parallel::Pool other(2);
  std::optional<core::StorageResult<Database>> from_other;
  other.run([&] { from_other.emplace(load(fs, "good.skdb")); });
  ASSERT_TRUE(from_other && *from_other);
  EXPECT_EQ((*from_other)->store().node_count(), 500u);
}

// With one worker the load and its decoding run one after another on it.
TEST(DbLoadPool, ALoadOnOneWorkerCompletes) {
  MemoryFileSystem fs;
  core::graph::GraphStore g;
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(g.create_node(std::vector<std::string_view>{"N"}, {}));
  // Sources wrap at 2000, so edge 2001 repeats edge 1 (1 to 7): the 3000 expected below counts
  // parallel edges separately.
  for (int i = 0; i < 3000; ++i)
    ASSERT_TRUE(g.create_edge(core::NodeId{i % 2000u}, core::NodeId{(i * 7) % 2000u}, "T", {}));
  ASSERT_TRUE(Database::create(fs, "one.skdb", g, {}));
  auto opened = Database::read_for_load(fs, "one.skdb");
  ASSERT_TRUE(opened);
  core::parallel::Pool one(1);
  std::optional<core::StorageResult<Database>> db;
  one.run(
      [&] { db.emplace(Database::load(fs, "one.skdb", std::move(opened->data), std::move(opened->files))); });
  ASSERT_TRUE(db && *db);
  EXPECT_EQ((*db)->store().edge_count(), 3000u);
}

}  // namespace
}  // namespace server::registry::tests::db_load_pool_test

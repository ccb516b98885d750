#pragma once

// A database path on an in-memory file system, with the open protocol as
// one verb.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/graph/invariants.h"
#include "core/storage/database.h"
#include "core/storage/memory_file_system.h"
#include "core/storage/tests/graph_fixtures.h"

namespace core::storage::testing {

// The open protocol on any file system: replay, read, open_files, load.
inline StorageResult<Database> open_database(FileSystem& fs, const std::string& path) {
  auto opened = Database::read_for_load(fs, path);
  if (!opened) return std::unexpected(opened.error().error);
  return Database::load(fs, path, std::move(opened->data), std::move(opened->files));
}

// The graph a crash image opens to, or an error text.
inline std::variant<graph::GraphStore, std::string> open_image(MemoryFileSystem& image,
                                                               const std::string& path) {
  auto db = open_database(image, path);
  if (!db) return db.error().message();
  return Database::into_parts(std::move(*db)).store;
}

// Everything a crash at any moment of `action` could leave on disk.
inline std::vector<std::unique_ptr<MemoryFileSystem>> crash_images(MemoryFileSystem& fs,
                                                                   const std::function<void()>& action) {
  std::vector<std::unique_ptr<MemoryFileSystem>> images;
  auto take = [&] {
    for (auto crash : {MemoryFileSystem::Crash::Everything, MemoryFileSystem::Crash::SyncedOnly,
                       MemoryFileSystem::Crash::DataButNoNames, MemoryFileSystem::Crash::LastWriteOnly,
                       MemoryFileSystem::Crash::TornLastWrite})
      images.push_back(fs.crash_image(crash));
  };
  take();
  fs.on_change(take);
  action();
  fs.on_change(nullptr);
  take();
  return images;
}

class DatabaseFixture : public ::testing::Test {
 protected:
  StorageResult<Database> open() { return open_database(fs, path); }

  // The graph stored at the path; fails the test when it does not load.
  graph::GraphStore reload() {
    auto db = open();
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return graph::GraphStore();
    graph::GraphStore store = Database::into_parts(std::move(*db)).store;
    EXPECT_THAT(graph::check_invariants(store), ::testing::IsEmpty());
    return store;
  }

  void save(const graph::GraphStore& g, std::span<const uint8_t> aux = {}) {
    auto r = Database::create(fs, path, g, aux);
    ASSERT_TRUE(r) << r.error().message();
  }

  MemoryFileSystem fs;
  const std::string path = "data/movies.skdb";
};

}  // namespace core::storage::testing

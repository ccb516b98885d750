#pragma once

// A database path on an in-memory file system, with the open protocol as
// one verb.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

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

// A full write encodes its records in parallel and an open reads its file in
// parallel: the file is the same byte for byte on pools of 1 and 8 workers,
// reads back whole, and the locations a full rewrite keeps are those a load
// finds.

#include "core/storage/record_pages.h"

#include <gtest/gtest.h>

#include "core/parallel/parallel.h"
#include "core/storage/database.h"
#include "core/storage/memory_file_system.h"
#include "core/storage/tests/database_fixture.h"
#include "core/tests/temp_dir.h"

namespace core::storage {
namespace {

using graph::GraphStore;
using testing::DatabaseFixture;
using ::testing::IsEmpty;
using testing::store_differences;

// Several chunks of each table (nodes, relationships with and without
// properties), the last ones partly filled.
GraphStore large_graph() {
  GraphStore g;
  const int nodes = static_cast<int>(kRecordsPerChunk) * 2 + 100;
  const std::vector<std::string_view> labels = {"N"};
  for (int i = 0; i < nodes; ++i) {
    PropertyMap p;
    p.set("i", PropertyValue(int64_t{i}));
    EXPECT_TRUE(g.create_node(labels, std::move(p)));
  }
  for (int i = 0; i < 2 * nodes; ++i) {
    PropertyMap p;
    if (i % 2 == 0) p.set("w", PropertyValue(int64_t{i}));
    EXPECT_TRUE(g.create_edge(NodeId{static_cast<uint64_t>(i % nodes)},
                              NodeId{static_cast<uint64_t>((i * 7) % nodes)}, "T", std::move(p)));
  }
  return g;
}

TEST(RecordPages, FilesAreTheSameOnOneAndEightWorkers) {
  const GraphStore g = large_graph();
  MemoryFileSystem fs;
  std::vector<std::vector<uint8_t>> files;
  for (const unsigned threads : {1u, 8u}) {
    parallel::Pool pool(threads);
    pool.run([&] { ASSERT_TRUE(Database::create(fs, "db.skdb", g, {})); });
    files.push_back(fs.contents("db.skdb"));
  }
  EXPECT_TRUE(files[0] == files[1]);
  parallel::Pool pool(8);
  pool.run([&] {
    auto db = testing::open_database(fs, "db.skdb");
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_THAT(store_differences(g, db->store()), IsEmpty());
    db->set_closed(true);
  });
}

// Files of several pieces of the parallel read.
TEST(RecordPages, FilesAreReadWholeInParallel) {
  std::vector<uint8_t> bytes((size_t{9} << 20) + 123);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  MemoryFileSystem memory;
  memory.put("a", bytes);
  const core::testing_support::TempDir dir;
  {
    auto file = FileSystem::platform().open(dir.file("a"), OpenMode::WriteCreateTruncate);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->write(bytes));
  }
  parallel::Pool pool(8);
  pool.run([&] {
    for (auto [fs, path] :
         {std::pair<FileSystem*, std::string>{&memory, "a"}, {&FileSystem::platform(), dir.file("a")}}) {
      auto read = read_whole_file(*fs, path);
      ASSERT_TRUE(read);
      EXPECT_TRUE(*read == bytes);
    }
    EXPECT_FALSE(read_whole_file(memory, "missing"));
  });
}

// A database opened without file contents saves by a full rewrite, which
// keeps where every record went for the checkpoints after it.
TEST_F(DatabaseFixture, AFullRewriteKeepsTheLocationsALoadFinds) {
  save(GraphStore());
  auto db = open();
  ASSERT_TRUE(db);
  db->store() = large_graph();
  ASSERT_TRUE(db->checkpoint());
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(db->node_locations() == again->node_locations());
  EXPECT_TRUE(db->edge_locations() == again->edge_locations());
  EXPECT_EQ(db->node_locations().size(), db->store().node_count());
  EXPECT_EQ(db->edge_locations().size(), db->store().edge_count());
}

}  // namespace
}  // namespace core::storage

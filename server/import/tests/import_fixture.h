#pragma once

// What the import tests share: a registry of one empty database, and the
// rows of a read query against it, each as its values' texts joined by
// " | ".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/storage/memory_file_system.h"
#include "cypher/executor/run_query.h"
#include "cypher/executor/value_text.h"
#include "server/registry/database_registry.h"

namespace server::import::testing_support {

class ImportTest : public ::testing::Test {
 protected:
  core::storage::MemoryFileSystem fs;
  std::unique_ptr<registry::DatabaseRegistry> registry = registry::DatabaseRegistry::register_database(
      fs, "movies", core::graph::GraphStore(), std::nullopt, std::nullopt);
  std::shared_ptr<registry::DatabaseEntry> db = registry->default_database();

  void SetUp() override { db->dirty = false; }

  std::vector<std::string> rows(std::string_view query) {
    auto tx = db->tx_manager->begin_read();
    EXPECT_TRUE(tx);
    if (!tx) return {};
    auto result = cypher::executor::run_query(*tx, query, {});
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    std::vector<std::string> out;
    if (!result) return out;
    for (const auto& record : result->rows) {
      std::string line;
      for (const auto& v : record) line += (line.empty() ? "" : " | ") + cypher::executor::value_text(v);
      out.push_back(line);
    }
    return out;
  }
};

}  // namespace server::import::testing_support

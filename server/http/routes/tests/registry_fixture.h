#pragma once

// The registry most route tests answer from: an in-memory data directory
// with the default database "skelvorn", the database "other" and the alias
// "al" for it.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/storage/memory_file_system.h"
#include "cypher/executor/run_query.h"
#include "server/http/app_state.h"

namespace server::http::routes {

class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string aliases = R"j({"al":"other"})j";
    fs_.put("data/aliases.json", std::vector<uint8_t>(aliases.begin(), aliases.end()));
    auto registry = registry::DatabaseRegistry::load_data_dir(fs_, "data", "skelvorn", std::nullopt);
    ASSERT_TRUE(registry);
    state_.registry = std::move(*registry);
    ASSERT_TRUE(state_.registry->create_database("other"));
  }
  // Runs `query` in a write transaction of `database` and commits it.
  void write(std::string_view query, std::string_view database = "skelvorn") {
    auto entry = state_.registry->get(database);
    ASSERT_TRUE(entry);
    core::tx::WriteTx tx = entry->tx_manager->begin_write();
    auto result = cypher::executor::run_query(tx, query, {});
    ASSERT_TRUE(result) << query << ": " << result.error().message();
    tx.commit();
  }

  core::storage::MemoryFileSystem fs_;
  AppState state_;
};

}  // namespace server::http::routes

/*
 * Tests the texts of the metrics and of the health answer against a registry built in memory. The
 * fixture creates three databases and fixed host figures, so uptime and memory do not depend on
 * the machine; the tests then compare whole texts or parse the JSON. They also cover a database
 * that has no reader slot left, the memory estimate around commits, and the escaping of database
 * names, which promtool checks where it is installed.
 */
#include "server/http/routes/health.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <boost/json/serialize.hpp>

#include "core/storage/memory_file_system.h"
#include "cypher/executor/run_query.h"
#include "server/http/json_parse.h"

namespace server::http::routes::tests::health_test {
namespace {

// A registry over an in-memory data directory: the default database
// "skelvorn" with 3 nodes and 2 relationships, and the databases "b" and
// "a" created in that order.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = registry::DatabaseRegistry::load_data_dir(fs_, "data", "skelvorn", std::nullopt);
    ASSERT_TRUE(registry);
    state_.registry = std::move(*registry);
    // Created out of name order, so that a sorted answer cannot come from the order of creation.
    for (const char* name : {"b", "a"}) ASSERT_TRUE(state_.registry->create_database(name));
    write("skelvorn", "CREATE (:P)-[:K]->(:P)-[:K]->(:P)");
  }
  void write(std::string_view name, std::string_view query) {
    auto entry = state_.registry->get(name);
    ASSERT_TRUE(entry);
    core::tx::WriteTx tx = entry->tx_manager->begin_write();
    ASSERT_TRUE(cypher::executor::run_query(tx, query, {}));
    // A transaction that goes out of scope without this is rolled back, and the counts would stay
    // as they were.
    tx.commit();
  }

  core::storage::MemoryFileSystem fs_;
  AppState state_;
  // Handed to the text functions as an argument, so a test can change a figure without touching
  // the host.
  HostFigures figures_{.uptime_secs = 42, .memory_in_use = 1'048'576, .disk = std::nullopt};
};

TEST_F(HealthTest, MetricsAreTheExactLinesInNameOrder) {
  // Each figure has its HELP and TYPE lines once, followed by one sample per database. The
  // comparison covers the whole text, so a changed space or line order fails as well.
  EXPECT_EQ(metrics_text(state_, figures_),
            "# HELP skelvorn_memory_bytes Current allocated memory in bytes.\n"
            "# TYPE skelvorn_memory_bytes gauge\n"
            "skelvorn_memory_bytes 1048576\n"
            "# HELP skelvorn_uptime_seconds Server uptime in seconds.\n"
            "# TYPE skelvorn_uptime_seconds gauge\n"
            "skelvorn_uptime_seconds 42\n"
            "# HELP skelvorn_nodes Total number of nodes.\n"
            "# TYPE skelvorn_nodes gauge\n"
            "skelvorn_nodes{db=\"a\"} 0\n"
            "skelvorn_nodes{db=\"b\"} 0\n"
            "skelvorn_nodes{db=\"skelvorn\"} 3\n"
            "# HELP skelvorn_edges Total number of edges.\n"
            "# TYPE skelvorn_edges gauge\n"
            "skelvorn_edges{db=\"a\"} 0\n"
            "skelvorn_edges{db=\"b\"} 0\n"
            "skelvorn_edges{db=\"skelvorn\"} 2\n");
}

TEST(LabelValue, EscapesWhatWouldEndOrBreakTheValue) {
  struct Case {
    std::string_view name;
    std::string_view written;
  };
  // Quote, backslash and line feed each gain a backslash, and the line feed turns into the letter
  // n. Tabs, braces and well-formed UTF-8 pass unchanged, while the invalid byte FF becomes the
  // three bytes of U+FFFD.
  const Case cases[] = {
      {"plain", "plain"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\b)", R"(a\\b)"},
      {"a\nb", R"(a\nb)"},
      {"tab\tand}brace", "tab\tand}brace"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_label_value(out, c.name);
    EXPECT_EQ(out, c.written) << c.name;
  }
}

TEST_F(HealthTest, HealthListsEveryDatabaseByName) {
  state_.api_key = "k";
  state_.allow_drop_database = false;
  figures_.disk = HostFigures::Disk{.free_bytes = 10, .total_bytes = 30};
  auto json = parse_json(health_text(state_, figures_));
  ASSERT_TRUE(json);
  const boost::json::object& health = json->as_object();
  std::vector<std::string> keys;
  for (const auto& member : health) keys.emplace_back(member.key());
  // Compares the order of the members too: they are sorted by name.
  EXPECT_EQ(keys, (std::vector<std::string>{"allow_drop_database", "auth_required", "databases", "disk",
                                            "memory_bytes", "status", "uptime_secs", "version"}));
  EXPECT_EQ(health.at("status").as_string(), "ok");
  EXPECT_EQ(health.at("version").as_string(), "0.6.7");
  EXPECT_EQ(health.at("uptime_secs").as_int64(), 42);
  EXPECT_TRUE(health.at("auth_required").as_bool());
  EXPECT_FALSE(health.at("allow_drop_database").as_bool());
  EXPECT_EQ(boost::json::serialize(health.at("disk")), R"j({"free_bytes":10,"total_bytes":30})j");

  const boost::json::array& dbs = health.at("databases").as_array();
  ASSERT_EQ(dbs.size(), 3u);
  // Adds up what the databases report, since the total in the health answer is this sum and not
  // the memory_in_use of the host figures.
  int64_t memory = 0;
  std::vector<std::string> names;
  for (const auto& db : dbs) {
    names.emplace_back(db.at("name").as_string());
    memory += db.at("memory_bytes").as_int64();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "skelvorn"}));
  // Position 1 is right behind the opening brace, so "default" and "edges" must be the first two
  // members.
  EXPECT_EQ(boost::json::serialize(dbs[2].as_object()).find(R"j("default":true,"edges":2,)j"), 1u);
  EXPECT_EQ(dbs[2].at("nodes").as_int64(), 3);
  EXPECT_FALSE(dbs[0].at("default").as_bool());
  EXPECT_GT(dbs[2].at("memory_bytes").as_int64(), 0);
  EXPECT_EQ(health.at("memory_bytes").as_int64(), memory);

  // Without a key no authentication is required, and without disk figures the member stays but is
  // null.
  state_.api_key.reset();
  figures_.disk.reset();
  auto open = parse_json(health_text(state_, figures_));
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->at("auth_required").as_bool());
  EXPECT_TRUE(open->at("disk").is_null());
}

TEST_F(HealthTest, ADatabaseWithEveryReaderSlotTaken) {
  auto entry = state_.registry->get("skelvorn");
  // The open transactions are kept in the vector, so the slots stay taken until the test ends. The
  // loop stops when begin_read has none left to give.
  std::vector<core::tx::ReadTx> readers;
  while (auto tx = entry->tx_manager->begin_read()) readers.push_back(std::move(*tx));
  // Metrics leave it out; health lists it with zero counts and its memory.
  const std::string metrics = metrics_text(state_, figures_);
  // Not even a zero sample may appear, as it would read like an emptied database.
  EXPECT_EQ(metrics.find("db=\"skelvorn\""), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("skelvorn_edges{db=\"b\"} 0\n"), std::string::npos) << metrics;
  auto health = parse_json(health_text(state_, figures_));
  ASSERT_TRUE(health);
  const auto& db = health->at("databases").as_array().at(2);
  EXPECT_EQ(db.at("name").as_string(), "skelvorn");
  EXPECT_EQ(db.at("nodes").as_int64(), 0);
  EXPECT_EQ(db.at("edges").as_int64(), 0);
  EXPECT_GT(db.at("memory_bytes").as_int64(), 0);
}

TEST_F(HealthTest, TheMemoryFigureIsTheCommittedOne) {
  auto entry = state_.registry->get("a");
  const uint64_t before = entry->tx_manager->committed_memory_estimate();
  {
    // An open write is not counted; a rolled-back one leaves no trace.
    core::tx::WriteTx tx = entry->tx_manager->begin_write();
    ASSERT_TRUE(cypher::executor::run_query(tx, "UNWIND range(1, 100) AS i CREATE (:N {i: i})", {}));
    // The hundred nodes exist only inside the open transaction, so the committed figure has to
    // stay the same.
    EXPECT_EQ(entry->tx_manager->committed_memory_estimate(), before);
  }
  // Leaving the block destroyed the transaction without a commit, which rolled it back.
  EXPECT_EQ(entry->tx_manager->committed_memory_estimate(), before);
  write("a", "UNWIND range(1, 100) AS i CREATE (:N {i: i})");
  EXPECT_GT(entry->tx_manager->committed_memory_estimate(), before);
}

// promtool (Debian's prometheus) reads the text of a database named with
// every character the exposition format quotes.
TEST(MetricsText, PromtoolAcceptsAwkwardDatabaseNames) {
  if (std::system("promtool --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  core::storage::MemoryFileSystem fs;
  // The first name imitates the end of a label and a second sample, the next one holds an invalid
  // byte, and the last is empty.
  for (const std::string& name :
       {std::string("we\"ird\\na}me\n{x=\"1\"}"), std::string("caf\xC3\xA9 \xFF"), std::string("")}) {
    AppState state;
    state.registry = registry::DatabaseRegistry::register_database(fs, name, core::graph::GraphStore(),
                                                                   std::nullopt, std::nullopt);
    const std::string text = metrics_text(state, HostFigures{});
    const std::string path = ::testing::TempDir() + "skelvorn_metrics.txt";
    {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
      // Closing writes out what is still buffered; promtool has to find the whole text in the
      // file.
      std::fclose(f);
    }
    // The text goes in through standard input, and only the exit status tells whether it was
    // accepted.
    const std::string command = "promtool check metrics < '" + path + "' > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << text;
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace server::http::routes::tests::health_test

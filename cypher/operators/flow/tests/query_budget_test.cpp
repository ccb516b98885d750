#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/graph/store.h"
#include "cypher/executor/run_query.h"
#include "cypher/frame/query_context.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/held_rows.h"
#include "cypher/operators/load_csv/csv_reader.h"

namespace cypher::operators::tests::query_budget_test {
namespace {

namespace fs = std::filesystem;

// Every query whose rows these operators hold (sorted, de-duplicated,
// united, buffered for a WHERE, drained under a limit over writes, the
// input rows of a file read once per row) stops with the Memory-kind error under a budget far below
// what it holds, and runs under the default budget.
class QueryBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("skelvorn_query_budget_{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream csv(dir / "rows.csv");
    for (int i = 0; i < 30000; ++i) csv << i << ",name" << i << "\n";
    load_csv::set_import_directory(dir.string());
  }
  void TearDown() override {
    frame::set_query_memory_budget(0);
    load_csv::set_import_directory(std::nullopt);
    fs::remove_all(dir);
  }
  fs::path dir;
};

TEST_F(QueryBudget, OperatorsThatHoldRowsStopAtTheBudget) {
  const char* const queries[] = {
      "UNWIND range(1, 30000) AS x RETURN x ORDER BY x DESC",
      "UNWIND range(1, 30000) AS x RETURN DISTINCT x",
      "UNWIND range(1, 30000) AS x RETURN x UNION UNWIND range(1, 10) AS x RETURN x",
      "UNWIND range(1, 30000) AS x WITH x WHERE x > 0 RETURN x",
      "UNWIND range(1, 30000) AS x CREATE (n) RETURN x LIMIT 1",
      "UNWIND range(1, 30000) AS x LOAD CSV FROM 'rows.csv' AS r RETURN r LIMIT 1",
  };
  for (const char* query : queries) {
    frame::set_query_memory_budget(64 << 10);
    core::graph::GraphStore small;
    auto refused = executor::run_query(small, query, {});
    ASSERT_FALSE(refused.has_value()) << query;
    EXPECT_EQ(refused.error().kind(), QueryError::Kind::Memory) << query << ": " << refused.error().message();
    frame::set_query_memory_budget(0);
    core::graph::GraphStore ample;
    auto ran = executor::run_query(ample, query, {});
    EXPECT_TRUE(ran.has_value()) << query << ": " << (ran ? "" : ran.error().message());
  }
}

// UNION ALL passes its parts' rows on as they come, holding none of them,
// and UNWIND of range() counts its values without building the list: the
// same query runs under the budget at which the operators above stop.
TEST_F(QueryBudget, UnionAllOfUnwoundRangesHoldsNoRows) {
  frame::set_query_memory_budget(64 << 10);
  core::graph::GraphStore small;
  auto ran = executor::run_query(
      small, "UNWIND range(1, 15000) AS x RETURN x UNION ALL UNWIND range(1, 15000) AS x RETURN x", {});
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->rows.size(), 30'000u);
}

// Held rows give their charge back as they leave, and all of it at the end.
TEST(HeldRows, GiveTheirChargeBackAsTheyLeave) {
  const auto context = std::make_shared<const frame::QueryContext>(ValueMap{}, std::nullopt, 1 << 30);
  std::vector<frame::Frame> rows;
  frame::BudgetCharge charge(context);
  for (int i = 0; i < 4096; ++i) {
    rows.push_back(frame::take_row_sized(2));
    rows.back()[1] = frame::FrameValue::from_value(CypherValue(std::string(100, 'x')));
    ASSERT_TRUE(charge.grow(frame::row_bytes(rows.back())));
  }
  const uint64_t all = context->memory_budget().used();
  EXPECT_GT(all, 4096u * 100);
  HeldRows held(std::move(rows), std::move(charge));
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(held.next().has_value());
  EXPECT_LE(context->memory_budget().used(), all / 2 + 4096);
  EXPECT_GE(context->memory_budget().used(), all / 2 - 4096);
  while (held.next()) {
  }
  EXPECT_EQ(context->memory_budget().used(), 0u);
}

TEST(RowBytes, CountWhatBoxedCellsOwn) {
  frame::Frame row = frame::take_row_sized(3);
  const uint64_t empty = frame::row_bytes(row);
  row[0] = frame::FrameValue::from_value(CypherValue(int64_t{5}));
  EXPECT_EQ(frame::row_bytes(row), empty);
  row[1] = frame::FrameValue::from_value(CypherValue(std::string(1000, 'a')));
  EXPECT_GE(frame::row_bytes(row), empty + 1000);
  CypherList nested;
  for (int i = 0; i < 100; ++i) nested.push_back(CypherValue(CypherList{CypherValue(std::string(50, 'b'))}));
  EXPECT_GE(frame::value_heap_bytes(CypherValue(std::move(nested))), 100u * 50);
}

}  // namespace
}  // namespace cypher::operators::tests::query_budget_test

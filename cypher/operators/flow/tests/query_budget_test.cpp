#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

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

// The sanitizers' allocator reports each block asked for and given back;
// the optimised program has no such hooks (weak: null there).
extern "C" [[gnu::weak]] int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
extern "C" [[gnu::weak]] size_t __sanitizer_get_allocated_size(const volatile void* p);

std::atomic<bool> measuring{false};
std::atomic<int64_t> live_bytes{0};
std::atomic<int64_t> peak_bytes{0};

void on_malloc(const volatile void*, size_t size) {
  if (!measuring.load(std::memory_order_relaxed)) return;
  const int64_t now = live_bytes.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  for (int64_t p = peak_bytes.load(); p < now && !peak_bytes.compare_exchange_weak(p, now);) {
  }
}

void on_free(const volatile void* block) {
  if (!measuring.load(std::memory_order_relaxed) || block == nullptr) return;
  live_bytes.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(block)));
}

// The most the heap grew by while `f` ran, in bytes asked for; none where
// the allocator does not report its blocks.
std::optional<uint64_t> heap_growth(const std::function<void()>& f) {
  if (__sanitizer_install_malloc_and_free_hooks == nullptr) return std::nullopt;
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  if (!installed) return std::nullopt;
  live_bytes = 0;
  peak_bytes = 0;
  measuring = true;
  f();
  measuring = false;
  return static_cast<uint64_t>(peak_bytes.load());
}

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

// A sort holds its rows, their keys, its positions, the merge's buffer and
// the vector of the rows' new order at once, each charged at what it
// costs: a budget one byte short of the heap the query took stops it with
// the Memory kind, and half as much again runs it, so the error still comes
// near the heap really used. (The rows' buffers, their allocator's headers
// and the sort's own arrays went uncounted, a third of what it held.)
TEST_F(QueryBudget, ASortIsChargedWhatItHolds) {
  const char* const query = "UNWIND range(1, 65536) AS x WITH x ORDER BY -x SKIP 65535 RETURN x";
  core::graph::GraphStore g;
  const std::optional<uint64_t> held = heap_growth([&] { ASSERT_TRUE(executor::run_query(g, query, {})); });
  if (!held) GTEST_SKIP() << "the allocator does not report its blocks";
  ASSERT_GT(*held, 65536u * 64);
  for (const uint64_t budget : {*held - 1, *held / 2 * 3}) {
    frame::set_query_memory_budget(budget);
    auto ran = executor::run_query(g, query, {});
    if (budget < *held) {
      ASSERT_FALSE(ran.has_value()) << budget;
      EXPECT_EQ(ran.error().kind(), QueryError::Kind::Memory) << ran.error().message();
    } else {
      ASSERT_TRUE(ran.has_value()) << budget << ": " << ran.error().message();
      ASSERT_EQ(ran->rows.size(), 1u);
    }
  }
}

// ORDER BY ... LIMIT k holds its k rows, their keys and one block of rows
// at a time, all charged while held, and drops every row that falls out of
// its k: over 600 texts of 32 KiB (39 MB with their keys) the first comes
// under a budget of 20 MiB (the projections below hold batches of 4 MiB)
// whatever shape its key takes (the text, a list, a map's entry, an
// expression), and all 600 do not fit it. It
// held every row and key it was offered, uncharged until a block of 1,024
// rows had gathered (at 32 MB a row, 5.5 GB under a 2 GB limit).
TEST_F(QueryBudget, ATopKHoldsWhatItKeepsAndNoMore) {
  const std::string rows = "WITH reduce(s = 'ab', i IN range(1, 14) | s + s) AS s UNWIND range(1, 600) AS i ";
  struct Case {
    std::string query;
    std::string last;  // the answer's last characters
  };
  const Case cases[] = {
      {"RETURN s + toString(i) AS t ORDER BY t LIMIT 1", "b1"},
      {"WITH s + toString(i) AS t ORDER BY t DESC LIMIT 1 RETURN right(t, 3) AS t", "b99"},
      {"WITH [s + toString(i)] AS t ORDER BY t LIMIT 1 RETURN right(t[0], 3) AS t", "ab1"},
      {"WITH {a: s + toString(i)} AS t ORDER BY t.a LIMIT 1 RETURN right(t.a, 3) AS t", "ab1"},
      {"WITH s, i ORDER BY s + toString(i) DESC LIMIT 1 RETURN toString(i) AS t", "99"},
  };
  core::graph::GraphStore g;
  for (const Case& c : cases) {
    const std::string query = rows + c.query;
    frame::set_query_memory_budget(20 << 20);
    auto ran = executor::run_query(g, query, {});
    ASSERT_TRUE(ran.has_value()) << query << ": " << ran.error().message();
    ASSERT_EQ(ran->rows.size(), 1u) << query;
    const std::string t(ran->rows[0][0].as_string());
    EXPECT_TRUE(t.ends_with(c.last)) << query << ": " << t.substr(t.size() - std::min<size_t>(t.size(), 8));

    std::string many = query;
    many.replace(many.find("LIMIT 1"), 7, "LIMIT 600");
    auto refused = executor::run_query(g, many, {});
    ASSERT_FALSE(refused.has_value()) << many;
    EXPECT_EQ(refused.error().kind(), QueryError::Kind::Memory) << many << ": " << refused.error().message();
    frame::set_query_memory_budget(0);
    EXPECT_TRUE(executor::run_query(g, many, {}).has_value()) << many;
  }
}

// A write clause's rows are charged while it holds them, the input it
// drains before its first write and what its writes bind in them (a new
// node, an entity read back in full with its properties): a budget far
// below them stops the query with the Memory kind, the default budget runs
// it. None of it was charged: UNWIND range(1, 50000000) AS x CREATE () grew
// to 4.97 GB under a 2 GB limit before the store's check failed, and SET of
// a list of 1,900 numbers on 120,000 nodes, each row then holding its node
// with the list, to 7.3 GB.
TEST_F(QueryBudget, AWriteChargesTheRowsItHolds) {
  const char* const queries[] = {
      "UNWIND range(1, 100000) AS x CREATE ()",
      "UNWIND range(1, 300) AS x CREATE (n:N {l: range(1, 1900)}) RETURN count(*)",
      "MATCH (m:M) SET m.y = 1 RETURN count(*)",
      "MATCH (m:M) SET m.l = range(1, 1900) RETURN count(*)",
      "MATCH (m:M) REMOVE m.x RETURN count(*)",
      "UNWIND range(1, 300) AS i MERGE (n:K {i: i}) ON CREATE SET n.l = range(1, 1900) RETURN count(*)",
      "MATCH (m:M) MERGE (m)-[:R]->(:T) RETURN count(*)",
  };
  for (const char* query : queries) {
    const auto graph = [] {
      core::graph::GraphStore g;
      EXPECT_TRUE(
          executor::run_query(g, "UNWIND range(1, 300) AS i CREATE (:M {x: i, l: range(1, 1900)})", {}));
      return g;
    };
    core::graph::GraphStore small = graph();
    frame::set_query_memory_budget(4 << 20);
    auto refused = executor::run_query(small, query, {});
    frame::set_query_memory_budget(0);
    ASSERT_FALSE(refused.has_value()) << query;
    EXPECT_EQ(refused.error().kind(), QueryError::Kind::Memory) << query << ": " << refused.error().message();
    core::graph::GraphStore ample = graph();
    auto ran = executor::run_query(ample, query, {});
    EXPECT_TRUE(ran.has_value()) << query << ": " << (ran ? "" : ran.error().message());
  }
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
  // A full node holds its stored values, a list's every element.
  core::PropertyList numbers(1000, core::PropertyValue(int64_t{7}));
  CypherNode node{
      core::NodeId{1}, {"A"}, core::PropertyMap({{"l", core::PropertyValue(std::move(numbers))}})};
  EXPECT_GE(frame::value_heap_bytes(CypherValue(std::move(node))), 1000u * sizeof(core::PropertyValue));
}

}  // namespace
}  // namespace cypher::operators::tests::query_budget_test

// The node columns that a read transaction keeps (core/tx/node_column_cache.h)
// against the nodes' property lists: the whole-graph queries that read them
// (grouping by a text, ranking by a number, an equality filter on a text, a
// label's node list) give the same rows over a read transaction whose
// columns' budget holds none, some or all of what they need, as over the
// store itself, which keeps no columns. A budget too small for a column
// sends its readers to the lists; a budget that holds the label's list and
// a column or two sends some of them to the columns and the rest to the
// lists, in one query.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/graph/store.h"
#include "core/memory_accounting.h"
#include "core/tx/node_column_cache.h"
#include "core/tx/tx_manager.h"
#include "cypher/executor/run_query.h"
#include "cypher/executor/value_text.h"
#include "cypher/frame/memory_budget.h"

namespace cypher::tests::node_column_budget_test {
namespace {

using core::PropertyValue;
using core::tx::NodeColumnCache;

constexpr int64_t kPersons = 20000;

// Persons with a city among seven texts (missing on every eleventh), an
// age, a score (a float, an integer on every ninth, with ties), a unique
// email and id; a few nodes of another label with the same keys.
core::graph::GraphStore people() {
  const char* const cities[] = {"Oslo", "Zürich", "", "Lima", "Kyiv", "Nara", "Quito"};
  core::graph::GraphStore store;
  for (int64_t n = 0; n < kPersons + 300; ++n) {
    const bool person = n < kPersons;
    std::vector<core::PropertyMap::Entry> props{
        {"id", n},
        {"age", 18 + (n * 7919) % 63},
        {"score",
         n % 9 == 0 ? PropertyValue(n % 100) : PropertyValue(static_cast<double>((n * 31) % 1000) / 10.0)},
        {"email", fmt::format("p{}@example.org", n)},
    };
    if (n % 11 != 0) props.emplace_back("city", cities[(n * n + n / 7) % 7]);
    std::vector<std::string_view> labels{person ? "Person" : "Other"};
    EXPECT_TRUE(store.create_node(labels, core::PropertyMap(std::move(props))).has_value());
  }
  return store;
}

const char* const kQueries[] = {
    "MATCH (p:Person) RETURN p.city AS city, count(*) AS c, avg(p.age) AS a ORDER BY c DESC, city LIMIT 10",
    ("MATCH (p:Person) RETURN p.city AS city, count(p) AS c, sum(p.age) AS s, min(p.score) AS lo, "
     "max(p.score) AS hi"),
    "MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s DESC, id LIMIT 10",
    "MATCH (p:Person) RETURN p.id AS id, p.age AS a ORDER BY a, id LIMIT 25",
    "MATCH (p:Person) WHERE p.email = $email RETURN p.id AS id",
    "MATCH (p:Person) WHERE p.city = 'Lima' RETURN count(*) AS c",
    "MATCH (p:Person) RETURN count(*) AS c, sum(p.age) AS s, avg(p.score) AS a",
};

std::string answer_of(const QueryExpected<executor::QueryResult>& result) {
  if (!result) return "error: " + result.error().message();
  std::string text;
  for (const auto& row : result->rows) {
    for (const CypherValue& v : row) text += executor::value_text(v) + " | ";
    text += "\n";
  }
  return text;
}

class NodeColumnBudget : public ::testing::Test {
 protected:
  void SetUp() override { limit_before_ = core::memory_limit(); }
  void TearDown() override {
    NodeColumnCache::set_budget(0);
    core::set_memory_limit(limit_before_);
    frame::set_query_memory_budget(0);
  }

 private:
  uint64_t limit_before_ = 0;
};

TEST_F(NodeColumnBudget, ColumnsThatDoNotAllFitGiveTheListsAnswers) {
  const ValueMap params = {{"email", CypherValue(fmt::format("p{}@example.org", kPersons / 3))}};
  core::graph::GraphStore plain = people();
  std::vector<std::string> want;
  for (const char* query : kQueries) {
    want.push_back(answer_of(executor::run_query(plain, query, params)));
    EXPECT_EQ(want.back().find("error"), std::string::npos) << query << ": " << want.back();
  }
  // A number column takes 8 bytes a node, the label's list 8 a person, the
  // city's codes 2 and the emails' hashes 4: budgets for none, for the
  // list and a little, for the list and about two columns, and for all.
  const uint64_t node_bytes = 8 * (kPersons + 300);
  const uint64_t budgets[] = {1, node_bytes + 1000, 3 * node_bytes, uint64_t{1} << 30};
  uint64_t kept_by_all = 0;
  for (const uint64_t budget : budgets) {
    SCOPED_TRACE(fmt::format("budget {}", budget));
    NodeColumnCache::set_budget(budget);
    core::tx::TxManager manager(people());
    // Twice: the first reader builds what fits, the second reads it kept.
    for (int pass = 0; pass < 2; ++pass) {
      auto tx = manager.begin_read().value();
      for (size_t q = 0; q < std::size(kQueries); ++q)
        EXPECT_EQ(answer_of(executor::run_query(tx, kQueries[q], params)), want[q]) << kQueries[q];
    }
    const uint64_t kept = NodeColumnCache::kept_bytes();
    EXPECT_LE(kept, budget);
    if (budget == budgets[0]) {
      EXPECT_EQ(kept, 0u);
    } else if (budget == budgets[2]) {
      EXPECT_GT(kept, node_bytes) << "the list and a column or more";
      kept_by_all = kept;
    } else if (budget == budgets[3]) {
      EXPECT_GT(kept, kept_by_all) << "more than the small budget held";
    }
  }
}

// With a memory limit, a column is built only within what the limit has
// left beside what the process holds: under a limit the process is already
// past, nothing is kept and the answers stay those of the lists.
TEST_F(NodeColumnBudget, ALimitAlreadyReachedKeepsNoColumn) {
  const ValueMap params = {{"email", CypherValue("p7@example.org")}};
  core::graph::GraphStore plain = people();
  core::tx::TxManager manager(people());
  // The queries' own budget comes from the limit unless set, and so does
  // the columns' (which would hold them all here).
  frame::set_query_memory_budget(uint64_t{256} << 20);
  NodeColumnCache::set_budget(uint64_t{1} << 30);
  core::set_memory_limit(core::measure_memory_in_use() / 4 * 3);
  std::vector<std::string> got;
  {
    auto tx = manager.begin_read().value();
    for (const char* query : kQueries) got.push_back(answer_of(executor::run_query(tx, query, params)));
  }
  EXPECT_EQ(NodeColumnCache::kept_bytes(), 0u);
  for (size_t q = 0; q < std::size(kQueries); ++q)
    EXPECT_EQ(got[q], answer_of(executor::run_query(plain, kQueries[q], params))) << kQueries[q];
}

}  // namespace
}  // namespace cypher::tests::node_column_budget_test

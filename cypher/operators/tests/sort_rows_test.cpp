#include "cypher/operators/sort_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/graph/store.h"
#include "core/util/merge_sort.h"
#include "cypher/eval/tests/eval_fixture.h"
#include "cypher/executor/run_query.h"
#include "cypher/frame/query_context.h"
#include "cypher/parser/parse.h"
#include "cypher/planner/index_catalog.h"
#include "cypher/planner/plan_statement.h"
#include "cypher/row_interpreter/run_plan_rows.h"
#include "cypher/semantic/analyze.h"
#include "cypher/tests/value_builders.h"

namespace cypher::operators::tests::sort_rows_test {
namespace {

ast::SortItem item(const char* variable, bool ascending = true) {
  return ast::SortItem{ast::Expr(ast::Expr::Variable{variable}), ascending};
}

// The positions of `keys` (one item) in sorted order.
std::vector<uint64_t> sorted(const std::vector<CypherValue>& keys, bool ascending) {
  std::vector<uint64_t> p(keys.size());
  for (size_t i = 0; i < p.size(); ++i) p[i] = i;
  const ast::SortItem items[] = {item("k", ascending)};
  sort_rows(p, items, keys);
  return p;
}

bool is_permutation_of_positions(std::vector<uint64_t> p) {
  std::sort(p.begin(), p.end());
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i] != i) return false;
  return true;
}

TEST(SortRows, OneItemOrdersByTheTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<CypherValue> keys;
    std::vector<uint64_t> ascending;
    std::vector<uint64_t> descending;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{CypherValue(1)}, {0}, {0}},
      // Null last ascending, first descending.
      {{CypherValue(), CypherValue(2), CypherValue(1)}, {2, 1, 0}, {0, 1, 2}},
      // NaN after every number, before null.
      {{CypherValue(nan), CypherValue(), CypherValue(1e300), CypherValue(-1)}, {3, 2, 0, 1}, {1, 0, 2, 3}},
      // Signed integers: the smallest first.
      {{CypherValue(0), CypherValue(std::numeric_limits<int64_t>::min()), CypherValue(-1)},
       {1, 2, 0},
       {0, 2, 1}},
      // Kinds by rank: strings before booleans before numbers.
      {{CypherValue(1), CypherValue(true), CypherValue("b"), CypherValue("a")}, {3, 2, 1, 0}, {0, 1, 2, 3}},
      // Ties (1 and 1.0, two nulls) keep their input order both ways.
      {{CypherValue(1.0), CypherValue(), CypherValue(1), CypherValue(), CypherValue(0)},
       {4, 0, 2, 1, 3},
       {1, 3, 0, 2, 4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sorted(c.keys, true), c.ascending) << c.keys.size();
    EXPECT_EQ(sorted(c.keys, false), c.descending) << c.keys.size();
  }
}

TEST(SortRows, LaterItemsDecideOnlyAmongTies) {
  // (a, b) per row; a ascending, then b descending.
  const std::vector<CypherValue> keys{CypherValue(2), CypherValue(1), CypherValue(1), CypherValue(5),
                                      CypherValue(1), CypherValue(9), CypherValue(2), CypherValue(7),
                                      CypherValue(1), CypherValue(5)};
  std::vector<uint64_t> p{0, 1, 2, 3, 4};
  const ast::SortItem items[] = {item("a"), item("b", false)};
  sort_rows(p, items, keys);
  EXPECT_EQ(p, (std::vector<uint64_t>{2, 1, 4, 3, 0}));
}

// Against std::stable_sort under a consistent order: ties keep their input
// order under ASC and DESC, on both sides of the insertion-sort threshold.
TEST(SortRows, StableLikeTheStandardStableSort) {
  std::mt19937 rng(5);
  for (size_t n : {2u, 20u, 21u, 100u, 5000u}) {
    std::vector<CypherValue> keys;
    std::vector<int64_t> plain;
    for (size_t i = 0; i < n; ++i) {
      plain.push_back(static_cast<int64_t>(rng() % 7));
      keys.emplace_back(plain.back());
    }
    for (bool ascending : {true, false}) {
      std::vector<uint64_t> want(n);
      for (size_t i = 0; i < n; ++i) want[i] = i;
      std::stable_sort(want.begin(), want.end(), [&](uint64_t a, uint64_t b) {
        return ascending ? plain[a] < plain[b] : plain[a] > plain[b];
      });
      EXPECT_EQ(sorted(keys, ascending), want) << n << (ascending ? " ASC" : " DESC");
    }
  }
}

// Keys the total order does not order consistently (numbers against dates
// of the same rank, integers beyond 2^53 against floats, NaN among them):
// the sort still returns every row exactly once.
TEST(SortRows, PermutationUnderAnInconsistentOrder) {
  std::mt19937 rng(9);
  const CypherValue pool[] = {
      CypherValue(int64_t{9007199254740993}),
      CypherValue(9007199254740992.0),
      CypherValue(int64_t{9007199254740992}),
      CypherValue(std::numeric_limits<double>::quiet_NaN()),
      CypherValue(CypherDate{value_builders::ymd(2024, 1, 1)}),
      CypherValue(3),
      CypherValue(2.5),
      CypherValue(),
      CypherValue("s"),
  };
  for (size_t n : {3u, 21u, 1000u, 20000u}) {
    std::vector<CypherValue> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back(pool[rng() % std::size(pool)]);
    for (bool ascending : {true, false})
      EXPECT_TRUE(is_permutation_of_positions(sorted(keys, ascending))) << n;
  }
}

// The on-the-fly predicate of the parallel pipeline evaluates its keys at
// every comparison: with rand() it answers at random, and whole rows still
// come back each exactly once.
TEST(SortRows, RowsSortedByRandomKeysAtEveryComparison) {
  core::graph::GraphStore store;
  frame::FrameLayout layout;
  layout.declare("i", frame::FrameLayout::kDeclaredSlotKind);
  const ast::SortItem items[] = {ast::SortItem{eval::testing::parse_expr("rand()"), true},
                                 ast::SortItem{eval::testing::parse_expr("i % 3"), false}};
  std::vector<frame::Frame> rows;
  for (int64_t i = 0; i < 3000; ++i) {
    frame::Frame row = frame::take_row_sized(1);
    row[0] = frame::FrameValue::from_value(CypherValue(i));
    rows.push_back(std::move(row));
  }
  const auto context = std::make_shared<frame::QueryContext>(ValueMap{});
  frame::QueryContextScope scope(context);
  const RowSortContext sort_context{items, store, layout};
  core::util::merge_sort(rows, [&](const frame::Frame& a, const frame::Frame& b) {
    return compare_rows_by_sort_items(sort_context, a, b);
  });
  std::vector<int64_t> seen;
  for (const frame::Frame& row : rows) seen.push_back(row[0].to_value().as_int());
  std::sort(seen.begin(), seen.end());
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int64_t>(i));
}

// ORDER BY rand() and ORDER BY over mixed kinds, in the operator engine and
// in the row interpreter: every row once.
TEST(SortRows, QueriesOrderedByRandomAndMixedKeysKeepEveryRow) {
  core::graph::GraphStore store;
  const char* queries[] = {
      "UNWIND range(0, 4999) AS i RETURN i ORDER BY rand()",
      "UNWIND range(0, 4999) AS i RETURN i ORDER BY CASE i % 4 WHEN 0 THEN 9007199254740993 WHEN 1 THEN "
      "9007199254740992.0 WHEN 2 THEN date('2024-01-01') ELSE i END DESC",
  };
  for (const char* query : queries) {
    auto result = executor::run_query(store, query, {});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    std::vector<int64_t> seen;
    for (const auto& row : result->rows) seen.push_back(row.at(0).as_int());
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 5000u) << query;
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int64_t>(i)) << query;

    auto parsed = parser::parse(query);
    ASSERT_TRUE(parsed.has_value());
    auto analysis = semantic::analyze(parsed->statement, {});
    ASSERT_TRUE(analysis.has_value());
    auto plan = planner::plan_statement(parsed->statement, *analysis, planner::IndexCatalog{});
    ASSERT_TRUE(plan.has_value());
    const auto context = std::make_shared<frame::QueryContext>(ValueMap{});
    frame::QueryContextScope scope(context);
    auto rows = row_interpreter::run_plan_rows(*plan, ValueMap{}, store);
    ASSERT_TRUE(rows.has_value());
    seen.clear();
    for (const ValueMap& row : *rows) seen.push_back(row.at("i").as_int());
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 5000u) << query;
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int64_t>(i)) << query;
  }
}

}  // namespace
}  // namespace cypher::operators::tests::sort_rows_test

#include "cypher/operators/sort_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/graph/store.h"
#include "core/parallel/parallel.h"
#include "core/tx/tx_manager.h"
#include "core/util/merge_sort.h"
#include "core/util/try.h"
#include "cypher/eval/tests/eval_fixture.h"
#include "cypher/executor/query_scope.h"
#include "cypher/executor/run_query.h"
#include "cypher/frame/query_context.h"
#include "cypher/functions/builtin.h"
#include "cypher/functions/numeric_functions.h"
#include "cypher/operators/pipeline_par/pipeline_match.h"
#include "cypher/parser/parse.h"
#include "cypher/planner/index_catalog.h"
#include "cypher/planner/plan_statement.h"
#include "cypher/row_interpreter/run_plan_rows.h"
#include "cypher/semantic/analyze.h"
#include "cypher/tests/value_builders.h"
#include "cypher/value_order.h"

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

// The rows of `query` planned without the optimizer and run by the row
// interpreter.
QueryExpected<std::vector<ValueMap>> interpreted_rows(const char* query,
                                                      const core::graph::GraphStore& store) {
  auto parsed = TRY(parser::parse(query));
  auto analysis = TRY(semantic::analyze(parsed.statement, {}));
  auto plan = TRY(planner::plan_statement(parsed.statement, analysis, planner::IndexCatalog{}));
  const auto context = std::make_shared<frame::QueryContext>(ValueMap{});
  frame::QueryContextScope scope(context);
  return row_interpreter::run_plan_rows(plan, ValueMap{}, store);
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

    auto rows = interpreted_rows(query, store);
    ASSERT_TRUE(rows.has_value());
    seen.clear();
    for (const ValueMap& row : *rows) seen.push_back(row.at("i").as_int());
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 5000u) << query;
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int64_t>(i)) << query;
  }
}

// How many draws of rand() the counter has given so far, found by taking
// one more and looking its value up in the sequence.
uint64_t rand_draws_so_far() {
  const double drawn = functions::call_builtin("rand", {})->as_float();
  for (uint64_t counter = 42; counter < 42 + 50'000'000; ++counter)
    if (functions::rand_value(counter) == drawn) return counter + 1 - 42;
  ADD_FAILURE() << "rand() gave a value of no counter";
  return 0;
}

struct SortedCase {
  const char* text;
  size_t column;  // the sorted column
  bool ascending;
  bool distinct;  // strictly ordered
  int64_t rows;   // -1: not known beforehand
  uint64_t draws;
};

void expect_sorted(const std::vector<CypherValue>& values, const SortedCase& c) {
  if (c.rows >= 0) {
    EXPECT_EQ(static_cast<int64_t>(values.size()), c.rows);
  }
  EXPECT_GT(values.size(), 2u);
  for (size_t i = 1; i < values.size(); ++i) {
    const std::weak_ordering order =
        c.ascending ? order_cmp(values[i - 1], values[i]) : order_cmp(values[i], values[i - 1]);
    ASSERT_TRUE(c.distinct ? order < 0 : order <= 0) << "row " << i;
  }
}

// Runs the case, which must draw rand() once per row and sort its column;
// answers the column's name.
std::string expect_sorted_run(core::graph::GraphAccess& graph, const SortedCase& c,
                              executor::QueryOptions options) {
  const uint64_t before = rand_draws_so_far();
  auto result = executor::run_query(graph, c.text, {}, options);
  const uint64_t after = rand_draws_so_far();
  if (!result) {
    ADD_FAILURE() << result.error().message();
    return {};
  }
  EXPECT_EQ(after - before - 1, c.draws);
  std::vector<CypherValue> values;
  for (const executor::Record& row : result->rows) values.push_back(row.at(c.column));
  expect_sorted(values, c);
  return result->columns.at(c.column);
}

// ORDER BY an alias sorts the values the projection returns, and computes
// each row's value once: with rand(), a second evaluation is other values.
// Through the operators with the optimizer off and on, and through the row
// interpreter.
TEST(SortRows, SortedAliasesAreTheReturnedValues) {
  core::graph::GraphStore store;
  const SortedCase cases[] = {
      {"UNWIND range(1, 200) AS r RETURN rand() AS x ORDER BY x", 0, true, false, 200, 200},
      {"UNWIND range(1, 200) AS r RETURN toInteger(rand() * 100) AS x ORDER BY x DESC LIMIT 20", 0, false,
       false, 20, 200},
      {"UNWIND range(1, 200) AS r RETURN DISTINCT toInteger(rand() * 50) AS x ORDER BY x", 0, true, true, -1,
       200},
      {"UNWIND range(1, 200) AS r WITH DISTINCT toInteger(rand() * 50) AS x ORDER BY x DESC LIMIT 10 "
       "WHERE x > 0 RETURN x",
       0, false, true, -1, 200},
      {"UNWIND range(1, 200) AS r WITH rand() AS x ORDER BY x RETURN x", 0, true, false, 200, 200},
      {"UNWIND range(1, 200) AS r WITH r, rand() AS x ORDER BY x + 1 DESC SKIP 5 LIMIT 50 RETURN x", 0, false,
       false, 50, 200},
      {"UNWIND range(1, 200) AS r WITH rand() AS x ORDER BY x WHERE x < 0.5 RETURN x", 0, true, false, -1,
       200},
      {"UNWIND range(1, 200) AS r RETURN toInteger(rand() * 20) AS x, count(*) AS c ORDER BY x", 0, true,
       true, -1, 200},
      // The other items are computed for the rows the cut keeps.
      {"UNWIND range(1, 200) AS r RETURN r * 2 AS y, rand() AS x ORDER BY x LIMIT 10", 1, true, false, 10,
       200},
      // The alias names an input variable another item reads.
      {"UNWIND range(1, 200) AS r RETURN r AS t, rand() AS r ORDER BY r", 1, true, false, 200, 200},
  };
  for (const SortedCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string column;
    for (const bool optimize : {false, true}) {
      SCOPED_TRACE(optimize);
      column = expect_sorted_run(store, c, executor::QueryOptions{.optimize = optimize});
    }
    auto rows = interpreted_rows(c.text, store);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    std::vector<CypherValue> values;
    for (const ValueMap& row : *rows) values.push_back(row.at(column));
    expect_sorted(values, c);
  }
  // The item that took the alias's name read the input's variable.
  auto result =
      executor::run_query(store, "UNWIND range(1, 200) AS r RETURN r AS t, rand() AS r ORDER BY r", {});
  ASSERT_TRUE(result.has_value());
  std::vector<int64_t> t;
  for (const executor::Record& row : result->rows) t.push_back(row.at(0).as_int());
  std::sort(t.begin(), t.end());
  for (size_t i = 0; i < t.size(); ++i) ASSERT_EQ(t[i], static_cast<int64_t>(i + 1));
}

// The same over a scan large enough for the parallel pipeline, which sorts
// and cuts each chunk before it merges them.
TEST(SortRows, SortedAliasesAreTheReturnedValuesInParallel) {
  core::graph::GraphStore store;
  const std::vector<std::string_view> labels{"N"};
  for (int64_t i = 0; i < 20'000; ++i)
    ASSERT_TRUE(
        store.create_node(labels, core::PropertyMap(std::vector<core::PropertyMap::Entry>{{"v", i % 100}}))
            .has_value());
  core::tx::TxManager manager(std::move(store));
  auto tx = manager.begin_read().value();
  const SortedCase cases[] = {
      {"MATCH (n:N) RETURN n.v + rand() AS x ORDER BY x DESC LIMIT 50", 0, false, false, 50, 20'000},
      {"MATCH (n:N) RETURN n.v AS v, rand() AS x ORDER BY x", 1, true, false, 20'000, 20'000},
      {"MATCH (n:N) RETURN DISTINCT toInteger(rand() * 1000) AS x ORDER BY x", 0, true, true, -1, 20'000},
  };
  core::parallel::Pool pool(4);
  for (const SortedCase& c : cases) {
    SCOPED_TRACE(c.text);
    for (const bool optimize : {false, true}) {
      SCOPED_TRACE(optimize);
      const executor::QueryOptions options{.optimize = optimize};
      {
        executor::QueryScope scope(ValueMap{});
        auto planned = executor::plan_query(tx, c.text, options);
        ASSERT_TRUE(planned.has_value());
        const auto match = pipeline_par::match_pipeline(planned->plan);
        EXPECT_TRUE(match && pipeline_par::parallel_merge_is_exact(planned->plan, *match));
      }
      pool.run([&] { (void)expect_sorted_run(tx, c, options); });
    }
  }
}

}  // namespace
}  // namespace cypher::operators::tests::sort_rows_test

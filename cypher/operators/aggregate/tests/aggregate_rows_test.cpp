#include "cypher/operators/aggregate/aggregate_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/graph/store.h"
#include "cypher/eval/tests/eval_fixture.h"
#include "cypher/frame/query_context.h"
#include "cypher/tests/value_builders.h"

namespace cypher::operators::aggregate::tests::aggregate_rows_test {
namespace {

using frame::Frame;
using frame::FrameLayout;

// The answer as text: the value's debug text, or the error's kind and text.
std::string answer(const QueryExpected<CypherValue>& v) {
  if (v) return v->fmt_debug();
  return fmt::format("error {}: {}", static_cast<int>(v.error().kind()), v.error().message());
}

// collect(x)[a..b] answered by aggregate_rows (which walks only as far as
// the slice needs) and by the general path (the whole list collected, then
// sliced) over random groups: the same value or the same error, for
// arguments that can and cannot fail and for every kind of bound.
TEST(CollectSlice, GivesTheGeneralPathsAnswer) {
  core::graph::GraphStore store;
  ValueMap params;
  params.emplace("lo", CypherValue(1));
  params.emplace("hi", CypherValue(4));
  params.emplace("neg", CypherValue(-2));
  const auto context = std::make_shared<frame::QueryContext>(std::move(params));
  frame::QueryContextScope scope(context);

  const char* arguments[] = {"x", "x.k", "10 / x", "$lo", "'c'", "y"};
  const char* bounds[] = {"",
                          "0",
                          "1",
                          "2",
                          "3",
                          "7",
                          "-1",
                          "-3",
                          "null",
                          "'a'",
                          "2.5",
                          "$lo",
                          "$hi",
                          "$neg",
                          "y",
                          "x",
                          "1/0",
                          "count(*)",
                          "size(collect(x))"};
  // Values of x: integers (0 makes 10 / x fail), null, strings, maps (x.k),
  // and a list, which x.k refuses.
  const std::vector<CypherValue> pool = {CypherValue(0),   CypherValue(1),
                                         CypherValue(2),   CypherValue(5),
                                         CypherValue(),    CypherValue(),
                                         CypherValue("s"), value_builders::M({{"k", 3}}),
                                         CypherValue(-4),  value_builders::L({1, 2})};

  FrameLayout layout;
  layout.declare("x", FrameLayout::kDeclaredSlotKind);
  layout.declare("y", FrameLayout::kDeclaredSlotKind);
  layout.declare("out", FrameLayout::kDeclaredSlotKind);

  std::mt19937 rng(20);
  // Groups of up to 11 rows of x (from the pool) and y (0 to 3).
  std::vector<std::vector<Frame>> groups(20);
  for (std::vector<Frame>& rows : groups) {
    const size_t n = rng() % 12;
    for (size_t i = 0; i < n; ++i) {
      Frame row = frame::take_row_sized(layout.width());
      row[0] = frame::FrameValue::from_value(pool[rng() % pool.size()]);
      row[1] = frame::FrameValue::from_value(CypherValue(static_cast<int64_t>(rng() % 4)));
      rows.push_back(std::move(row));
    }
  }

  size_t checked = 0;
  size_t failed = 0;
  for (const char* argument : arguments)
    for (const char* from : bounds)
      for (const char* to : bounds) {
        if (*from == 0 && *to == 0) continue;  // [..] is no slice
        const std::string text = fmt::format("collect({})[{}..{}]", argument, from, to);
        const ast::Expr expr = eval::testing::parse_expr(text);
        FrameLayout l = layout;
        l.add_expr_variables(expr);
        const ast::ProjectionItem item{expr, std::string("out"), std::nullopt};
        for (size_t g = rng() % 4; g < groups.size(); g += 4) {
          const std::vector<Frame>& rows = groups[g];
          std::vector<const Frame*> group;
          for (const Frame& row : rows) group.push_back(&row);
          const auto fast = aggregate_rows(rows, {}, std::span(&item, 1), store, l);
          const QueryExpected<CypherValue> via_fast =
              fast ? QueryExpected<CypherValue>((*fast)[0][2].to_value())
                   : QueryExpected<CypherValue>(std::unexpected(fast.error()));
          const auto general = eval_group_expr(expr, group, store, l);
          ASSERT_EQ(answer(via_fast), answer(general)) << text << " over " << rows.size() << " rows";
          ++checked;
          failed += general ? 0 : 1;
        }
      }
  // Both kinds of answer were compared.
  EXPECT_GT(checked, 1000u);
  EXPECT_GT(failed, 50u);
  EXPECT_LT(failed, checked / 2);
}

// Every aggregate folded row by row (aggregate_rows, through GroupFold)
// against the same aggregate computed over each group's held rows
// (eval_group_expr): the same value per group, float sums added in row
// order, DISTINCT keeping the first of equal values; where the fold fails,
// its error is one that a group's held rows give too.
TEST(GroupFold, FoldsToTheHeldRowsAnswer) {
  core::graph::GraphStore store;
  const auto context = std::make_shared<frame::QueryContext>(ValueMap{});
  frame::QueryContextScope scope(context);

  // Floats whose sum depends on the order they are added in, integers that
  // wrap, equal values of two types, and values numeric aggregates refuse.
  const std::vector<CypherValue> numbers = {
      CypherValue(0.1), CypherValue(1e16), CypherValue(-1e16),     CypherValue(3), CypherValue(3.0),
      CypherValue(),    CypherValue(-0.0), CypherValue(INT64_MAX), CypherValue(7), CypherValue(0.25)};
  std::vector<CypherValue> mixed = numbers;
  for (CypherValue v :
       {CypherValue("s"), value_builders::L({1, 2}), value_builders::M({{"k", 3}}), CypherValue(true)})
    mixed.push_back(std::move(v));

  const char* items[] = {"count(*)",
                         "count(x)",
                         "count(DISTINCT x)",
                         "sum(x)",
                         "sum(DISTINCT x)",
                         "avg(x)",
                         "min(x)",
                         "max(x)",
                         "collect(x)",
                         "collect(DISTINCT x)",
                         "stDev(x)",
                         "stDevP(x)",
                         "percentileCont(x, 0.4)",
                         "percentileDisc(x, 0.5)",
                         "percentileDisc(x, y / 4.0)",
                         "percentileCont(x, 2)",
                         "sum(x) + count(*)",
                         "{s: sum(x), m: max(x), n: y}",
                         "size(collect(x)) * y",
                         "x.k",
                         "count(x.k)",
                         "max(10 / x)",
                         "collect(x)[1..3]"};

  FrameLayout layout;
  layout.declare("x", FrameLayout::kDeclaredSlotKind);
  layout.declare("y", FrameLayout::kDeclaredSlotKind);
  layout.declare("out", FrameLayout::kDeclaredSlotKind);
  std::mt19937 rng(65);
  size_t compared = 0;
  size_t failed = 0;
  for (int round = 0; round < 24; ++round) {
    const std::vector<CypherValue>& pool = round % 2 == 0 ? numbers : mixed;
    std::vector<Frame> rows;
    const size_t n = rng() % 30;
    for (size_t i = 0; i < n; ++i) {
      Frame row = frame::take_row_sized(layout.width());
      row[0] = frame::FrameValue::from_value(pool[rng() % pool.size()]);
      row[1] = frame::FrameValue::from_value(CypherValue(static_cast<int64_t>(rng() % 3)));
      rows.push_back(std::move(row));
    }
    for (const char* text : items) {
      const ast::Expr expr = eval::testing::parse_expr(text);
      FrameLayout l = layout;
      l.add_expr_variables(expr);
      const ast::ProjectionItem key{eval::testing::parse_expr("y"), std::string("y"), std::nullopt};
      const ast::ProjectionItem item{expr, std::string("out"), std::nullopt};
      // With no key every row is one group; with y, groups in order of
      // their first row.
      for (const bool grouped : {false, true}) {
        std::vector<std::vector<const Frame*>> groups;
        std::vector<int64_t> group_keys;
        for (const Frame& row : rows) {
          const int64_t k = grouped ? row[1].to_value().as_int() : 0;
          const auto at = std::find(group_keys.begin(), group_keys.end(), k);
          if (at == group_keys.end()) {
            group_keys.push_back(k);
            groups.push_back({&row});
          } else {
            groups[static_cast<size_t>(at - group_keys.begin())].push_back(&row);
          }
        }
        if (!grouped && groups.empty()) groups.emplace_back();
        std::vector<std::string> held;
        for (const std::vector<const Frame*>& group : groups)
          held.push_back(answer(eval_group_expr(expr, group, store, l)));
        const auto folded =
            aggregate_rows(rows, grouped ? std::span(&key, 1) : std::span<const ast::ProjectionItem>(),
                           std::span(&item, 1), store, l);
        ++compared;
        if (!folded) {
          ++failed;
          const std::string error = answer(std::unexpected(folded.error()));
          EXPECT_NE(std::find(held.begin(), held.end(), error), held.end()) << text << ": " << error;
          continue;
        }
        ASSERT_EQ(folded->size(), held.size()) << text;
        for (size_t g = 0; g < held.size(); ++g)
          EXPECT_EQ(answer((*folded)[g][2].to_value()), held[g]) << text << " group " << g;
      }
    }
  }
  EXPECT_GT(failed, 20u);
  EXPECT_LT(failed, compared / 2);
}

}  // namespace
}  // namespace cypher::operators::aggregate::tests::aggregate_rows_test

#include "cypher/operators/aggregate/aggregate_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/graph/store.h"
#include "cypher/eval/tests/eval_fixture.h"
#include "cypher/frame/query_context.h"
#include "cypher/operators/group_key.h"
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

// Long values in the key cells that many rows share (one boxed list in
// every row, as WITH collect(n) AS nodes makes it) group as their values
// do (operators::group_key_of of each row's key, the general keying):
// equal lists in other boxes join them, [.., 1, ..] and [.., 1.0, ..]
// stay apart, and so do a list and the same list with a null in it; with
// more shared boxes than are kept at hand, with two keys, and with a key
// that is an expression over the shared cell.
TEST(GroupFold, SharedKeyCellsGroupAsTheirValues) {
  core::graph::GraphStore store;
  const auto context = std::make_shared<frame::QueryContext>(ValueMap{});
  frame::QueryContextScope scope(context);
  using value_builders::L;
  using value_builders::M;

  const auto ints = [](int64_t from, int64_t count, std::optional<size_t> as_float = std::nullopt) {
    CypherList list;
    for (int64_t i = 0; i < count; ++i)
      list.push_back(as_float && *as_float == static_cast<size_t>(i)
                         ? CypherValue(static_cast<double>(from + i))
                         : CypherValue(from + i));
    return CypherValue(std::move(list));
  };
  CypherList refs;
  CypherList nodes;
  for (uint64_t id = 0; id < 30; ++id) {
    refs.push_back(CypherValue(core::NodeId{id}));
    nodes.push_back(CypherValue(CypherNode{core::NodeId{id}, {"N"}, {}}));
  }
  CypherList with_null = ints(0, 40).as_list();
  with_null[3] = CypherValue();
  std::vector<CypherValue> values = {ints(0, 40),
                                     ints(0, 40, 1),  // 1.0 in place of 1
                                     ints(0, 41),
                                     CypherValue(with_null),
                                     M({{"k", ints(0, 40)}}),
                                     M({{"k", ints(0, 40, 1)}}),
                                     L({ints(0, 40), ints(5, 40)}),
                                     CypherValue(std::string(100, 'x')),
                                     CypherValue(std::string(99, 'x') + "y"),
                                     CypherValue(refs),
                                     CypherValue(nodes),
                                     L({1}),
                                     L({1.0}),
                                     CypherValue(1),
                                     CypherValue(1.0),
                                     CypherValue(),
                                     CypherValue("s")};
  for (int64_t i = 0; i < 12; ++i) values.push_back(ints(i * 100, 30));
  // Each value in two boxes; the rows share them.
  std::vector<frame::FrameValue> cells;
  for (const CypherValue& v : values)
    for (int copy = 0; copy < 2; ++copy) cells.push_back(frame::FrameValue::from_value(v));
  const std::vector<frame::FrameValue> seconds = {
      frame::FrameValue::from_value(CypherValue(0)), frame::FrameValue::from_value(CypherValue(1)),
      frame::FrameValue::from_value(ints(0, 40)), frame::FrameValue::from_value(ints(0, 40, 1))};

  FrameLayout layout;
  layout.declare("x", FrameLayout::kDeclaredSlotKind);
  layout.declare("z", FrameLayout::kDeclaredSlotKind);
  layout.declare("y", FrameLayout::kDeclaredSlotKind);
  layout.declare("out", FrameLayout::kDeclaredSlotKind);
  std::mt19937 rng(88);
  std::vector<Frame> rows;
  for (int64_t i = 0; i < 3000; ++i) {
    Frame row = frame::take_row_sized(layout.width());
    // Runs of one cell, as a shared list comes, and cells at random.
    row[0] = i % 500 < 200 ? cells[static_cast<size_t>(i / 500) % cells.size()] : cells[rng() % cells.size()];
    row[1] = seconds[rng() % seconds.size()];
    row[2] = frame::FrameValue::from_value(CypherValue(i));
    rows.push_back(std::move(row));
  }

  const ast::ProjectionItem x{eval::testing::parse_expr("x"), std::string("x"), std::nullopt};
  const ast::ProjectionItem z{eval::testing::parse_expr("z"), std::string("z"), std::nullopt};
  const ast::ProjectionItem wrapped{eval::testing::parse_expr("[x]"), std::string("x"), std::nullopt};
  const ast::ProjectionItem item{eval::testing::parse_expr("collect(y)"), std::string("out"), std::nullopt};
  struct Keys {
    const char* what;
    std::vector<ast::ProjectionItem> items;
  };
  const Keys keyings[] = {{"x", {x}}, {"x, z", {x, z}}, {"[x]", {wrapped}}};
  for (const Keys& keying : keyings) {
    // The groups by the general keying, in order of their first row.
    std::vector<std::vector<GroupKey>> keys;
    std::vector<std::string> shown;
    std::vector<CypherList> collected;
    for (const Frame& row : rows) {
      std::vector<GroupKey> key;
      std::string text;
      for (const ast::ProjectionItem& k : keying.items) {
        const CypherValue v = k.expr.is<ast::Expr::Variable>() ? row[*k.alias == "x" ? 0 : 1].to_value()
                                                               : L({row[0].to_value()});
        key.push_back(group_key_of(v));
        text += v.fmt_debug() + ";";
      }
      auto at = std::find(keys.begin(), keys.end(), key);
      if (at == keys.end()) {
        keys.push_back(std::move(key));
        shown.push_back(std::move(text));
        collected.emplace_back();
        at = keys.end() - 1;
      }
      collected[static_cast<size_t>(at - keys.begin())].push_back(row[2].to_value());
    }
    FrameLayout l = layout;
    for (const ast::ProjectionItem& k : keying.items) l.add_expr_variables(k.expr);
    const auto folded = aggregate_rows(rows, keying.items, std::span(&item, 1), store, l);
    ASSERT_TRUE(folded.has_value()) << keying.what;
    ASSERT_EQ(folded->size(), keys.size()) << keying.what;
    for (size_t g = 0; g < keys.size(); ++g) {
      std::string text;
      for (const ast::ProjectionItem& k : keying.items)
        text += (*folded)[g][*l.slot_of(*k.alias)].to_value().fmt_debug() + ";";
      EXPECT_EQ(text, shown[g]) << keying.what << " group " << g;
      EXPECT_EQ((*folded)[g][3].to_value().fmt_debug(), CypherValue(collected[g]).fmt_debug())
          << keying.what << " group " << g;
    }
  }
}

}  // namespace
}  // namespace cypher::operators::aggregate::tests::aggregate_rows_test

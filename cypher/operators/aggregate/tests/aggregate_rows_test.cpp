#include "cypher/operators/aggregate/aggregate_rows.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace cypher::operators::aggregate::tests::aggregate_rows_test

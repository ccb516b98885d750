#include "cypher/eval/resolved_slots.h"

#include <string>

#include <gtest/gtest.h>

#include "cypher/eval/tests/eval_fixture.h"

namespace cypher::eval::tests::resolved_slots_test {
namespace {

using namespace value_builders;
using testing::EvalGraph;
using testing::same_value;

// The same value, or the same error, as the evaluation by names.
void expect_same(const ast::Expr& expr, const frame::Frame& row, const EvalGraph& g,
                 const frame::FrameLayout& layout, const ResolvedSlots& slots, const std::string& what) {
  frame::QueryContextScope scope(g.context);
  const QueryExpected<CypherValue> by_name = eval_expr(expr, row, g.store, layout);
  const QueryExpected<CypherValue> by_slot = eval_expr(expr, row, g.store, layout, slots);
  ASSERT_EQ(by_name.has_value(), by_slot.has_value())
      << what << ": " << (by_name ? by_name->fmt_debug() : by_name.error().message()) << " vs "
      << (by_slot ? by_slot->fmt_debug() : by_slot.error().message());
  if (by_name) {
    EXPECT_TRUE(same_value(*by_name, *by_slot))
        << what << ": " << by_name->fmt_debug() << " vs " << by_slot->fmt_debug();
  } else {
    EXPECT_EQ(by_name.error().kind(), by_slot.error().kind()) << what;
    EXPECT_EQ(by_name.error().message(), by_slot.error().message()) << what;
  }
}

// Variables read through slots resolved once give what the layout's names
// give, over every form that reads or binds one, errors included.
TEST(ResolvedSlots, AnswerAsTheLayoutsNames) {
  EvalGraph g;
  const char* cases[] = {
      "i",
      "mp.x",
      "mp.nope",
      "l[1]",
      "l[-1]",
      "l[9]",
      "l[i - 6]",
      "l['x']",
      "mp['y']",
      "a.name",
      "k.since",
      "an.age",
      "ke.since",
      "toInteger(s)",
      "toInteger('42') + i",
      "size(l)",
      "l + [i]",
      "[x IN l WHERE x > 1 | x * i]",
      "all(x IN l WHERE x < i)",
      "reduce(acc = 0, x IN l | acc + x * i)",
      "{a: i, b: mp.y, c: [l[0], f]}",
      "CASE WHEN t THEN s ELSE nul END",
      "i IN l",
      "s STARTS WITH 'he'",
      "d.year",
      "nowhere",
      "nowhere.x",
      "i.x",
      "-s",
      "[(a)-->(m) | m.name]",
      "exists((a)-->())",
      "[x IN [1, 2] | [x IN [x] | x + i]]",
      "coalesce(nul, nowhere, i)",
      "$p + i",
      "id(a) = id(a)",
  };
  for (const char* text : cases) {
    const ast::Expr expr = testing::parse_expr(text);
    const frame::FrameLayout layout = g.layout_for(expr);
    const ResolvedSlots slots(expr, layout);
    expect_same(expr, g.row_for(layout), g, layout, slots, text);
    // A row shorter than the layout reads nulls past its end either way.
    frame::Frame short_row = frame::take_row_sized(3);
    for (size_t i = 0; i < 3; ++i) short_row[i] = g.row_for(layout)[i];
    expect_same(expr, short_row, g, layout, slots, std::string(text) + " (short row)");
  }
}

// A name the layout did not know when the slots were resolved is looked up
// when it is read, so a later declaration is seen as the layout sees it.
TEST(ResolvedSlots, NamesDeclaredLaterAreLookedUpWhenRead) {
  EvalGraph g;
  const ast::Expr expr = testing::parse_expr("[late, i]");
  frame::FrameLayout layout = g.layout;
  const ResolvedSlots slots(expr, layout);
  layout.declare("late", 0);
  frame::Frame row = g.row_for(layout);
  row[*layout.slot_of("late")] = frame::FrameValue::from_value(CypherValue("here"));
  frame::QueryContextScope scope(g.context);
  auto got = eval_expr(expr, row, g.store, layout, slots);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(same_value(*got, L({"here", 7}))) << got->fmt_debug();
}

// An expression of more variables than are resolved reads the rest by name.
TEST(ResolvedSlots, ManyVariables) {
  EvalGraph g;
  std::string text = "[";
  for (int n = 0; n < 40; ++n) text += (n == 0 ? "" : ", ") + std::string(n % 2 == 0 ? "i" : "l[n % 3]");
  text = "[n IN range(0, 5) | " + text + "]]";
  const ast::Expr expr = testing::parse_expr(text);
  const frame::FrameLayout layout = g.layout_for(expr);
  expect_same(expr, g.row_for(layout), g, layout, ResolvedSlots(expr, layout), "40 variables");
}

}  // namespace
}  // namespace cypher::eval::tests::resolved_slots_test
